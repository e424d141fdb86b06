#!/bin/bash
# The launcher's benchmarks (start-up to tray item, full update of a 64 MiB package),
# each printed beside its anchor.
#
#     tests/launcher-e2e/bench/run.sh [BUILD_FOLDER] [--rounds N] [--mib M]
#
# BUILD_FOLDER (default: build) must hold the launcher, the update tools and the
# benchmark programs: cmake --build BUILD_FOLDER.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
build="$root/build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
exec /usr/bin/python3 "$here/launcher_bench.py" \
  --launcher "$build/launcher/native/quvex-launcher" --pack "$build/update/quvex-pack" \
  --install "$build/update/quvex-install" --idle "$build/tests/launcher-e2e-idle" \
  --bare "$build/tests/launcher-bench-bare-webview" "$@"
