#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the native tests (plain and
# with AddressSanitizer/UBSan), the page tests, a short fuzzing run and the
# end-to-end test. Each test starts its own Xvfb, D-Bus buses and fake servers.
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

step bash -c "cd firmware-updater/web && npm test"
step bash -c "cd firmware-updater/web && npm run test:browser"
if [ -f launcher/tests/page/package.json ]; then
  step bash -c "cd launcher/tests/page && npm test"
fi

# Short fuzzing runs, one script per fuzzed reader.
for fuzz in url/fuzz/run.sh launcher/native/fuzz/run.sh update/fuzz/run.sh; do
  if [ -x "$fuzz" ]; then
    step "$fuzz"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed steps:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "All test steps passed."
