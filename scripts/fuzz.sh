#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs each for a bounded time (FUZZ_SECONDS, default 60). Not part of CI.
#   scripts/fuzz.sh [target...]     targets: fuzz_parse_xbe fuzz_xdvdfs_walk fuzz_translate_path
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
build=build/fuzz
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(fuzz_parse_xbe fuzz_xdvdfs_walk fuzz_translate_path)

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_FUZZ=ON \
  -DKVR_TESTS=OFF -DKVR_BENCH=OFF -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
source scripts/jobs.sh  # KVR_JOBS: parallel jobs, default all cores
cmake --build "$build" -j "$jobs" --target fuzz_seeds "${targets[@]}"

mkdir -p "$build/corpus/fuzz_parse_xbe" "$build/corpus/fuzz_xdvdfs_walk" "$build/corpus/fuzz_translate_path"
"$build/tools/fuzz/fuzz_seeds" "$build/corpus/fuzz_parse_xbe" "$build/corpus/fuzz_xdvdfs_walk"

# Guest paths: the first byte says whether a save slot is set, links come before the path.
seeds="$build/corpus/fuzz_translate_path"
printf '\001D:\\media\\movies\\intro.xmv' >"$seeds/disc"
printf '\001E=\\Device\\Harddisk0\\Partition1\nE:\\UDATA\\a' >"$seeds/link"
printf '\000\\Device\\Harddisk0\\Partition3\\tmp\\..\\x' >"$seeds/escape"
printf '\000\\Device\\Harddisk0\\Partition2' >"$seeds/image"

status=0
for t in "${targets[@]}"; do
  echo "== $t: ${seconds}s"
  log="$build/$t.log"
  extra=()
  [[ $t == fuzz_translate_path ]] && extra=(-dict=tools/fuzz/translate_path.dict)
  if ! "$build/tools/fuzz/$t" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
      -artifact_prefix="$build/$t-" "$build/corpus/$t" >"$log" 2>&1; then
    echo "$t: FAILED (see $log)"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY" "$log" || true
done
exit $status
