#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kalvoro need: with --package
# also those that make its .deb, with --test those and the test tools.
# Only missing packages are installed; uses sudo when not run as root.
set -euo pipefail

# Building and running the app (gifsicle shrinks the GIFs of the "best" quality mode; GStreamer
# plugins let the web view play H.264 MP4 previews; the IPA font shows the Japanese texts on
# machines without one).
APP_PACKAGES=(cmake g++ pkg-config libwebkit2gtk-4.1-dev libgtk-3-dev libcpp-httplib-dev
  nlohmann-json3-dev libboost-dev libboost-stacktrace-dev libgtest-dev ffmpeg gifsicle
  gstreamer1.0-libav gstreamer1.0-plugins-good fonts-ipafont-gothic)
# Making the Debian package (dpkg-shlibdeps reads the libraries the programs link; file tells
# CPack which files are programs) and the PNG icons.
PACKAGE_PACKAGES=(dpkg-dev file librsvg2-bin)
# The window tests (Xvfb; python3-gi and GTK's introspection data for the drag source and drop
# target; a session bus for each run, with the fake desktop services on it; xclip to read the
# clipboard back; Debian's locale sources, from which they make ja_JP.UTF-8; an ibus daemon with
# its GTK module), the
# page tests (Chromium), the checks of the launcher entry and the metainfo, the benchmarks
# (nginx, wrk, jq), the Windows compile check (mingw-w64's C++ compiler with its Windows headers)
# and the fuzz targets (clang++ with its libFuzzer and sanitizer runtimes; g++ brings its own
# sanitizers).
TEST_PACKAGES=(xvfb xauth xdotool imagemagick x11-utils openbox wmctrl dbus xclip python3-gi
  gir1.2-gtk-3.0 locales ibus ibus-gtk3 chromium desktop-file-utils appstream nginx wrk jq g++-mingw-w64-x86-64-posix
  clang libclang-rt-14-dev)

packages=("${APP_PACKAGES[@]}")
if [[ "${1:-}" == "--package" || "${1:-}" == "--test" ]]; then
  packages+=("${PACKAGE_PACKAGES[@]}")
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=("${TEST_PACKAGES[@]}")
  # Node.js may come from elsewhere with npm bundled; Debian's npm conflicts with such builds.
  if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  echo "Installing missing packages: ${missing[*]}"
  "${SUDO[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
