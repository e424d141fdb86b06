# Sourced by the fuzz run scripts: one libFuzzer run whose findings are shown and kept.
#
#   fuzz_for FUZZER SECONDS TIMEOUT MAX_LEN CORPUS [SEED_DIR...]
#
# Fuzzes for SECONDS from CORPUS and the seed folders with TIMEOUT seconds per input
# and inputs up to MAX_LEN bytes. On a crash, a sanitizer report or a slow input every
# artifact is printed in base64 and copied to build-fuzz/artifacts; the status is the
# fuzzer's. Needs $root (the repository).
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
