#!/usr/bin/env bash
# The best mode's store of frames against the raw frames it replaced, side by side in one run.
#
# Five 10 s 1280x720 clips of bench/bench_service.sh (natural, noisy, pattern, flat animation,
# screen text) are converted whole at WIDTH px (640 unless told) and 15 fps by the real plan, once
# as it is (the stretch's frames stored as lossless H.264, each segment seeking to its first) and
# once with the first three stages as they were (raw bgra frames that every segment reads from
# the start), in turn, RUNS times (3 unless told). Both GIFs must be the same bytes. Printed for
# each clip: the GIF's size, each store's size against it, the median wall times and their
# ratio, the join's time and the driver's peak resident memory.
# Targets: store <= 3 x the GIF; time <= 1.15 x the raw store's.
#
# usage: bench/best_store_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to build/, built)
# Exits 1 when a target is missed or the GIFs differ, 2 when something needed is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
width=${WIDTH:-640}
runs=${RUNS:-3}
for tool in ffmpeg gifsicle g++; do
  command -v "$tool" >/dev/null || { echo "best_store_bench needs $tool" >&2; exit 2; }
done
source "$root/bench/bench_service.sh"
tmp="$(mktemp -d /tmp/best-store-bench-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/core_driver.sh"
core_driver best_store_bench "$build" "$tmp"

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-8s %9s %11s %11s %9s %9s %7s %7s %9s\n' clip "GIF (MB)" "raw store" "lossless" \
  "raw (s)" "now (s)" ratio "join s" "RSS (MB)"
failed=0
for clip in natural noisy pattern flat screen; do
  make_bench_clip "$clip" "$tmp/$clip.mp4"
  declare -A seconds=() store=() gif=() join=() rss=()
  for ((r = 0; r < runs; r++)); do
    for kind in raw lossless; do
      read -r s st g j m < <("$tmp/best_store_bench" "$kind" "$tmp/$clip.mp4" "$width" 10 \
        "$tmp/work-$kind" "$tmp/$clip-$kind.gif")
      seconds[$kind]+="$s "; store[$kind]=$st; gif[$kind]=$g; join[$kind]+="$j "; rss[$kind]=$m
      [[ $r -lt $((runs - 1)) ]] && rm -f "$tmp/$clip-$kind.gif"
    done
  done
  if ! cmp -s "$tmp/$clip-raw.gif" "$tmp/$clip-lossless.gif"; then
    echo "$clip: the two stores gave different GIFs" >&2
    failed=1
  fi
  raw_s=$(tr ' ' '\n' <<<"${seconds[raw]}" | grep . | median)
  now_s=$(tr ' ' '\n' <<<"${seconds[lossless]}" | grep . | median)
  join_s=$(tr ' ' '\n' <<<"${join[lossless]}" | grep . | median)
  line=$(awk -v c="$clip" -v g="${gif[lossless]}" -v rs="${store[raw]}" -v ls="${store[lossless]}" \
    -v rt="$raw_s" -v nt="$now_s" -v j="$join_s" -v m="${rss[lossless]}" 'BEGIN {
      pass = (ls <= 3 * g && nt <= 1.15 * rt)
      printf "%-8s %9.2f %10.2fx %10.2fx %9.2f %9.2f %7.2f %7.2f %9.1f  %s\n", c, g / 1e6, rs / g,
        ls / g, rt, nt, nt / rt, j, m / 1024, pass ? "PASS" : "FAIL"
      exit pass ? 0 : 1 }') && pass=1 || pass=0
  echo "$line"
  ((pass)) || failed=1
  unset seconds store gif join rss
  rm -f "$tmp/$clip.mp4" "$tmp/$clip"-*.gif
done
echo "targets: lossless store <= 3x the GIF, time <= 1.15x the raw store's (width $width, median of $runs)"
exit "$failed"
