#!/usr/bin/env bash
# The layer check: passes on the tree, and names each include a small made-up tree breaks.
set -euo pipefail
script=$1
repo=$2
"$script" "$repo" >/dev/null || { echo "FAIL: the tree breaks its own layer table"; "$script" "$repo"; exit 1; }

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/low" "$tree/src/mid" "$tree/src/top" "$tree/tools/tool"
printf 'kvr_layer(NAME kvr_low DEPS SDL2::SDL2)\n' >"$tree/src/low/CMakeLists.txt"
printf 'kvr_layer(NAME kvr_mid\n  DEPS kvr_low)\n' >"$tree/src/mid/CMakeLists.txt"
printf 'kvr_layer(NAME kvr_top DEPS kvr_mid kvr_low)\n' >"$tree/src/top/CMakeLists.txt"
printf 'add_executable(tool tool.cpp)\ntarget_link_libraries(tool PRIVATE kvr_mid)\n' >"$tree/tools/tool/CMakeLists.txt"
printf '#include "low/low.h"\n#include "mid_local.h"\n#include <top/system.h>\n' >"$tree/src/mid/ok.cpp"
printf '#include "top/top.h"\n' >"$tree/src/low/wrong.cpp"
printf '#include "low/low.h"\n#include "top/top.h"\n' >"$tree/tools/tool/tool.cpp"

set +e
out=$("$script" "$tree")
status=$?
set -e
expect() {
  grep -qF "$1" <<<"$out" || { echo "FAIL: expected \"$1\" in:"; echo "$out"; exit 1; }
}
[ $status -eq 1 ] || { echo "FAIL: exit status $status, expected 1"; echo "$out"; exit 1; }
expect 'src/low/wrong.cpp: includes "top/"'
expect 'tools/tool/tool.cpp: includes "top/"'
expect '2 include(s) break the layer table'
if grep -qF 'ok.cpp' <<<"$out" || grep -qF 'tool.cpp: includes "low/"' <<<"$out"; then
  echo "FAIL: an allowed include was reported:"; echo "$out"; exit 1
fi
echo "check-layers test passed"
