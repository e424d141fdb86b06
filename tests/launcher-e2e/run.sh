#!/bin/bash
# The launcher end to end: a real installation in a temporary root, its tray, its
# windows and its own update from a loopback feed.
#
#     tests/launcher-e2e/run.sh --launcher PROGRAM --pack PROGRAM --install PROGRAM --idle PROGRAM
#
# Screenshots and, on failure, the launcher's output go to
# ${ARTIFACTS:-<repository>/test-artifacts}/launcher-e2e/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ARTIFACTS="${ARTIFACTS:-$here/../../test-artifacts}"
exec /usr/bin/python3 "$here/launcher_e2e_test.py" "$@"
