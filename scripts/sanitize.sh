#!/usr/bin/env bash
# Sanitizer runs for developers (not part of CI).
#
#   scripts/sanitize.sh [CTEST ARGS]            AddressSanitizer and UndefinedBehaviorSanitizer:
#                                               builds everything into build-asan/ and runs the
#                                               whole suite there.
#   scripts/sanitize.sh --thread [PROGRAM...]   ThreadSanitizer: builds the threaded suites (or the
#                                               named test programs) into build-tsan/ and runs them.
#
# Address mode: leak reports are off (the Vulkan driver stack keeps its own allocations).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=address
if [[ "${1:-}" == "--thread" ]]; then
  mode=thread
  shift
fi
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
scripts/install-deps.sh

# Tests that check our own fault handling (crash reports, faulting guest accesses) need the fault
# signals to reach our handlers and the default action after them: they run with the sanitizers'
# own handlers for those signals off.
own_faults='DeathTest|SixteenByteStoreIsOneAccess'
fault_options="handle_segv=0 handle_sigbus=0 handle_sigill=0 handle_sigfpe=0 handle_sigtrap=0"
# A test that lowers the address-space limit leaves the sanitizers' allocators no room to work in;
# it does not run under either sanitizer.
left_out='FailedMapAllocation'

if [[ "$mode" == address ]]; then
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVR_BENCH=OFF -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build build-asan -j "$jobs"
  status=0
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -j "$jobs" --output-on-failure \
    -E "$own_faults|$left_out" "$@" || status=1
  echo "sanitize: the tests of our own fault handling, with the sanitizers' fault-signal handlers off"
  ASAN_OPTIONS="detect_leaks=0 $fault_options" ctest --test-dir build-asan -j "$jobs" --output-on-failure \
    "$@" -R "$own_faults" -E "$left_out" || status=1
  exit $status
fi

# ---- ThreadSanitizer ----
# The threaded suites, by program (add a new threaded suite here); programs named on the command
# line run alone. The test titles' programs are built for the title tests that start them.
targets=(
  host_thread_test host_waitable_test            # host threads, waitable objects
  host_condition_test settings_test              # host condition variables, locks made on first use
  kernel_sync_test                               # kernel sync objects, threads, waits
  kernel_routines_test kernel_thread_block_test  # routines, workers, critical sections
  kernel_bridges_test kernel_services_test       # the kernel bridges (events set on other threads)
  kernel_diagnostics_test                        # the guest-waits watchdog
  kernel_register_thread_test kernel_print_test  # the register thread, the kernel's stderr writer
  audio_mixer_test audio_dsound_test             # the mixer and its output thread, stream completions
  audio_cri_test                                 # the middleware hooks and the guest CPU lock
  input_test                                     # the mouse hand-over from the event pump
  gfx_texture_formats_test                       # texture decoding
  gfx_texture_cache_test                         # texture pieces hashed on the worker pool
  gfx_interp_thread_test                         # the pairing thread beside frame execution
  d3d_vblank_thread_test                         # guest threads waiting for vblanks at once
  debug_nv2a_render_test                         # the reference renderer's raster workers
  gfx_frame_handoff_test gfx_renderer_stats_test # the frame hand-off and the statistics takes
  gfx_main_loop_test gfx_window_loop_test        # the main loop with a game thread, windowless and in a window
  gfx_capture_loop_test                          # the main loop's capture of a pair
  gfx_gpuprof_test gfx_watchdog_test            # the profiler's fence thread, the frame watchdog
  gfx_pipeline_queue_test gfx_pipeline_cache_test  # the pipeline builders, the driver cache's saver
  gfx_pipeline_builders_test                     # the builders across a release of the renderer
  gfx_vout_prepass_test gfx_vsh_spec_test gfx_vsh_spec_draw_test  # the threads vout and vsh_spec
  guest_vsh_decode_test guest_vsh_interp_test guest_vsh_pool_test  # the vertex-program worker pool
  d3d_vertex_program_test                        # vertex-program draws run on the pool
  boot_test launch_test                          # boot and relaunch
  kavo_hello_title title_test kavo_relaunch_titles relaunch_title_test kavo_mini_title mini_title_test
  kavo_stop_title stop_title_test                # test titles through the real program
  kavo_game_titles kavo_game_replaced game_title_gen game_title_test  # the game-shaped titles
  kavo_sound_title sound_title_test sound_scenes_test kavo_d3d_title d3d_title_test
  kavo_input_title input_title_test              # the input title and its driver's schedule
  runtime_stop_test kernel_current_thread_test kernel_extra_thunks_test kernel_boot_order_test
  kernel_call_test kernel_files_test             # the CPU lock, handles and the log from many threads
  kernel_debug_service_test                      # the watch's resolving thread
  host_path_resolve_test guest_contract_test guest_report_test  # lookups, state and reports across threads
  crash_test                                     # thread dumps
  gpu_tests                                      # resources and pipelines made on several threads
  host_dialog_test overlay_test app_setup_test   # dialog answers from their own thread
)
[[ $# -gt 0 ]] && targets=("$@")
# Suites ThreadSanitizer cannot host are left out of `targets`, each listed here with its reason.
# None at present: the guest reservation is placed wherever the system puts it, which the
# sanitizer's memory map allows, and guest memory accesses are not instrumented (see
# src/guest/guest_memory.h).
#
# CriticalSections.EverySectionIsProtectedPastTheFirstMapSize holds about 2,000 critical sections
# at once on one thread; ThreadSanitizer's deadlock detector keeps at most 64 held locks per thread
# and stops the process past that, so that test runs on its own with the detector off.
many_locks=CriticalSections.EverySectionIsProtectedPastTheFirstMapSize

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_BENCH=OFF -DKVR_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
available=$(cmake --build build-tsan --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*\).*/\1/p')
present=()
for t in "${targets[@]}"; do
  if grep -qx "$t" <<<"$available"; then present+=("$t"); else echo "sanitize: no target $t in this tree"; fi
done
cmake --build build-tsan -j "$jobs" --target "${present[@]}"

# Each test runs in a process of its own in its program's folder, as ctest runs it; the output of
# each goes to build-tsan/tsan/PROGRAM/TEST.log.
# The driver-internal reports of the GPU tests are suppressed (see the file for why).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
rm -rf build-tsan/tsan
run_test() {  # folder, program, test, extra sanitizer options
  local out="$PWD/build-tsan/tsan/$2/${3//\//_}.log"
  if (cd "$1" && TSAN_OPTIONS="$TSAN_OPTIONS $4" "./$2" --gtest_filter="$3") >"$out" 2>&1; then
    echo "ok   $2 $3"
  else
    echo "FAIL $2 $3 (output in $out)"
  fi
}
export -f run_test
status=0
mkdir -p build-tsan/tsan
: >build-tsan/tsan/tasks
for t in "${present[@]}"; do
  [[ "$t" == *_test || "$t" == *_tests ]] || continue  # test programs, not the titles they start
  exe=$(find build-tsan/tests -type f -perm -u+x -name "$t" | head -n 1)
  if [[ -z "$exe" ]]; then
    echo "FAIL $t: not built"
    status=1
    continue
  fi
  folder=$(dirname "$exe")
  mkdir -p "build-tsan/tsan/$t"
  (cd "$folder" && "./$t" --gtest_list_tests) | awk '/^[^ ]/ {suite = $1; next} /^  / {print suite $1}' \
    >"build-tsan/tsan/$t/tests.txt"
  while read -r test; do
    [[ "$test" =~ $left_out ]] && continue
    options=""
    [[ "$test" == "$many_locks" ]] && options="detect_deadlocks=0"
    [[ "$test" =~ $own_faults ]] && options="$fault_options"
    printf '%s\0%s\0%s\0%s\0' "$folder" "$t" "$test" "$options" >>build-tsan/tsan/tasks
  done <"build-tsan/tsan/$t/tests.txt"
done
xargs -0 -n 4 -P "$jobs" bash -c 'run_test "$@"' _ <build-tsan/tsan/tasks | tee build-tsan/tsan/results.txt
failed=$(grep -c '^FAIL' build-tsan/tsan/results.txt || true)
passed=$(grep -c '^ok' build-tsan/tsan/results.txt || true)
if [[ $status -ne 0 || $failed -ne 0 ]]; then
  echo "sanitize: $failed of $((passed + failed)) tests failed under ThreadSanitizer"
  grep '^FAIL' build-tsan/tsan/results.txt | sed -n 's/.*(output in \(.*\))$/\1/p' | while read -r f; do
    grep -m 3 -A 14 "WARNING: ThreadSanitizer\|ThreadSanitizer: CHECK\|Failure$" "$f" || true
  done
  exit 1
fi
echo "sanitize: all $passed tests clean under ThreadSanitizer"
