#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz for the given time (default 60 s each, up to eight at once),
# growing its corpus in build-fuzz/tests/fuzz/corpus/<target> from the seeds in the tree, and
# prints per target the executions per second, the corpus size and any crash. Builds the targets
# first (scripts/build.sh fuzz, clang++). Exits non-zero when a target crashed or broke a property;
# the input that did it is in build-fuzz/tests/fuzz/crashes/<target>/.
# usage: bench/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: bench/fuzz.sh [SECONDS]" >&2; exit 2; }
"$root/scripts/build.sh" fuzz >/dev/null
out="$root/build-fuzz/tests/fuzz"
logs="$(mktemp -d /tmp/kalvoro-fuzz-bench-XXXXXX)"
trap 'rm -rf "$logs"' EXIT

targets=()
for binary in "$out"/*_fuzz; do targets+=("$(basename "$binary" _fuzz)"); done
parallel=$(( $(nproc) > 8 ? 8 : $(nproc) ))
run() {
  local target=$1
  mkdir -p "$out/corpus/$target" "$out/crashes/$target"
  local status=0
  "$out/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$target/" "$out/corpus/$target" \
    "$root/tests/fuzz/corpus/$target" >"$logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$logs/$target.status"
}
running=0
for target in "${targets[@]}"; do
  run "$target" &
  if (( ++running >= parallel )); then wait -n || true; ((running--)); fi
done
wait

row() { printf '%-22s %10s %14s %14s  %s\n' "$@"; }
row target "execs/s" "corpus files" "corpus bytes" result
failed=0
for target in "${targets[@]}"; do
  log="$logs/$target.log"
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  files=$(find "$out/corpus/$target" -type f | wc -l)
  bytes=$(find "$out/corpus/$target" -type f -printf '%s\n' | awk '{n += $1} END {print n + 0}')
  status=$(cat "$logs/$target.status")
  if [[ "$status" == 0 ]]; then
    row "$target" "${rate:-?}" "$files" "$bytes" "no crash"
    continue
  fi
  failed=1
  row "$target" "${rate:-?}" "$files" "$bytes" "CRASH (exit $status)"
  grep -m1 -A1 -E 'PROPERTY BROKEN|ERROR: ' "$log" | sed 's/^/    /' || true
  find "$out/crashes/$target" -type f | sed 's/^/    input: /'
done
exit "$failed"
