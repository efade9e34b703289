#!/usr/bin/env bash
# Serving benchmarks of kalvoro-server against nginx on loopback, in one run:
#   1. resident memory growth while a 1 GB file goes out through /download and /load-video
#      (target < 16 MB each);
#   2. /load-video throughput of a 500 MB file vs nginx serving the same file (target >= 0.95);
#   3. /status/<id> requests/s vs nginx serving a static file of the same size at 64
#      connections (target >= 1.0), and the p99 latency at 8 connections (target < 1 ms);
#   4. a normal GET /status while 1,000 idle connections are open and 200 clients trickle
#      header bytes (target: p99 of 100 requests < 10 ms).
# Every request to kalvoro-server carries the run's access key, as the page's do.
# usage: bench/serve_bench.sh [BUILD_DIR] [--seconds N] [--runs N]   (defaults: 5 s, 5 runs)
# BUILD_DIR defaults to build/ and must hold a built kalvoro-server; needs nginx, wrk, curl,
# ffmpeg.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$1"; shift; fi
build="$(realpath "$build")"
seconds=5
runs=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "serve_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
server="$build/kalvoro-server"
[[ -x "$server" ]] || { echo "serve_bench: no kalvoro-server in $build" >&2; exit 2; }
for tool in nginx wrk curl ffmpeg python3; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
    { echo "serve_bench: $tool is required" >&2; exit 2; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d /tmp/serve-bench-XXXXXX)"
# nginx workers drop root to "nobody"; let them read the served files.
chmod 755 "$tmp"
server_pid=""
nginx_pid=""
cleanup() {
  set +e
  for pid in "$server_pid" "$nginx_pid"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/work/outputs" "$tmp/home" "$tmp/www" "$tmp/nginx"
echo "making test files in $tmp ..."
head -c 1G /dev/urandom > "$tmp/www/big.mp4"
head -c 500M /dev/urandom > "$tmp/www/half.mp4"
ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p \
  "$tmp/tiny.mp4"
chmod 644 "$tmp/www/"*

# --- kalvoro-server (web mode) ---
(cd "$tmp/work" && HOME="$tmp/home" exec "$server" --port 0 >"$tmp/server.out" 2>"$tmp/server.err") &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$tmp/server.out" 2>/dev/null && break
  sleep 0.05
done
kalvoro="$(sed -n 's|.*listening on \(http://[^ ]*\)/?key=.*$|\1|p' "$tmp/server.out")"
key="$(sed -n 's|.*listening on http://[^ ]*/?key=\([0-9a-f]*\)$|\1|p' "$tmp/server.out")"
[[ -n "$kalvoro" ]] || { echo "serve_bench: server did not start:" >&2; cat "$tmp/server.err" >&2; exit 1; }
auth="Authorization: Bearer $key"

# --- nginx on a free loopback port ---
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
# As many nginx workers as kalvoro-server has I/O threads (one per core, 2 to 8), so that the
# two servers get the same share of the machine.
workers="$(nproc)"; ((workers < 2)) && workers=2; ((workers > 8)) && workers=8
cat > "$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
nginx="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  curl -s -o /dev/null "$nginx/half.mp4" -r 0-0 && break
  sleep 0.05
done

urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

echo
echo "== 1. resident memory while sending 1 GB (target: growth < 16 MB)"
curl -s -o /dev/null -H "$auth" "$kalvoro/favicon.ico"
memory_run() {  # label url
  local baseline peak
  baseline="$(kb VmRSS)"
  # Peak resident size from here on (clear_refs 5 resets VmHWM to the current size).
  echo 5 > "/proc/$server_pid/clear_refs"
  curl -s -o /dev/null -H "$auth" -w "  %{http_code} %{size_download} bytes at %{speed_download} B/s\n" "$2"
  peak="$(kb VmHWM)"
  printf "  %-12s baseline %6d kB, peak %6d kB, growth %.1f MB\n" "$1" "$baseline" "$peak" \
    "$(awk -v a="$peak" -v b="$baseline" 'BEGIN {print (a - b) / 1024}')"
}
# A hard link, so that web mode's removal after the download leaves the data in place.
ln "$tmp/www/big.mp4" "$tmp/work/outputs/big.gif"
memory_run "/download" "$kalvoro/download/big.gif"
memory_run "/load-video" "$kalvoro/load-video?path=$(urlencode "$tmp/www/big.mp4")"

echo
echo "== 2. preview throughput, 500 MB file, median of $runs (target: ratio >= 0.95)"
preview_url="$kalvoro/load-video?path=$(urlencode "$tmp/www/half.mp4")"
curl -s -o /dev/null -H "$auth" "$preview_url"; curl -s -o /dev/null "$nginx/half.mp4"  # warm the cache
: > "$tmp/k_speed"; : > "$tmp/n_speed"
for _ in $(seq "$runs"); do
  curl -s -o /dev/null -H "$auth" -w "%{speed_download}\n" "$preview_url" >> "$tmp/k_speed"
  curl -s -o /dev/null -w "%{speed_download}\n" "$nginx/half.mp4" >> "$tmp/n_speed"
done
k_speed="$(median < "$tmp/k_speed")"
n_speed="$(median < "$tmp/n_speed")"
printf "  kalvoro %.0f MB/s, nginx %.0f MB/s, ratio %s\n" \
  "$(awk -v v="$k_speed" 'BEGIN {print v / 1e6}')" "$(awk -v v="$n_speed" 'BEGIN {print v / 1e6}')" \
  "$(ratio "$k_speed" "$n_speed")"

echo
echo "== 3. status polling (targets: ratio >= 1.0 at 64 connections, p99 < 1 ms at 8)"
convert_reply="$(curl -s -H "$auth" -H 'Content-Type: application/json' -d "{\"input_path\": \"$tmp/tiny.mp4\",
  \"start_time\": 0, \"end_time\": \"\", \"fps\": 10, \"width\": 160, \"high_quality\": false,
  \"output_filename\": \"bench clip.gif\", \"output_dir\": \"\"}" "$kalvoro/convert")"
status_path="$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["status_url"])' "$convert_reply")" ||
  { echo "serve_bench: /convert answered: $convert_reply" >&2; exit 1; }
for _ in $(seq 600); do
  curl -s -H "$auth" "$kalvoro$status_path" > "$tmp/www/status.json"
  grep -q '"SUCCESS"\|"FAILURE"' "$tmp/www/status.json" && break
  sleep 0.1
done
chmod 644 "$tmp/www/status.json"
echo "  status reply ($(wc -c < "$tmp/www/status.json") bytes): $(cat "$tmp/www/status.json")"
[[ "$(curl -s "$nginx/status.json" | wc -c)" == "$(wc -c < "$tmp/www/status.json")" ]]

wrk_rps() { awk '/^Requests\/sec:/ {print $2}'; }
# wrk's "99%" latency line in milliseconds.
wrk_p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    print (unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v) }'
}
# Rounds alternate the two servers, so that a busy moment of a shared machine does not fall on
# one of them only; each figure is the median over the rounds, each ratio the median of the
# rounds' ratios.
for connections in 64 8; do
  threads=$((connections > 8 ? 4 : 2))
  for who in kalvoro nginx; do : > "$tmp/$who$connections.rps"; : > "$tmp/$who$connections.p99"; done
  : > "$tmp/ratio_nginx$connections"
  for _ in $(seq "$runs"); do
    for who in kalvoro nginx; do
      case "$who" in
        kalvoro) url="$kalvoro$status_path"; header=(-H "$auth") ;;
        nginx) url="$nginx/status.json"; header=() ;;
      esac
      wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "${header[@]}" "$url" > "$tmp/$who.out"
      grep -E "Socket errors|Non-2xx" "$tmp/$who.out" | sed "s/^/  $who: /" || true
      wrk_rps < "$tmp/$who.out" | tee "$tmp/$who.rps" >> "$tmp/$who$connections.rps"
      wrk_p99_ms < "$tmp/$who.out" >> "$tmp/$who$connections.p99"
    done
    ratio "$(cat "$tmp/kalvoro.rps")" "$(cat "$tmp/nginx.rps")" >> "$tmp/ratio_nginx$connections"
    echo >> "$tmp/ratio_nginx$connections"
  done
  figure() { median < "$tmp/$1$connections.$2"; }
  printf "  %2d connections: kalvoro %6.0f req/s p99 %6.3f ms | nginx %6.0f req/s p99 %6.3f ms\n" \
    "$connections" "$(figure kalvoro rps)" "$(figure kalvoro p99)" \
    "$(figure nginx rps)" "$(figure nginx p99)"
  printf "  %2d connections: ratio kalvoro/nginx %s (rounds: %s)\n" \
    "$connections" "$(median < "$tmp/ratio_nginx$connections")" \
    "$(paste -sd' ' "$tmp/ratio_nginx$connections")"
done

echo
echo "== 4. a normal request beside 1,000 idle and 200 trickling connections (target: p99 < 10 ms)"
python3 "$root/bench/slow_clients_bench.py" "$kalvoro" "$key" "$status_path"
