#!/usr/bin/env bash
# First paint of the desktop window: from exec to the first frame in which the window shows the
# page (at least 32 colours in its pixels, as the window tests count), for kalvoro and for a
# plain GTK 3 + WebKitGTK program (bench/first_paint_reference.c) that loads the same page from
# kalvoro-server. One probe (bench/first_paint_probe.c) starts either program and watches its
# window from outside, every 5 ms. Runs alternate between the two, RUNS of each (10 by default),
# first each with a fresh HOME and cache (a first start, as every window test has), then with one
# kept from run to run (a user's later starts). Prints the medians and their ratios.
#
# usage: bench/first_paint_bench.sh [BUILD_DIR]   (defaults to build/; needs Xvfb, openbox, cc,
#        the GTK and WebKitGTK development packages and ffmpeg)
# Exits 1 when kalvoro's median first paint from a fresh start is 1 s or more.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs=${RUNS:-10}
target_ms=1000
min_colours=32
timeout_ms=30000
app="$build/kalvoro"
server="$build/kalvoro-server"
for program in "$app" "$server"; do
  [[ -x $program ]] || { echo "first_paint_bench: no $program (build first)" >&2; exit 2; }
done

tmp="$(mktemp -d /tmp/first-paint-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cc -O2 -o "$tmp/reference" "$root/bench/first_paint_reference.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
cc -O2 -o "$tmp/probe" "$root/bench/first_paint_probe.c" $(pkg-config --cflags --libs x11)

# A display of its own (Xvfb writes its number on standard output), with a window manager as a
# desktop has.
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
[[ -s $tmp/display ]] || { echo "first_paint_bench: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -1 "$tmp/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# One user's settings for every start; HOME and the caches change as the pass asks.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8
use_home() {
  export HOME="$1" XDG_CACHE_HOME="$1/.cache" XDG_CONFIG_HOME="$1/.config" \
    XDG_DATA_HOME="$1/.local/share"
  mkdir -p "$HOME/work"
}

use_home "$tmp/server-home"
(cd "$HOME/work" && exec "$server" --port 0 >"$tmp/server.out" 2>&1) &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
url="$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/server.out")"
[[ -n $url ]] || { echo "first_paint_bench: kalvoro-server did not start" >&2; exit 2; }

measure() {  # measure NAME: one start, its milliseconds on stdout
  if [[ $1 == kalvoro ]]; then
    (cd "$HOME/work" && "$tmp/probe" Kalvoro "$min_colours" "$timeout_ms" "$app")
  else
    "$tmp/probe" "first paint reference" "$min_colours" "$timeout_ms" "$tmp/reference" "$url"
  fi
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

declare -A times
for pass in fresh kept; do
  for ((i = 0; i < runs; i++)); do
    order=(kalvoro reference)
    ((i % 2)) && order=(reference kalvoro)
    for name in "${order[@]}"; do
      if [[ $pass == fresh ]]; then
        rm -rf "$tmp/home-$name"
      fi
      use_home "$tmp/home-$name"
      times[$pass-$name]+="$(measure "$name") "
    done
  done
done

result=0
for pass in fresh kept; do
  app_ms=$(printf '%s\n' ${times[$pass-kalvoro]} | median)
  ref_ms=$(printf '%s\n' ${times[$pass-reference]} | median)
  awk -v p="$pass" -v a="$app_ms" -v r="$ref_ms" -v n="$runs" 'BEGIN {
    printf "%-5s HOME, exec to first paint (median of %d): kalvoro %.0f ms, reference %.0f ms, ", p, n, a, r
    printf "kalvoro/reference %.2f\n", a / r
  }'
  echo "      kalvoro:   ${times[$pass-kalvoro]}"
  echo "      reference: ${times[$pass-reference]}"
  if [[ $pass == fresh ]] && awk -v a="$app_ms" -v t="$target_ms" 'BEGIN {exit !(a >= t)}'; then
    echo "FAIL: kalvoro's first paint from a fresh start is not under $target_ms ms"
    result=1
  fi
done
((result == 0)) && echo "PASS"
exit "$result"
