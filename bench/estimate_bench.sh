#!/usr/bin/env bash
# The size estimate and the size cap of kalvoro-server, on three 10 s 1280x720 clips (a test
# pattern, a noisy pattern, a natural-looking zoom) at 640 px and 15 fps, in each quality mode,
# over stretches from the start, from the middle and near the end (STRETCHES, "START:END" each;
# the clips have key frames at 0 and 8.3 s only):
#   - the estimate's error (estimated / actual - 1; target within +-25%) and its time against
#     the conversion's (target: at most 15% of it or 1 s, whichever is more);
#   - a conversion capped at a third of the uncapped size: final size / cap (target <= 1, or the
#     task fails as too large) and its time against the uncapped one.
# usage: bench/estimate_bench.sh [path/to/kalvoro-server] [MODE...]   (modes: standard high best)
# Exits 1 when a target is missed, 2 when something needed is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$here/build/kalvoro-server}
shift || true
modes=("$@")
[[ ${#modes[@]} -gt 0 ]] || modes=(standard high best)
[[ -x $server ]] || { echo "no kalvoro-server at $server (give its path)" >&2; exit 2; }
server=$(realpath "$server")
for tool in ffmpeg curl jq; do
  command -v "$tool" >/dev/null || { echo "estimate_bench needs $tool" >&2; exit 2; }
done
source "$here/bench/bench_service.sh"

tmp=$(mktemp -d)
trap 'stop_bench_server; rm -rf "$tmp"' EXIT

echo "Making the clips..."
for clip in pattern noisy natural; do make_bench_clip "$clip" "$tmp/$clip.mp4"; done
start_bench_server "$server" "$tmp/service" "$tmp/home"

now() { echo "${EPOCHREALTIME/,/.}"; }
post() { curl -sS "${auth[@]}" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
body() {  # CLIP MODE NAME [MAX_BYTES]   (the stretch: $start to $end)
  jq -cn --arg input "$tmp/$1.mp4" --arg quality "$2" --arg name "$3" --arg dir "$tmp/gifs" \
    --argjson cap "${4:-null}" --argjson start "$start" --arg stop "$end" \
    '{input_path: $input, fps: 15, width: 640, quality: $quality, output_filename: $name,
      output_dir: $dir, overwrite: true, start_time: $start, end_time: $stop}
     + (if $cap == null then {} else {max_bytes: $cap} end)'
}
# convert BODY: runs a conversion to its end; prints "<state> <seconds>".
convert() {
  local began reply status state
  began=$(now)
  reply=$(post /convert "$1")
  status=$(jq -r '.status_url // empty' <<<"$reply")
  [[ -n $status ]] || { echo "POST /convert refused: $reply" >&2; return 1; }
  while true; do
    state=$(curl -sS "${auth[@]}" "$base$status?wait=30000" | jq -r '.state')
    [[ $state == PENDING ]] || break
  done
  awk -v s="$state" -v a="$began" -v b="$(now)" 'BEGIN {printf "%s %.3f\n", s, b - a}'
}

mkdir -p "$tmp/gifs"
failed=0
read -r -a stretches <<<"${STRETCHES:-0:10 2:9.5 6.5:10}"
printf '%-8s %-8s %-8s | %9s %8s %8s %9s | %9s %9s %s\n' clip stretch mode "est. err" "est. s" \
  "conv. s" "est/conv" "size/cap" "time/unc" ""
for clip in pattern noisy natural; do
  for stretch in "${stretches[@]}"; do
    start=${stretch%%:*} end=${stretch#*:}
    for mode in "${modes[@]}"; do
      began=$(now)
      estimate=$(post /estimate "$(body "$clip" "$mode" x.gif)")
      estimate_seconds=$(awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')
      estimated=$(jq -r '.estimated_bytes // empty' <<<"$estimate")
      [[ -n $estimated ]] || { echo "POST /estimate answered: $estimate" >&2; exit 1; }
      read -r state seconds <<<"$(convert "$(body "$clip" "$mode" "$clip-$mode.gif")")"
      [[ $state == SUCCESS ]] || { echo "$mode on $clip: $state" >&2; exit 1; }
      actual=$(stat -c %s "$tmp/gifs/$clip-$mode.gif")
      cap=$((actual / 3))
      read -r capped_state capped_seconds <<<"$(convert "$(body "$clip" "$mode" "$clip-$mode-capped.gif" "$cap")")"
      capped=0
      [[ $capped_state == SUCCESS ]] && capped=$(stat -c %s "$tmp/gifs/$clip-$mode-capped.gif")
      awk -v clip="$clip" -v stretch="$stretch" -v mode="$mode" -v e="$estimated" -v a="$actual" \
        -v et="$estimate_seconds" -v ct="$seconds" -v c="$cap" -v z="$capped" -v zt="$capped_seconds" \
        -v zs="$capped_state" 'BEGIN {
          error = e / a - 1; budget = (0.15 * ct > 1 ? 0.15 * ct : 1)
          pass = (error >= -0.25 && error <= 0.25 && et <= budget && zs == "SUCCESS" && z <= c)
          printf "%-8s %-8s %-8s | %+9.3f %8.2f %8.2f %9.3f | %9.3f %9.2f %s\n", clip, stretch, mode,
            error, et, ct, et / ct, (zs == "SUCCESS" ? z / c : 0), zt / ct,
            (pass ? "PASS" : "FAIL" (zs == "SUCCESS" ? "" : " (capped: " zs ")") \
                              (et <= budget ? "" : sprintf(" (estimate over %.2f s)", budget)))
          exit pass ? 0 : 1 }' || failed=1
    done
  done
done
echo "(est. err: estimated / actual - 1, target within +-0.25; est/conv: target at most 0.15, or"
echo " the estimate within 1 s; size/cap of a cap at a third of the uncapped size: target <= 1)"
exit "$failed"
