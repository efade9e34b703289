#!/usr/bin/env bash
# The best mode's size-quality curve against gifski's, side by side in one run.
#
# Eight kinds of clip made by ffmpeg's lavfi sources at 1280x720 (one at 1920x1080), 30 fps:
# screen text scrolling, flat animation, a dark noisy scene, fast motion, a soft gradient sky,
# grainy natural footage, the same at 1080p drawn at 960 px and 24 fps, and screen text at 480 px
# and 10 fps; the others at 640 px and 15 fps. Each stretch starts at START (1 s) and lasts
# SECONDS (6 s unless told). gifski 1.7 (npm, into a temporary folder: bench only, never a
# dependency of the product) at qualities 50 70 80 90 95 100, from PNG frames extracted with
# the same fps/scale chain, its time including the extraction; best by the real plan
# (bench/best_level_bench.cc on the core library) at LEVELS. Each GIF is measured against the
# source scaled the same way (see measure), frames matched by time: size, wall time, SSIM and
# PSNR in RGB over every frame, and butteraugli_main (Debian's libjxl-devtools) on
# BUTTERAUGLI_FRAMES frames spread over the stretch, when it is installed.
# Printed per clip: both curves, then best's bytes against gifski-90's at gifski-90's SSIM
# (interpolated on best's curve), best's PSNR and butteraugli against gifski-90's at gifski-90's
# size, and best's slowest level's time against gifski-90's.
# Targets: bytes <= 0.8, PSNR difference >= 0, butteraugli difference <= 0, time <= 0.5.
#
# usage: bench/quality_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to build/, built)
# CLIPS="screen flat" limits the clips. Exits 1 when a target is missed, 2 when something needed
# is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
start=${START:-1}
seconds=${SECONDS_LONG:-6}
levels=${LEVELS:-100 90 75 50 25 1}
qualities=${QUALITIES:-50 70 80 90 95 100}
clips=${CLIPS:-screen flat dark fast sky grain natural1080 screen480}
butteraugli_frames=${BUTTERAUGLI_FRAMES:-4}
for tool in ffmpeg ffprobe gifsicle npm g++ awk; do
  command -v "$tool" >/dev/null || { echo "quality_bench needs $tool" >&2; exit 2; }
done
butteraugli=$(command -v butteraugli_main || true)
source "$root/bench/bench_service.sh"
source "$root/bench/core_driver.sh"
tmp="$(mktemp -d /tmp/quality-bench-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
core_driver best_level_bench "$build" "$tmp"
children=$(nproc)

echo "Installing gifski from npm into $tmp/npm..."
npm install --prefix "$tmp/npm" --no-save --no-audit --no-fund --loglevel=error gifski >/dev/null
gifski="$tmp/npm/node_modules/gifski/bin/debian/gifski"
"$gifski" --version >/dev/null || { echo "the gifski from npm does not run here" >&2; exit 2; }

now() { echo "${EPOCHREALTIME/,/.}"; }

# make_clip KIND OUT: 10 s at 30 fps. Seeds are fixed, so every run makes the same clip.
make_clip() {
  local kind=$1 out=$2 size=1280x720
  local encode=(-t 10 -c:v libx264 -pix_fmt yuv420p -crf 18 "$out")
  case "$kind" in
    screen | screen480) make_bench_clip screen "$out" ;;
    flat) make_bench_clip flat "$out" ;;
    dark)
      ffmpeg -nostdin -v error -y -f lavfi -i "nullsrc=size=320x180:rate=30,geq=r='18+12*sin(X/30+T)':g='20+12*sin(Y/25+T*0.7)':b='28+14*sin((X+Y)/40+T*0.5)',scale=1280:720" \
        -vf "noise=alls=22:allf=t:all_seed=11" "${encode[@]}" ;;
    fast)
      ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" \
        -vf "rotate=a='t*1.3':fillcolor=black" "${encode[@]}" ;;
    sky)
      ffmpeg -nostdin -v error -y -f lavfi -i "nullsrc=size=320x180:rate=30,geq=r='70+70*Y/H+6*sin(X/90+T*0.2)':g='120+60*Y/H+4*sin(X/70-T*0.15)':b='230-30*Y/H',scale=1280:720:flags=bicubic" \
        "${encode[@]}" ;;
    grain | natural1080)
      [[ $kind == natural1080 ]] && size=1920x1080
      local gradients="nullsrc=size=320x180:rate=30,geq=r='128+100*sin(X/40+T*0.9)':g='128+100*sin(Y/30+T*1.3)':b='128+100*sin((X+Y)/50+T*0.6)',scale=$size"
      ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=$size:rate=30" -f lavfi -i "$gradients" \
        -filter_complex "[0][1]blend=all_mode=overlay:all_opacity=0.6,noise=alls=24:allf=t+u:all_seed=5,format=yuv420p" \
        "${encode[@]}" ;;
    *) echo "no clip named $kind" >&2; return 2 ;;
  esac
}

# The GIF's width and rate for a clip.
scale_of() {
  case "$1" in
    natural1080) echo "960 24" ;;
    screen480) echo "480 10" ;;
    *) echo "640 15" ;;
  esac
}

# measure CLIP GIF WIDTH FPS: "<SSIM> <PSNR> <butteraugli>" against the source scaled the same
# way, with exact rounding and full chroma (the fast paths of ffmpeg's scaler to RGB differ by
# 43 to 45 dB PSNR between themselves on screen text, which would favour the encoder whose
# input took the same one). The GIF's frames are matched to the source's by time: gifski and
# gifsicle merge still frames into one that lasts longer.
measure() {
  local clip=$1 gif=$2 width=$3 fps=$4 log ssim psnr picks
  local chain="fps=$fps,scale=$width:-1:flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp"
  picks=$(awk -v s="$seconds" -v f="$fps" -v n="$butteraugli_frames" 'BEGIN {
    for (i = 0; i < n; i++) printf "%seq(n\\,%d)", i ? "+" : "", int(s * f * (i + 0.5) / n) }')
  rm -f "$tmp"/pick-*.png
  log=$(ffmpeg -nostdin -hide_banner -i "$gif" -ss "$start" -t "$seconds" -i "$tmp/$clip.mp4" -lavfi \
    "[0:v]fps=$fps,format=rgb24,format=gbrp,setpts=N,split[g1][g2];
     [1:v]$chain,format=rgb24,format=gbrp,setpts=N,split[s1][s2];
     [g1][s1]ssim=shortest=1;[g2][s2]psnr=shortest=1" -f null - 2>&1)
  if [[ -n $butteraugli ]]; then
    ffmpeg -nostdin -v error -i "$gif" -vf "fps=$fps,select=$picks" -fps_mode passthrough \
      "$tmp/pick-g-%02d.png"
    ffmpeg -nostdin -v error -ss "$start" -t "$seconds" -i "$tmp/$clip.mp4" \
      -vf "$chain,format=rgb24,select=$picks" -fps_mode passthrough "$tmp/pick-s-%02d.png"
  fi
  ssim=$(grep -o 'SSIM .* All:[0-9.]*' <<<"$log" | grep -o 'All:[0-9.]*' | cut -d: -f2)
  psnr=$(grep -o 'PSNR .* average:[0-9.inf]*' <<<"$log" | grep -o 'average:[0-9.inf]*' | cut -d: -f2)
  local distance=nan
  if [[ -n $butteraugli ]]; then
    local total=0 count=0 g d
    for g in "$tmp"/pick-g-*.png; do
      [[ -e $g ]] || continue
      d=$("$butteraugli" "${g/pick-g-/pick-s-}" "$g" 2>/dev/null | head -n 1)
      total=$(awk -v t="$total" -v d="$d" 'BEGIN {print t + d}')
      count=$((count + 1))
    done
    ((count)) && distance=$(awk -v t="$total" -v n="$count" 'BEGIN {printf "%.3f", t / n}')
  fi
  echo "$ssim $psnr $distance"
}

# gifski_convert CLIP QUALITY OUT WIDTH FPS: prints the seconds, extraction included.
gifski_convert() {
  local clip=$1 quality=$2 out=$3 width=$4 fps=$5 frames began
  frames=$(mktemp -d "$tmp/frames.XXXX")
  began=$(now)
  ffmpeg -nostdin -v error -ss "$start" -t "$seconds" -i "$tmp/$clip.mp4" \
    -vf "fps=$fps,scale=$width:-1:flags=lanczos" "$frames/%05d.png"
  "$gifski" --quiet --quality "$quality" --fps "$fps" -o "$out" "$frames"/*.png
  awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.3f\n", b - a}'
  rm -rf "$frames"
}

failed=0
summary=()
for clip in $clips; do
  make_clip "$clip" "$tmp/$clip.mp4"
  read -r width fps <<<"$(scale_of "$clip")"
  points="$tmp/$clip.points"  # encoder setting bytes seconds SSIM PSNR butteraugli
  : >"$points"
  for q in $qualities; do
    s=$(gifski_convert "$clip" "$q" "$tmp/$clip-gifski$q.gif" "$width" "$fps")
    echo "gifski $q $(stat -c %s "$tmp/$clip-gifski$q.gif") $s $(measure "$clip" "$tmp/$clip-gifski$q.gif" "$width" "$fps")" >>"$points"
  done
  for level in $levels; do
    read -r s bytes segments < <("$tmp/best_level_bench" "$tmp/$clip.mp4" "$start" "$seconds" \
      "$fps" "$width" "$level" "$children" "$tmp/work" "$tmp/$clip-best$level.gif")
    echo "best $level $bytes $s $(measure "$clip" "$tmp/$clip-best$level.gif" "$width" "$fps")" >>"$points"
  done
  echo
  echo "== $clip: ${seconds} s from ${start} s -> $width px, $fps fps =="
  printf '%-7s %5s %11s %9s %8s %9s %11s\n' encoder set "size (MB)" "time (s)" SSIM "PSNR (dB)" butteraugli
  awk '{printf "%-7s %5s %11.3f %9.2f %8.4f %9.2f %11s\n", $1, $2, $3 / 1e6, $4, $5, $6, $7}' "$points"
  verdict=$(awk -v clip="$clip" '
    $1 == "gifski" && $2 == 90 { gb = $3; gt = $4; gs = $5; gp = $6; gd = $7 }
    $1 == "best" { n++; b[n] = $3; t[n] = $4; s[n] = $5; p[n] = $6; d[n] = $7; if ($4 > slow) slow = $4 }
    # Linear interpolation of y at x over the points sorted by x; none outside them.
    function at(x, xs, ys, m,   i, j, k, tx, ty, lo, hi) {
      for (i = 1; i <= m; i++) { sx[i] = xs[i]; sy[i] = ys[i] }
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (sx[j] < sx[i]) {
        tx = sx[i]; sx[i] = sx[j]; sx[j] = tx; ty = sy[i]; sy[i] = sy[j]; sy[j] = ty }
      for (k = 1; k < m; k++) if (x >= sx[k] && x <= sx[k + 1]) {
        if (sx[k + 1] == sx[k]) return sy[k]
        return sy[k] + (sy[k + 1] - sy[k]) * (x - sx[k]) / (sx[k + 1] - sx[k]) }
      return "none" }
    END {
      bytes_at = at(gs, s, b, n)
      psnr_at = at(gb, b, p, n)
      dist_at = at(gb, b, d, n)
      ratio = bytes_at == "none" ? "none" : sprintf("%.3f", bytes_at / gb)
      dpsnr = psnr_at == "none" ? "none" : sprintf("%+.2f", psnr_at - gp)
      ddist = (dist_at == "none" || gd == "nan") ? "none" : sprintf("%+.3f", dist_at - gd)
      time = sprintf("%.3f", slow / gt)
      pass = ratio != "none" && ratio <= 0.8 && dpsnr != "none" && dpsnr >= 0 && \
             (ddist == "none" || ddist <= 0) && time <= 0.5
      printf "%-12s bytes at gifski-90 SSIM %s, PSNR at its size %s dB, butteraugli %s, time %s: %s\n",
        clip, ratio, dpsnr, ddist, time, pass ? "PASS" : "MISS"
      exit pass ? 0 : 1 }' "$points") && pass=1 || pass=0
  echo "$verdict"
  summary+=("$verdict")
  ((pass)) || failed=1
done
echo
echo "== best against gifski-90 (targets: bytes <= 0.8, PSNR >= +0, butteraugli <= +0, time <= 0.5) =="
printf '%s\n' "${summary[@]}"
exit "$failed"
