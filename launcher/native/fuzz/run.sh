#!/usr/bin/env bash
# Builds the settings reader's libFuzzer target with the "fuzz" preset (clang 14,
# ASan+UBSan, -fsanitize=fuzzer) and runs it briefly: first once over long
# adversarial inputs (about 1 MB each; -timeout=30 makes one that is not read in
# linear time a failure), then fuzzing for FUZZ_SECONDS (default 30) from the seeds
# in launcher/native/fuzz/seeds. Exit status non-zero on any crash, leak, sanitizer
# report or timeout; artifacts are kept in build-fuzz/artifacts.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
build="$root/build-fuzz"

(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" --target launcher-settings-fuzz
fuzzer="$build/launcher/native/fuzz/launcher-settings-fuzz"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/long" "$work/corpus" "$work/artifacts"

n=1000000
rep() { # rep STRING: STRING repeated to at least 1 MB, no newline
  local s="$1"
  while [ "${#s}" -lt "$n" ]; do s="$s$s"; done
  printf '%s' "$s"
}
fields='"url":"u","exename":"e","update_url":"f"'
# An unknown key's value nested a million levels deep, well-formed and not.
{ printf '{"x":'; rep '['; rep ']'; printf ',%s}' "$fields"; } >"$work/long/deep-arrays"
{ printf '{"x":'; rep '{"a":'; printf '0'; rep '}'; printf ',%s}' "$fields"; } >"$work/long/deep-objects"
{ printf '{"x":'; rep '[{"a":'; printf '%s}' "$fields"; } >"$work/long/deep-unclosed"
{ printf '{"x":'; rep '['; } >"$work/long/deep-open-end"
# Long strings and many members.
{ printf '{"url":"'; rep 'a\"\\\u00e9\ud83d\ude00'; printf '","exename":"e","update_url":"f"}'; } >"$work/long/escapes"
{ printf '{"url":"'; rep $'\xcc\x81\xe2\x80\xae'; printf '","exename":"e","update_url":"f"}'; } >"$work/long/marks"
{ printf '{'; rep '"k":[1.5e3,true,null],'; printf '%s}' "$fields"; } >"$work/long/many-keys"
{ printf '{"x":'; rep '1'; printf ',%s}' "$fields"; } >"$work/long/long-number"
{ printf '{"x":"'; rep '\ud800'; printf '"}'; } >"$work/long/lone-surrogates"
{ printf '['; rep ' '; printf '"u","e","f",false]'; } >"$work/long/whitespace"

echo "== long inputs"
"$fuzzer" -timeout=30 -rss_limit_mb=4096 -error_exitcode=1 -timeout_exitcode=1 "$work"/long/*

echo "== fuzzing for ${seconds}s"
. "$root/scripts/fuzz-lib.sh"
fuzz_for "$fuzzer" "$seconds" 10 65536 "$work/corpus" "$here/seeds"
echo "launcher settings fuzz: passed"
