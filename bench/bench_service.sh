# Sourced by the benches that convert through kalvoro-server: the 10 s 1280x720 clips, drawn by
# ffmpeg's lavfi sources so that every run makes the same ones, and the server's start and stop.
#   make_bench_clip pattern OUT   a testsrc2 test pattern
#   make_bench_clip noisy OUT     the same pattern under heavy moving noise
#   make_bench_clip natural OUT   a mandelbrot zoom blended with moving gradients, light noise
#   make_bench_clip flat OUT      flat-coloured shapes moving over a flat background
#   make_bench_clip screen OUT    a page of monospaced text that scrolls a line every half second
make_bench_clip() {
  local kind=$1 out=$2
  local pattern="testsrc2=size=1280x720:rate=30:duration=10"
  case "$kind" in
    pattern)
      ffmpeg -nostdin -v error -y -f lavfi -i "$pattern" -c:v libx264 -pix_fmt yuv420p -crf 18 "$out" ;;
    noisy)
      ffmpeg -nostdin -v error -y -f lavfi -i "$pattern" -vf "noise=alls=40:allf=t:all_seed=1" \
        -c:v libx264 -pix_fmt yuv420p -crf 18 "$out" ;;
    natural)
      # Gradients drawn by geq at a quarter of the size: the gradients source draws different
      # frames on every run, even with a seed.
      local gradients="nullsrc=size=320x180:rate=30,geq=r='128+100*sin(X/40+T*0.9)':g='128+100*sin(Y/30+T*1.3)':b='128+100*sin((X+Y)/50+T*0.6)',scale=1280:720"
      ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=1280x720:rate=30" -f lavfi -i "$gradients" \
        -filter_complex "[0][1]blend=all_mode=overlay:all_opacity=0.6,noise=alls=8:allf=t:all_seed=1,format=yuv420p" \
        -t 10 -c:v libx264 -crf 18 "$out" ;;
    flat)
      ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x4080c0:s=1280x720:r=30:d=10" \
        -f lavfi -i "color=c=0xf0c020:s=200x200:r=30:d=10" -f lavfi -i "color=c=0xd02020:s=300x120:r=30:d=10" \
        -filter_complex "[0][1]overlay=x='540+400*sin(t)':y='260+200*cos(t*1.3)'[a];[a][2]overlay=x='mod(t*150,1280)-150':y=500" \
        -c:v libx264 -pix_fmt yuv420p -crf 18 "$out" ;;
    screen)
      # Numbered lines of words, the same on every run.
      local text="${out%.*}.txt" words=(int main return const std string vector auto for if else
        while include namespace error value path file frame segment)
      for ((i = 0; i < 400; i++)); do
        printf '%4d ' "$i"
        for ((w = 0; w < 2 + (i * 7) % 8; w++)); do printf ' %s' "${words[(i * 13 + w * 5) % 19]}"; done
        printf '\n'
      done >"$text"
      ffmpeg -nostdin -v error -y -f lavfi -i "color=c=white:s=1280x720:r=30:d=10,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:textfile=$text:fontsize=18:fontcolor=black:x=20:y=20-floor(t*2)*22" \
        -c:v libx264 -pix_fmt yuv420p -crf 18 "$out" ;;
    *) echo "make_bench_clip: no clip named $kind" >&2; return 2 ;;
  esac
}

# require_bench_tools BENCH SERVER TOOL...: exits 2, naming BENCH, unless SERVER is an executable
# and each TOOL is on PATH.
require_bench_tools() {
  local bench=$1 server=$2 tool
  shift 2
  [[ -x $server ]] || { echo "no kalvoro-server at $server (give its path)" >&2; exit 2; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench needs $tool" >&2; exit 2; }
  done
}

# start_bench_server SERVER WORK_DIR HOME_DIR: starts kalvoro-server on a free port in WORK_DIR
# and sets server_pid, base (http://127.0.0.1:<port>) and auth (curl's header for the key);
# stop_bench_server ends it.
start_bench_server() {
  local server=$1 work=$2 home=$3
  mkdir -p "$work" "$home"
  (cd "$work" && exec env HOME="$home" "$server" --port 0 >"$work/server.out" 2>"$work/server.err") &
  server_pid=$!
  base=
  local key= line
  for ((i = 0; i < 500; i++)); do
    if [[ -s "$work/server.out" ]]; then
      line=$(head -n 1 "$work/server.out")
      if [[ $line =~ listening\ on\ (http://[^/[:space:]]+)/(\?key=([0-9a-f]+))? ]]; then
        base=${BASH_REMATCH[1]}
        key=${BASH_REMATCH[3]}
        break
      fi
    fi
    sleep 0.02
  done
  [[ -n $base ]] || { echo "kalvoro-server did not start: $(cat "$work/server.err")" >&2; return 2; }
  auth=()
  [[ -n $key ]] && auth=(-H "Authorization: Bearer $key")
  return 0
}

server_pid=
stop_bench_server() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  server_pid=
}
