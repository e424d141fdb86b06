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

status=0
for source in "$here"/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"       # manifest_fuzz
  short="${name%_fuzz}"                    # manifest
  target="update-${name//_/-}"             # update-manifest-fuzz
  cmake --build "$build" --target "$target"
  work="$(mktemp -d)"
  mkdir -p "$work/corpus" "$work/artifacts"
  seeds=()
  [ -d "$here/seeds/$short" ] && seeds=("$here/seeds/$short")
  echo "== $target for ${seconds}s"
  if ! "$build/update/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
      -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}"; then
    status=1
    for f in "$work"/artifacts/*; do
      [ -e "$f" ] || continue
      echo "artifact $(basename "$f") (base64):"
      base64 -w0 "$f" | head -c 4000
      echo
      mkdir -p "$root/build-fuzz/artifacts" && cp "$f" "$root/build-fuzz/artifacts/"
    done
  fi
  rm -rf "$work"
done
[ "$status" -eq 0 ] && echo "update fuzz: passed"
exit "$status"
