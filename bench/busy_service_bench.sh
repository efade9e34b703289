#!/usr/bin/env bash
# The quick routes of a busy kalvoro-server: GET /tasks, one request after another on a kept-alive
# connection, while 50 size estimates and 8 conversions of a 30 s 1280x720 clip (real ffmpeg) run,
# against the same GETs once nothing else runs. Target: p99 under 20 ms while busy.
# usage: bench/busy_service_bench.sh [path/to/kalvoro-server] [--seconds N]   (default 15 s)
# Exits 1 when the target is missed, 2 when something needed is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
server=$here/build/kalvoro-server
if [[ $# -gt 0 && $1 != --* ]]; then server=$1; shift; fi
source "$here/bench/bench_service.sh"
require_bench_tools busy_service_bench "$server" ffmpeg python3
server=$(realpath "$server")

tmp=$(mktemp -d)
trap 'stop_bench_server; rm -rf "$tmp"' EXIT

echo "Making the clip..."
make_bench_clip natural "$tmp/natural10.mp4"
# Three times over, so that the conversions outlast the timed window.
ffmpeg -nostdin -v error -stream_loop 2 -i "$tmp/natural10.mp4" -c copy "$tmp/natural.mp4"
start_bench_server "$server" "$tmp/service" "$tmp/home"
key=${auth[1]#Authorization: Bearer }
python3 "$here/bench/busy_service_bench.py" "$base" "$key" "$tmp/natural.mp4" "$@"
