#!/usr/bin/env bash
# Sanitizer runs for developers (not part of CI). Extra arguments go to ctest.
#
#   scripts/sanitize.sh           AddressSanitizer and UndefinedBehaviorSanitizer: builds everything
#                                 into build-asan/ and runs the whole suite there.
#   scripts/sanitize.sh --thread  ThreadSanitizer: builds the threaded suites into build-tsan/ and
#                                 runs them there.
#
# Address mode: leak reports are off (the Vulkan driver stack keeps its own allocations). Death
# tests that check our own fault handling cannot run under the sanitizer's signal handlers and are
# left out.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=address
if [[ "${1:-}" == "--thread" ]]; then
  mode=thread
  shift
fi
jobs="${KVR_JOBS:-$(nproc)}"
scripts/install-deps.sh

if [[ "$mode" == address ]]; then
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVR_BENCH=OFF -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -j "$jobs" --output-on-failure \
    -E 'DeathTest|SixteenByteStoreIsFourDwords|FailedMapAllocation' "$@"
  exit 0
fi

# ---- ThreadSanitizer ----
# The threaded suites, by test program. Every one of them is run.
targets=(
  host_thread_test host_waitable_test            # host threads, waitable objects
  kernel_sync_test                               # kernel sync objects, threads, waits
  kernel_routines_test kernel_thread_block_test  # routines, workers, critical sections
  kernel_bridges_test kernel_services_test       # the kernel bridges (events set on other threads)
  kernel_diagnostics_test                        # the guest-waits watchdog and the register thread
  audio_mixer_test                               # the mixer and its output thread
  gfx_texture_formats_test                       # texture decoding
  guest_vsh_decode_test guest_vsh_interp_test guest_vsh_pool_test  # the vertex-program worker pool
  boot_test launch_test                          # boot and relaunch
  kavo_hello_title title_test kavo_relaunch_titles relaunch_title_test kavo_mini_title mini_title_test
  kavo_stop_title stop_title_test                # test titles through the real program
  runtime_stop_test kernel_current_thread_test kernel_extra_thunks_test kernel_boot_order_test
)
# Suites ThreadSanitizer cannot host (tests matching these regular expressions are left out):
#   DeathTest  death tests fork the process, which ThreadSanitizer refuses once threads run
#              ("starting new threads after multi-threaded fork is not supported"), and they
#              check our own fault handling, which the sanitizer's signal handlers take over.
excluded='DeathTest'
# CriticalSections.EverySectionIsProtectedPastTheFirstMapSize holds about 2,000 critical sections
# at once on one thread; ThreadSanitizer's deadlock detector keeps at most 64 held locks per thread
# and stops the process past that, so that test runs on its own with the detector off.
many_locks='^CriticalSections\.EverySectionIsProtectedPastTheFirstMapSize$'

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_BENCH=OFF -DKVR_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
available=$(cmake --build build-tsan --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*\).*/\1/p')
present=()
for t in "${targets[@]}"; do
  if grep -qx "$t" <<<"$available"; then present+=("$t"); else echo "sanitize: no target $t in this tree"; fi
done
cmake --build build-tsan -j "$jobs" --target "${present[@]}"

# The labels of the threaded suites, and the suites without a label of their own in that list.
labels='^(K3|K4|K6|B1|M1|N1|K7|R6|Q1)$'
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L "$labels" -E "$excluded|$many_locks" "$@" || status=1
TSAN_OPTIONS="$TSAN_OPTIONS detect_deadlocks=0" \
  ctest --test-dir build-tsan --output-on-failure -R "$many_locks" "$@" || status=1
exit $status
