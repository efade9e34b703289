#!/usr/bin/env bash
# The three quality modes of kalvoro-server against gifski, side by side in one run.
#
# Two 10 s 1280x720 clips of bench/bench_service.sh (the test pattern and the natural-looking
# zoom) are converted at 640 px and 15 fps by POST /convert with "quality" standard, high and
# best, timed from the POST to SUCCESS on /status, and by gifski 1.7 at quality 90 from PNG
# frames extracted with the same fps/scale chain, its time including the extraction. Each GIF is
# measured against the source scaled the same way: size, wall time (median of RUNS), SSIM and
# PSNR in RGB over every frame.
# Targets, on both clips: best's SSIM >= gifski's, size <= gifski's, time <= 0.5 x gifski's.
#
# usage: bench/quality_bench.sh [path/to/kalvoro-server]   (RUNS=1 by default)
# gifski comes from npm into a temporary folder (bench only; never a dependency of the product).
# Exits 1 when a target is missed, 2 when something needed is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$here/build/kalvoro-server}
runs=${RUNS:-1}
[[ -x $server ]] || { echo "no kalvoro-server at $server (give its path)" >&2; exit 2; }
server=$(realpath "$server")
for tool in ffmpeg ffprobe curl jq npm; do
  command -v "$tool" >/dev/null || { echo "quality_bench needs $tool" >&2; exit 2; }
done
source "$here/bench/bench_service.sh"

tmp=$(mktemp -d)
trap 'stop_bench_server; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/gifs"

FPS=15
WIDTH=640
CHAIN="fps=$FPS,scale=$WIDTH:-1:flags=lanczos"

now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "Making the clips..."
for clip in pattern natural; do make_bench_clip "$clip" "$tmp/$clip.mp4"; done

echo "Installing gifski from npm into $tmp/npm..."
npm install --prefix "$tmp/npm" --no-save --no-audit --no-fund --loglevel=error gifski >/dev/null
gifski="$tmp/npm/node_modules/gifski/bin/debian/gifski"
"$gifski" --version >/dev/null || { echo "the gifski from npm does not run here" >&2; exit 2; }

echo "Starting $server..."
start_bench_server "$server" "$tmp/service" "$tmp/home"

# convert CLIP QUALITY OUTPUT_NAME: converts through the service; prints the seconds taken.
convert() {
  local clip=$1 quality=$2 name=$3 high=false
  [[ $quality == high ]] && high=true
  local body
  body=$(jq -cn --arg input "$tmp/$clip.mp4" --arg quality "$quality" --argjson high "$high" \
    --arg name "$name" --arg dir "$tmp/gifs" \
    '{input_path: $input, start_time: 0, end_time: "", fps: 15, width: 640, quality: $quality,
      high_quality: $high, output_filename: $name, output_dir: $dir}')
  local began reply task state
  began=$(now)
  reply=$(curl -sS "${auth[@]}" -H 'Content-Type: application/json' -d "$body" "$base/convert")
  task=$(jq -r '.task_id // empty' <<<"$reply")
  [[ -n $task ]] || { echo "POST /convert refused: $reply" >&2; return 1; }
  while true; do
    state=$(curl -sS "${auth[@]}" "$base/status/$task" | jq -r '.state')
    [[ $state == SUCCESS ]] && break
    [[ $state == FAILURE || $state == NOT_FOUND ]] && { echo "$quality on $clip: $state" >&2; return 1; }
    sleep 0.02
  done
  awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f\n", b - a}'
}

# gifski_convert CLIP OUTPUT: frames to PNG with the same chain, then gifski; prints the seconds.
gifski_convert() {
  local clip=$1 out=$2 frames
  frames=$(mktemp -d "$tmp/frames.XXXX")
  local began
  began=$(now)
  ffmpeg -nostdin -v error -i "$tmp/$clip.mp4" -vf "$CHAIN" "$frames/%05d.png"
  "$gifski" --quiet --quality 90 --fps "$FPS" -o "$out" "$frames"/*.png
  awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f\n", b - a}'
  rm -rf "$frames"
}

# measure CLIP GIF: "<frames> <SSIM> <PSNR>" over every frame, in RGB. Both sides are scaled
# straight to RGB (the GIF's palette filters get their frames that way; scaling in YUV and
# converting afterwards would blur the colour the GIF keeps) and aligned by index.
measure() {
  local clip=$1 gif=$2 frames log
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$gif")
  log=$(ffmpeg -nostdin -hide_banner -i "$gif" -i "$tmp/$clip.mp4" -lavfi \
    "[0:v]format=rgb24,format=gbrp,settb=1/$FPS,setpts=N,split[g1][g2];
     [1:v]$CHAIN,format=rgb24,format=gbrp,settb=1/$FPS,setpts=N,split[s1][s2];
     [g1][s1]ssim;[g2][s2]psnr" -f null - 2>&1)
  local ssim psnr
  ssim=$(grep -o 'SSIM .* All:[0-9.]*' <<<"$log" | grep -o 'All:[0-9.]*' | cut -d: -f2)
  psnr=$(grep -o 'PSNR .* average:[0-9.inf]*' <<<"$log" | grep -o 'average:[0-9.inf]*' | cut -d: -f2)
  echo "$frames $ssim $psnr"
}

failed=0
for clip in pattern natural; do
  declare -A seconds=() size=() ssim=() psnr=() frames=()
  for mode in standard high best gifski; do
    times=()
    for ((r = 0; r < runs; r++)); do
      out="$tmp/gifs/$clip-$mode.gif"
      rm -f "$out"
      if [[ $mode == gifski ]]; then
        times+=("$(gifski_convert "$clip" "$out")")
      else
        times+=("$(convert "$clip" "$mode" "$clip-$mode.gif")")
      fi
    done
    seconds[$mode]=$(printf '%s\n' "${times[@]}" | median)
    size[$mode]=$(stat -c %s "$tmp/gifs/$clip-$mode.gif")
    read -r frames[$mode] ssim[$mode] psnr[$mode] <<<"$(measure "$clip" "$tmp/gifs/$clip-$mode.gif")"
  done
  if cmp -s "$tmp/gifs/$clip-best.gif" "$tmp/gifs/$clip-standard.gif"; then
    echo "the service made the same GIF for best as for standard: it does not take \"quality\" yet" >&2
    failed=1
  fi

  echo
  echo "== $clip: 10 s 1280x720 -> ${WIDTH} px, $FPS fps (time: median of $runs) =="
  printf '%-10s %8s %12s %9s %9s %9s\n' mode frames "size (MB)" "time (s)" SSIM "PSNR (dB)"
  for mode in standard high best gifski; do
    printf '%-10s %8s %12.2f %9.2f %9.4f %9.2f\n' "$mode" "${frames[$mode]}" \
      "$(awk -v b="${size[$mode]}" 'BEGIN {print b / 1e6}')" "${seconds[$mode]}" \
      "${ssim[$mode]}" "${psnr[$mode]}"
  done
  verdict=$(awk -v s="${ssim[best]}" -v gs="${ssim[gifski]}" -v z="${size[best]}" \
    -v gz="${size[gifski]}" -v t="${seconds[best]}" -v gt="${seconds[gifski]}" 'BEGIN {
      pass = (s >= gs && z <= gz && t <= 0.5 * gt)
      printf "best/gifski: SSIM %.4f (target >= 1), size %.3f (target <= 1), time %.3f (target <= 0.5): %s\n",
        s / gs, z / gz, t / gt, pass ? "PASS" : "FAIL"
      exit pass ? 0 : 1 }') && pass=1 || pass=0
  echo "$verdict"
  ((pass)) || failed=1
  unset seconds size ssim psnr frames
done
exit "$failed"
