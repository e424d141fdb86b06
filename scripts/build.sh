#!/usr/bin/env bash
# Builds the wizard page, then the native programs. Usage: build.sh [default|asan|fuzz]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
preset="${1:-default}"
case "$preset" in
  default) dir=build ;;
  asan) dir=build-asan ;;
  fuzz) dir=build-fuzz ;;
  *) echo "unknown preset $preset" >&2; exit 2 ;;
esac

(cd "$root/firmware-updater/web" && npm run build)
(cd "$root" && cmake --preset "$preset" >/dev/null)
cmake --build "$root/$dir" -j "$(nproc)"
