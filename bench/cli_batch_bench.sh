#!/usr/bin/env bash
# kalvoro-convert on 20 inputs against POST /convert and a shell loop (see cli_batch_bench.py):
# bench/cli_batch_bench.sh [BUILD_DIR] [--runs N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
[[ $# -gt 0 ]] && shift
exec python3 "$root/bench/cli_batch_bench.py" "$build" "$@"
