#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset (clang 14, ASan+UBSan,
# -fsanitize=fuzzer) and runs each briefly: first once over the long adversarial
# inputs its folder's long_inputs.sh writes, where it has them, then fuzzing for its time from its
# seeds. Exit status non-zero on any crash, leak, sanitizer report, failed check or
# timeout; every artifact is printed in base64 and kept in build-fuzz/artifacts.
#
#   fuzz.sh [TARGET...]    (default: every target of the table below)
#
# FUZZ_SECONDS overrides every target's time; BUILD_DIR the build folder (it must be
# configured like the preset).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-fuzz}"

# Per target: seconds of fuzzing, the timeout of one input and of one long input (a
# long input under the sanitizers and coverage takes a few seconds, over a minute on a
# loaded machine; one that is not read in linear time takes hours), the longest input,
# the seeds.
# target                 folder                seconds  timeout  long  max_len  seeds
targets="
url-fuzz                 url/fuzz              60       30       300   1048576  url/fuzz/seeds
launcher-settings-fuzz   launcher/native/fuzz  30       10       150   65536    launcher/native/fuzz/seeds
update-feed-fuzz         update/fuzz           30       30       -     65536    update/fuzz/seeds/feed
update-manifest-fuzz     update/fuzz           30       30       -     65536    update/fuzz/seeds/manifest
"

# rep STRING: STRING repeated to at least $mb bytes, no newline (for long_inputs.sh).
mb=1000000
rep() {
  local s="$1"
  while [ "${#s}" -lt "$mb" ]; do s="$s$s"; done
  printf '%s' "$s"
}

# fuzz_for FUZZER SECONDS TIMEOUT MAX_LEN CORPUS [SEED_DIR...]: fuzzes for SECONDS with
# TIMEOUT seconds per input; on a finding every artifact is shown and kept. The status
# is the fuzzer's.
fuzz_for() {
  local fuzzer="$1" seconds="$2" timeout="$3" max_len="$4" corpus="$5"
  shift 5
  local artifacts
  artifacts="$(mktemp -d)"
  local status=0
  "$fuzzer" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 -max_len="$max_len" \
    -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    for f in "$artifacts"/*; do
      [ -e "$f" ] || continue
      echo "artifact $(basename "$f") (base64):"
      base64 -w0 "$f" | head -c 4000
      echo
      mkdir -p "$root/build-fuzz/artifacts" && cp "$f" "$root/build-fuzz/artifacts/"
    done
  fi
  rm -rf "$artifacts"
  return "$status"
}

# fuzz_target TARGET FOLDER SECONDS TIMEOUT LONG_TIMEOUT MAX_LEN SEEDS
fuzz_target() {
  local target="$1" folder="$2" seconds="${FUZZ_SECONDS:-$3}" timeout="$4" long_timeout="$5"
  local max_len="$6" seeds="$7"
  cmake --build "$build" --target "$target"
  local fuzzer="$build/$folder/$target"
  local work
  work="$(mktemp -d)"
  mkdir -p "$work/long" "$work/corpus"
  local status=0
  if [ "$long_timeout" != - ]; then
    echo "== $target: long inputs"
    (long="$work/long"; . "$root/$folder/long_inputs.sh") &&
      "$fuzzer" -timeout="$long_timeout" -rss_limit_mb=4096 -error_exitcode=1 -timeout_exitcode=1 \
        "$work"/long/* || status=1
  fi
  if [ "$status" -eq 0 ]; then
    echo "== $target: fuzzing for ${seconds}s"
    fuzz_for "$fuzzer" "$seconds" "$timeout" "$max_len" "$work/corpus" "$root/$seeds" || status=1
  fi
  rm -rf "$work"
  [ "$status" -eq 0 ] && echo "$target: passed"
  return "$status"
}

if [ -z "${BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null)
fi

wanted=("$@")
failed=()
ran=0
while read -r target folder seconds timeout long_timeout max_len seeds; do
  [ -n "$target" ] || continue
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $target "* ]]; then
    continue
  fi
  ran=$((ran + 1))
  fuzz_target "$target" "$folder" "$seconds" "$timeout" "$long_timeout" "$max_len" "$seeds" || failed+=("$target")
done <<<"$targets"

if [ "$ran" -ne "$(( ${#wanted[@]} > 0 ? ${#wanted[@]} : ran ))" ]; then
  echo "unknown fuzz target among: ${wanted[*]}" >&2
  exit 2
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
