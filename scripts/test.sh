#!/usr/bin/env bash
# Builds everything and runs every test. Extra arguments go to ctest (for example -L A1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 600 "$@"
