# Sourced by the benches whose driver is a small program on the product's core library.
#   core_driver NAME BUILD_DIR OUT_DIR   compiles bench/NAME.cc against BUILD_DIR/libkalvoro_core.a
#                                        into OUT_DIR/NAME (exits 2 when the build is missing)
core_driver() {
  local name=$1 build=$2 out=$3 root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  [[ -f "$build/libkalvoro_core.a" ]] || { echo "$name: build $build first" >&2; exit 2; }
  g++ -std=c++20 -O2 -I "$root/desktop_app" -o "$out/$name" "$root/bench/$name.cc" \
    "$build/libkalvoro_core.a" -lbacktrace -ldl -lpthread
}
