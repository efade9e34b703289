#!/usr/bin/env bash
# The best mode's join on a large segment: a 12 s 1280x720 GIF of noise (about 140 MB, every
# frame whole and its codes of every width), joined as one segment, checked frame by frame and
# written out, against ffmpeg decoding the same file (which also reads every code) side by side.
# Prints the segment's size, the join's growth of resident memory and its time against ffmpeg's.
# Targets: memory growth < 16 MB whatever the segment's size; the output the same bytes as the
# segment (one file keeps its frames as they are); time <= ffmpeg's.
# usage: bench/join_memory_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to build/, built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
tmp="$(mktemp -d /tmp/join-memory-bench-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/core_driver.sh"
core_driver join_memory_bench "$build" "$tmp"
ffmpeg -nostdin -v error -y -f lavfi \
  -i "nullsrc=s=1280x720:r=10:d=12,geq=lum='random(1)*255':cb=128:cr=128" -pix_fmt gray \
  "$tmp/segment.gif"

now() { echo "${EPOCHREALTIME/,/.}"; }
began=$(now)
ffmpeg -nostdin -v error -threads 1 -i "$tmp/segment.gif" -f null -
decode_s=$(awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')
began=$(now)
read -r before after error < <("$tmp/join_memory_bench" "$tmp/segment.gif" "$tmp/joined.gif")
join_s=$(awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')
[[ $error == - ]] || { echo "the join failed: $error" >&2; exit 1; }
same=no
cmp -s "$tmp/segment.gif" "$tmp/joined.gif" && same=yes
awk -v size="$(stat -c %s "$tmp/segment.gif")" -v b="$before" -v a="$after" -v j="$join_s" \
  -v c="$decode_s" -v same="$same" 'BEGIN {
    growth = (a - b) / 1024
    pass = (growth < 16 && same == "yes" && j <= c)
    printf "segment %.1f MB: memory growth %.1f MB (target < 16), same bytes: %s, join %.3f s against ffmpeg decoding it %.3f s (%.2fx, target <= 1): %s\n",
      size / 1e6, growth, same, j, c, j / c, pass ? "PASS" : "FAIL"
    exit pass ? 0 : 1 }'
