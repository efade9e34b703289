#!/usr/bin/env bash
# Installs what is missing (test tools included), builds, and runs the whole test suite with CTest:
# unit and service tests, the window under Xvfb, and the page in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --test
scripts/build.sh
if [[ -f tests/browser/package-lock.json ]]; then
  npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
fi
cd build
ctest --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 600
