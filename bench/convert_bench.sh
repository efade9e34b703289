#!/usr/bin/env bash
# Conversion and copy benchmarks (see convert_bench.py): bench/convert_bench.sh [BUILD_DIR] [--runs N]
# BUILD_DIR defaults to build/ and must hold a built kalvoro-server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
[[ $# -gt 0 ]] && shift
server="$build/kalvoro-server"
[[ -x "$server" ]] || { echo "convert_bench: no kalvoro-server in $build" >&2; exit 2; }

copy_bench="$build/convert_bench_copy"
g++ -std=c++20 -O2 -I "$root/desktop_app" -o "$copy_bench" \
  "$root/bench/convert_bench_copy.cc" "$root/desktop_app/platform/file_copy_posix.cc"

exec python3 "$root/bench/convert_bench.py" "$server" "$copy_bench" "$@"
