#!/usr/bin/env bash
# The host layer's platform folder follows the system the build targets: the folder of this
# system is found, and a system without one stops the configuration with a clear error.
set -euo pipefail
cmake=$1
repo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# configure SYSTEM: runs src/host's CMakeLists for SYSTEM in a project that only records the layer.
configure() {
  mkdir -p "$work/$1"
  cat >"$work/$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host_platform_check NONE)
function(find_package)
endfunction()
function(kvr_layer)
  cmake_parse_arguments(L "" "NAME" "SUBDIRS;DEPS" \${ARGN})
  message(STATUS "host platform folders: \${L_SUBDIRS}")
endfunction()
set(CMAKE_SYSTEM_NAME $1)
add_subdirectory("$repo/src/host" host)
CMAKE
  "$cmake" -S "$work/$1" -B "$work/$1/build" 2>&1
}

set +e
out=$(configure Linux)
status=$?
set -e
[ $status -eq 0 ] || { echo "FAIL: Linux does not configure:"; echo "$out"; exit 1; }
grep -qF 'host platform folders: linux' <<<"$out" || { echo "FAIL: Linux does not take src/host/linux:"; echo "$out"; exit 1; }

set +e
out=$(configure Plan9)
status=$?
set -e
[ $status -ne 0 ] || { echo "FAIL: a system without a folder configured:"; echo "$out"; exit 1; }
grep -qF 'The host layer has no implementation for Plan9' <<<"$out" ||
  { echo "FAIL: no clear error for a system without a folder:"; echo "$out"; exit 1; }
grep -qF 'src/host/plan9/' <<<"$out" || { echo "FAIL: the error does not name the folder:"; echo "$out"; exit 1; }
echo "ok"
