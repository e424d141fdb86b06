#!/usr/bin/env bash
# Installs what is needed, builds, and starts the firmware updater on the user's display.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/install-deps.sh"
"$here/build.sh" default
exec "$root/build/firmware-updater/native/quvex-firmware-updater"
