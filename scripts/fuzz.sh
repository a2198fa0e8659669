#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs each for a bounded time (FUZZ_SECONDS, default 60), up to FUZZ_PARALLEL at once
# (default 1), starting from the seeds fuzz_seeds writes and the inputs in tools/fuzz/regressions.
# Not part of CI: the tests run every target over those inputs instead. Prints each target's
# executions and findings.
#   scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
seconds="${FUZZ_SECONDS:-60}"
parallel="${FUZZ_PARALLEL:-1}"
build=build/fuzz
all=(
  fuzz_parse_xbe        # the XBE reader
  fuzz_xdvdfs_walk      # the disc image's directory tree
  fuzz_xdvdfs_image     # the disc image's volume probe and file extraction
  fuzz_translate_path   # the guest path mapper
  fuzz_settings         # kavorecomp.ini, read and written back
  fuzz_bindings         # the bindings lines of kavorecomp.ini
  fuzz_input_script     # KVR_INPUT_SCRIPT, the scripted presses
  fuzz_launch_data      # launch_data.bin
  fuzz_recomp_lists     # the recompiler's hook and probe lists
  fuzz_vsh_decode       # NV2A vertex programs
  fuzz_texture_decode   # texture formats and sizes
  fuzz_mixer_blocks     # the mixer's PCM and ADPCM readers
  fuzz_aix              # AIX movie soundtracks and their ADX streams
  fuzz_guest_printf     # the kernel run-time library's formatted print
  fuzz_pe_resources     # Lossless.dll's PE resource tree
  fuzz_shader_cache     # the translated-shader cache file
  fuzz_pushbuffer_scan  # the push-buffer scanner and the NV2A executor
  fuzz_movie_header     # a movie file's MPEG sequence header
  fuzz_gfx_caches       # pipelines.bin and the specialised shaders' files
)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_FUZZ=ON \
  -DKVR_TESTS=OFF -DKVR_BENCH=OFF -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_seeds "${targets[@]}"
"$build/tools/fuzz/fuzz_seeds" "$build/seeds"

run_one() {
  local t=$1 log="$build/$t.log" extra=()
  mkdir -p "$build/corpus/$t"
  [[ -f tools/fuzz/$t.dict ]] && extra=(-dict="tools/fuzz/$t.dict")
  if "$build/tools/fuzz/$t" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
      -timeout=20 -artifact_prefix="$build/$t-" "$build/corpus/$t" "$build/seeds/$t" \
      $([[ -d tools/fuzz/regressions/$t ]] && echo "tools/fuzz/regressions/$t") >"$log" 2>&1; then
    echo "$t: $(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$') executions, no findings"
  else
    echo "$t: FAILED, a finding (see $log and $build/$t-*)"
    grep -E "^==[0-9]+==ERROR|SUMMARY|runtime error" "$log" | head -5 || true
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
