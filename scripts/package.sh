#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package build/kalvoro_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --package
scripts/build.sh
cd build
cpack -G DEB
