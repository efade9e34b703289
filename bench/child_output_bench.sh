#!/usr/bin/env bash
# Memory of kalvoro-server while a conversion's ffmpeg writes 50 MB of error output (target:
# growth < 8 MB) and the size of the log entry it leaves (at most 64 KiB), against the same
# conversion with a quiet ffmpeg.
# usage: bench/child_output_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
server="$build/kalvoro-server"
[[ -x "$server" ]] || { echo "child_output_bench: no kalvoro-server in $build" >&2; exit 2; }
tmp="$(mktemp -d /tmp/child-output-bench-XXXXXX)"
pid=""
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/work" "$tmp/home" "$tmp/tools"
printf 'video' > "$tmp/in.mp4"
printf '#!/bin/sh\necho 10.0\n' > "$tmp/tools/ffprobe"
# A chatty ffmpeg (the size comes from the environment), then a failure.
cat > "$tmp/tools/ffmpeg" <<'SCRIPT'
#!/bin/sh
head -c "$CHATTER_BYTES" /dev/zero | tr '\0' 'x' >&2
exit 1
SCRIPT
chmod +x "$tmp/tools/"*

run() {  # label chatter-bytes
  (cd "$tmp/work" && CHATTER_BYTES="$2" FFMPEG_PATH="$tmp/tools/ffmpeg" \
     FFPROBE_PATH="$tmp/tools/ffprobe" HOME="$tmp/home" exec "$server" --port 0 --no-key \
     >"$tmp/out.txt" 2>/dev/null) &
  pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$tmp/out.txt" 2>/dev/null && break; sleep 0.05; done
  url="$(sed -n 's|.*listening on \(http://[^ ]*\)/$|\1|p' "$tmp/out.txt")"
  curl -s -o /dev/null "$url/favicon.ico"
  local before
  before="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  echo 5 > "/proc/$pid/clear_refs"  # VmHWM from here on
  local status_url
  status_url="$(curl -s -H 'Content-Type: application/json' -d "{\"input_path\": \"$tmp/in.mp4\"}" \
    "$url/convert" | sed -n 's|.*"status_url":"\([^"]*\)".*|\1|p')"
  while curl -s "$url$status_url?wait=30000" | grep -q PENDING; do :; done
  local peak entry
  peak="$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")"
  entry="$(awk '/ - app - ERROR - Conversion failed/ {on = 1} on {n += length($0) + 1}
               / - app - (INFO|WARNING|ERROR) - / && !/Conversion failed/ && on {exit}
               END {print n + 0}' "$tmp/home/.kalvoro/app.log")"
  printf "  %-22s resident %6d kB before, peak %6d kB, growth %5.1f MB; log entry %d bytes\n" \
    "$1" "$before" "$peak" "$(awk -v a="$peak" -v b="$before" 'BEGIN {print (a - b) / 1024}')" "$entry"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  rm -rf "$tmp/home/.kalvoro" "$tmp/work/"*
  growth_kb=$((peak - before))
}
echo "== memory and log while ffmpeg writes its error output (targets: growth < 8 MB, entry <= 65536 bytes)"
run "quiet ffmpeg" 100
quiet=$growth_kb
run "50 MB of error output" 52428800
echo "  growth beyond the quiet run: $(( (growth_kb - quiet) / 1024 )) MB: $([[ $growth_kb -lt 8192 ]] && echo PASS || echo FAIL)"
