#!/usr/bin/env bash
# Start-up of kalvoro-server: the time from exec to the first 204 for /favicon.ico (median of
# RUNS starts) and the resident memory of the idle server. A reference start of a program that
# only prints one line, through the same machinery, shows the share that is process start alone.
#
# usage: bench/startup_bench.sh [path/to/kalvoro-server]   (RUNS=30 by default)
# Exits 1 when a target is missed: median start < 50 ms, idle RSS < 15 MB.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$here/build/kalvoro-server}
runs=${RUNS:-30}
target_ms=50
target_rss_kb=$((15 * 1024))

[[ -x $server ]] || { echo "no kalvoro-server at $server (give its path)" >&2; exit 2; }
server=$(realpath "$server")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/work" "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/ffmpeg"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/ffprobe"
chmod 755 "$tmp/bin/ffmpeg" "$tmp/bin/ffprobe"

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }

start_times=()
reference_times=()
rss_values=()
for ((i = 0; i < runs; i++)); do
  # Reference: fork, exec and one line read back, nothing else.
  t0=$(now_us)
  exec 4< <(exec echo "ready")
  read -r _ <&4
  t1=$(now_us)
  exec 4<&-
  reference_times+=($((t1 - t0)))

  t0=$(now_us)
  coproc SRV { cd "$tmp/work" && HOME="$tmp/home" PATH="$tmp/bin" exec "$server" --port 0 2>>"$tmp/stderr"; }
  pid=$SRV_PID
  if ! read -r line <&"${SRV[0]}"; then
    echo "kalvoro-server did not start:" >&2
    cat "$tmp/stderr" >&2
    exit 2
  fi
  # "... listening on http://127.0.0.1:<port>/?key=<key>"; the favicon needs no key.
  [[ $line =~ 127\.0\.0\.1:([0-9]+)/ ]] || { echo "unexpected first line: $line" >&2; exit 2; }
  port=${BASH_REMATCH[1]}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  read -r status <&3
  t1=$(now_us)
  exec 3<&-
  if [[ $status != "HTTP/1.1 204"* ]]; then
    echo "unexpected reply: $status" >&2
    cat "$tmp/stderr" >&2
    kill "$pid"
    exit 2
  fi
  start_times+=($((t1 - t0)))

  sleep 0.2  # idle: the request is done, the pool threads wait
  rss_values+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

start_median_us=$(printf '%s\n' "${start_times[@]}" | median)
reference_median_us=$(printf '%s\n' "${reference_times[@]}" | median)
rss_median_kb=$(printf '%s\n' "${rss_values[@]}" | median)
rss_max_kb=$(printf '%s\n' "${rss_values[@]}" | sort -n | tail -1)

awk -v s="$start_median_us" -v r="$reference_median_us" -v rss="$rss_median_kb" \
  -v rmax="$rss_max_kb" -v n="$runs" -v tms="$target_ms" -v trss="$target_rss_kb" 'BEGIN {
  printf "kalvoro-server start, exec to first 204 (median of %d): %.1f ms (target < %d ms)\n", n, s / 1000, tms
  printf "reference start of echo through the same steps:        %.1f ms (server/reference %.1fx)\n", r / 1000, s / r
  printf "idle RSS: median %.1f MB, max %.1f MB (target < %.0f MB)\n", rss / 1024, rmax / 1024, trss / 1024
}'

failed=0
if (( start_median_us >= target_ms * 1000 )); then echo "FAIL: start-up target missed"; failed=1; fi
if (( rss_max_kb >= target_rss_kb )); then echo "FAIL: idle RSS target missed"; failed=1; fi
(( failed == 0 )) && echo "PASS"
exit "$failed"
