#!/usr/bin/env bash
# Builds the update library's libFuzzer targets with the "fuzz" preset (clang 14,
# ASan+UBSan, -fsanitize=fuzzer) and runs each briefly: FUZZ_SECONDS (default 30)
# from its seeds in update/fuzz/seeds/<name>, inputs up to 64 KiB, -timeout=30 per
# input. Exit status non-zero on any crash, sanitizer report, failed check or
# timeout; artifacts are kept in build-fuzz/artifacts. BUILD_DIR overrides the
# build folder (it must be configured like the preset).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
build="${BUILD_DIR:-$root/build-fuzz}"

if [ -z "${BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null)
fi

. "$root/scripts/fuzz-lib.sh"

status=0
for source in "$here"/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"       # manifest_fuzz
  short="${name%_fuzz}"                    # manifest
  target="update-${name//_/-}"             # update-manifest-fuzz
  cmake --build "$build" --target "$target"
  work="$(mktemp -d)"
  seeds=()
  [ -d "$here/seeds/$short" ] && seeds=("$here/seeds/$short")
  echo "== $target for ${seconds}s"
  fuzz_for "$build/update/fuzz/$target" "$seconds" 30 65536 "$work" "${seeds[@]}" || status=1
  rm -rf "$work"
done
[ "$status" -eq 0 ] && echo "update fuzz: passed"
exit "$status"
