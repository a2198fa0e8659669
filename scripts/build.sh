#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_WERROR=ON "$@" >/dev/null
cmake --build build -j "$jobs"
