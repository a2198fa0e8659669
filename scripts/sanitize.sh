#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the tests there (not part of CI). Leak reports are off: the Vulkan driver stack keeps its own
# allocations. Death tests that check our own fault handling cannot run under the sanitizer's
# signal handlers and are left out. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
scripts/install-deps.sh
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVR_BENCH=OFF -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -j "$jobs" --output-on-failure \
  -E 'DeathTest|SixteenByteStoreIsFourDwords|FailedMapAllocation' "$@"
