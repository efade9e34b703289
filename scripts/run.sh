#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop app (arguments go to it, e.g. --debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
exec build/kalvoro "$@"
