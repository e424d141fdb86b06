#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the native tests (plain and
# with AddressSanitizer/UBSan), the page's type check and lint, the page tests, a short
# fuzzing run and the end-to-end tests. Every step runs; the command fails when any
# step does. Each test starts its own Xvfb, D-Bus buses and fake servers.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
cd "$root"

"$here/install-deps.sh" || exit 1

failed=()
step() {
  echo "==> $*"
  if ! "$@"; then
    echo "==> FAILED: $*"
    failed+=("$*")
  fi
}

jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))

step "$here/build.sh" default
step ctest --test-dir build --output-on-failure -j "$jobs"

step "$here/build.sh" asan
step ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-asan

# npm_run FOLDER SCRIPT: one npm script of a page's package; a package that is not
# there is a failure, not a step less.
npm_run() {
  if [ ! -f "$1/package.json" ]; then
    echo "no $1/package.json" >&2
    return 1
  fi
  (cd "$1" && npm run "$2")
}
step npm_run firmware-updater/web typecheck
step npm_run firmware-updater/web lint
step npm_run firmware-updater/web test
step npm_run firmware-updater/web test:browser
step npm_run launcher/tests/page test

# Short fuzzing runs, one step per fuzzed reader (the runner's table).
for target in url-fuzz launcher-settings-fuzz update-feed-fuzz update-manifest-fuzz; do
  step "$here/fuzz.sh" "$target"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed steps:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "All test steps passed."
