#!/usr/bin/env bash
# Start-up and close with a long task history: loads and saves histories of 1,000 to 300,000
# tasks as the app does (targets at 300,000: load < 2 s, save < 2 s) and shows that the time
# grows in step with the history, not with its square.
# usage: bench/history_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to build/, built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
[[ -f "$build/libkalvoro_core.a" ]] || { echo "history_bench: build $build first" >&2; exit 2; }
tmp="$(mktemp -d /tmp/history-bench-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -I "$root/desktop_app" -o "$tmp/history_bench" "$root/bench/history_bench.cc" \
  "$build/libkalvoro_core.a" -lbacktrace -lpthread
for tasks in 1000 30000 100000 300000; do
  "$tmp/history_bench" "$tasks" "$tmp" | tee "$tmp/last.txt"
done
awk '{ load = $6; save = $9; sub(/,/, "", load);
       printf "300,000 tasks: load %s s (target < 2: %s), save %s s (target < 2: %s)\n",
         load, (load < 2 ? "PASS" : "FAIL"), save, (save < 2 ? "PASS" : "FAIL") }' "$tmp/last.txt"
