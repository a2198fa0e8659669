#!/usr/bin/env bash
# Checks every `#include "LAYER/..."` under src/ and tools/ against the layer table that CMake states.
#
# A layer of src/ is a folder whose CMakeLists.txt calls kvr_layer(NAME kvr_X ... DEPS ...): its files
# may include its own headers and those of the layers named in its DEPS, and nothing else of src/.
# src/main.cpp belongs to the program, which links the app layer. A folder of tools/ may include the
# layers its targets link (target_link_libraries naming kvr_X), with what those layers link in turn.
# Exits 1 and lists each include that breaks the table; 0 when there is none.
#
#   scripts/check-layers.sh [ROOT]     (ROOT defaults to the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$root/src" ] || { echo "check-layers: no src/ folder in $root" >&2; exit 2; }

declare -A deps  # layer -> space-separated layers it may include besides itself
layers=()
for file in "$root"/src/*/CMakeLists.txt; do
  folder=$(basename "$(dirname "$file")")
  # The kvr_layer call, joined onto one line.
  call=$(tr '\n' ' ' <"$file" | grep -oE 'kvr_layer\([^)]*\)' | head -n 1 || true)
  [ -n "$call" ] || continue
  layers+=("$folder")
  allowed=""
  if [[ $call =~ DEPS([^\)]*) ]]; then
    for word in ${BASH_REMATCH[1]}; do
      case $word in kvr_*) allowed+=" ${word#kvr_}" ;; esac
    done
  fi
  deps[$folder]=$allowed
done

is_layer() {
  local l
  for l in "${layers[@]}"; do [ "$l" = "$1" ] && return 0; done
  return 1
}

# The layers one layer reaches through its DEPS, itself included.
closure() {
  local todo=("$@") seen=" " l d
  while [ ${#todo[@]} -gt 0 ]; do
    l=${todo[0]}
    todo=("${todo[@]:1}")
    case $seen in *" $l "*) continue ;; esac
    seen+="$l "
    for d in ${deps[$l]:-}; do todo+=("$d"); done
  done
  echo "$seen"
}

failures=0
# check FILE ALLOWED: ALLOWED is a space-padded list of layers.
check() {
  local file=$1 allowed=$2 line target
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%/*}
    is_layer "$target" || continue
    case $allowed in *" $target "*) continue ;; esac
    echo "${file#"$root"/}: includes \"$target/\", which its layer may not use (allowed:$allowed)"
    failures=$((failures + 1))
  done < <(grep -hE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+/' "$file" || true)
}

for layer in "${layers[@]}"; do
  allowed=" $layer ${deps[$layer]} "
  while IFS= read -r -d '' file; do
    check "$file" "$allowed"
  done < <(find "$root/src/$layer" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.c' \) -print0)
done
[ -f "$root/src/main.cpp" ] && check "$root/src/main.cpp" " $(closure app) "

if [ -d "$root/tools" ]; then
  for folder in "$root"/tools/*/; do
    [ -f "$folder/CMakeLists.txt" ] || continue
    linked=()
    # Libraries of this folder's own targets stand for what they link.
    text=$(tr '\n' ' ' <"$folder/CMakeLists.txt")
    while read -r word; do
      word=${word#kvr_}
      is_layer "$word" && linked+=("$word")
    done < <(grep -oE 'target_link_libraries\([^)]*\)' <<<"$text" | grep -oE 'kvr_[a-z0-9_]+' || true)
    allowed=" "
    [ ${#linked[@]} -gt 0 ] && allowed=" $(closure "${linked[@]}") "
    while IFS= read -r -d '' file; do
      check "$file" "$allowed"
    done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' -o -name '*.c' \) -print0)
  done
fi

if [ $failures -gt 0 ]; then
  echo "check-layers: $failures include(s) break the layer table (each layer's DEPS in its CMakeLists.txt)"
  exit 1
fi
echo "check-layers: every include keeps to the layer table"
