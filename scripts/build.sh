#!/usr/bin/env bash
# Configures and builds Kalvoro: with no argument into build/ (Release); "asan" and "tsan" give
# the sanitizer builds of the unit and service tests in build-asan/ (AddressSanitizer and
# UndefinedBehaviorSanitizer) and build-tsan/ (ThreadSanitizer); "fuzz" gives the libFuzzer
# targets in build-fuzz/ (clang++).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") folder=build; options=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) folder=build-asan
    options=(-DCMAKE_BUILD_TYPE=Debug -DKALVORO_SANITIZE=address,undefined) ;;
  tsan) folder=build-tsan; options=(-DCMAKE_BUILD_TYPE=Debug -DKALVORO_SANITIZE=thread) ;;
  fuzz) folder=build-fuzz
    options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DKALVORO_FUZZ=ON) ;;
  *) echo "usage: scripts/build.sh [asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$folder" "${options[@]}"
cmake --build "$folder" -j"$(nproc)"
