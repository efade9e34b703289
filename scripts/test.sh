#!/usr/bin/env bash
# Installs what is missing (test tools included), builds, and runs the whole test suite with CTest:
# unit and service tests, the window under Xvfb (in C.UTF-8 and in ja_JP.UTF-8, which its tests
# make with localedef), and the page in headless Chromium; then the unit
# and service tests again in the AddressSanitizer + UndefinedBehaviorSanitizer build and in the
# ThreadSanitizer build, and each fuzz target for a few seconds over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
scripts/install_deps.sh --test
scripts/build.sh
if [[ -f tests/browser/package-lock.json ]]; then
  npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
fi
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

# The sanitizer builds' programs write their reports to files (tests/sanitizers), so that one
# from a program a test started (kalvoro-server) fails the run as well as one from the test
# itself; GCC's UBSan runtime ignores log_path beside ASan's, so its reports are looked for in
# the tests' output too.
for variant in asan tsan; do
  scripts/build.sh "$variant"
  reports="$root/build-$variant/sanitizer_reports"
  rm -rf "$reports" && mkdir -p "$reports"
  status=0
  (cd "build-$variant" && ctest --output-on-failure -j"$jobs" --timeout 600) || status=$?
  if compgen -G "$reports/*" >/dev/null ||
      grep -q "runtime error: " "build-$variant/Testing/Temporary/LastTest.log"; then
    cat "$reports"/* 2>/dev/null || true
    grep -B2 -A20 "runtime error: " "build-$variant/Testing/Temporary/LastTest.log" || true
    echo "Sanitizer reports in the $variant build: $reports" >&2
    exit 1
  fi
  ((status == 0)) || exit "$status"
done

scripts/build.sh fuzz
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
