#!/usr/bin/env bash
# Builds everything and runs every test. Extra arguments go to ctest (for example -L A1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
scripts/build.sh
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 "$@"
