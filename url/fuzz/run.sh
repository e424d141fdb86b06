#!/usr/bin/env bash
# Builds the weburl libFuzzer target with the "fuzz" preset (clang 14,
# ASan+UBSan, -fsanitize=fuzzer) and runs it briefly: first once over long
# adversarial inputs (1 MB each; under the sanitizers and coverage the slowest
# takes a few seconds, -timeout=60 makes a slow one a failure), then fuzzing
# for FUZZ_SECONDS (default 60) from the seeds in url/fuzz/seeds, inputs up to
# 1 MiB, -timeout=30 per input. Exit status non-zero on any crash, sanitizer
# report, failed check or timeout; artifacts are kept in build-fuzz/artifacts.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
build="$root/build-fuzz"

(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" --target url-fuzz
fuzzer="$build/url/fuzz/url-fuzz"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/long" "$work/corpus" "$work/artifacts"

# Long inputs built to hit quadratic behaviour. The first byte picks the base
# ("\x07" = none, "\x00" = http://example.org/foo/bar?q#f).
mb=1000000
rep() { # rep STRING: STRING repeated to at least 1 MB, no newline
  local s="$1"
  while [ "${#s}" -lt "$mb" ]; do s="$s$s"; done
  printf '%s' "$s"
}
{ printf '\x07http://h/'; rep '../'; } >"$work/long/dotdot"
{ printf '\x07http://h/'; rep '%2e%2E/'; } >"$work/long/encoded-dotdot"
{ printf '\x00'; rep '../'; } >"$work/long/relative-dotdot"
{ printf '\x07http://'; rep 'a.'; printf '/'; } >"$work/long/many-labels"
{ printf '\x07http://'; rep 'ä.'; printf '/'; } >"$work/long/many-unicode-labels"
{ printf '\x07http://'; rep 'ä'; printf '/'; } >"$work/long/long-unicode-label"
{ printf '\x07http://xn--'; rep 'a'; printf '/'; } >"$work/long/long-ace-label"
{ printf '\x07http://xn--'; rep 'ab'; printf '.ä/'; } >"$work/long/long-ace-label-unicode"
{ printf '\x07http://a'; rep $'\xcc\x81\xcc\x96'; printf '/'; } >"$work/long/combining-marks"
{ printf '\x07http://'; rep $'\xc2\xad'; printf 'a/'; } >"$work/long/ignorables"
{ printf '\x07http://'; rep '@'; printf 'h/'; } >"$work/long/at-signs"
{ printf '\x07http://'; rep 'u:p@'; printf 'h/'; } >"$work/long/credentials"
{ printf '\x07http://h:'; rep '0'; printf '/'; } >"$work/long/port"
{ printf '\x07http://'; rep '0'; printf '/'; } >"$work/long/ipv4-digits"
{ printf '\x07http://0x'; rep 'f'; printf '/'; } >"$work/long/ipv4-hex"
{ printf '\x07http://['; rep '1:'; printf ']/'; } >"$work/long/ipv6"
{ printf '\x07sc:'; rep ' '; printf '?x'; } >"$work/long/opaque-spaces"
{ printf '\x07sc://'; rep '%'; printf '/'; } >"$work/long/opaque-host"
{ printf '\x07file:'; rep '/C:'; } >"$work/long/file-drives"
{ printf '\x07'; rep 'a'; } >"$work/long/scheme-like"
{ printf '\x07http://h/?'; rep $'\t\n'; } >"$work/long/tabs"
{ printf '\x07'; head -c "$mb" /dev/zero | tr '\0' '\377'; } >"$work/long/invalid-utf8"

echo "== long inputs"
"$fuzzer" -timeout=60 -rss_limit_mb=4096 -error_exitcode=1 -timeout_exitcode=1 "$work"/long/*

echo "== fuzzing for ${seconds}s"
. "$root/scripts/fuzz-lib.sh"
fuzz_for "$fuzzer" "$seconds" 30 1048576 "$work/corpus" "$here/seeds"
echo "url fuzz: passed"
