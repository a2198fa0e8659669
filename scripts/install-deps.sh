#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  # build
  cmake g++ make ccache pkg-config
  libsdl2-dev libvulkan-dev glslang-dev glslang-tools spirv-tools
  libzydis-dev libvkd3d-dev libx11-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests
  mesa-vulkan-drivers vulkan-validationlayers vulkan-tools xvfb xauth zenity
  nasm gcc-multilib g++-multilib
  # benchmarks
  qemu-user
  # fuzzing (scripts/fuzz.sh)
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
