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
  mesa-vulkan-drivers vulkan-validationlayers vulkan-tools xvfb xauth zenity xfonts-base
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

# Another install (or the system's automatic updates) may hold the package manager's lock: wait
# for it, up to KVR_APT_WAIT seconds (default 600), instead of failing at once.
wait_limit="${KVR_APT_WAIT:-600}"
deadline=$((SECONDS + wait_limit))
apt_run() {
  local err said=0
  err=$(mktemp)
  while true; do
    if $sudo apt-get "$@" 2>"$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 0
    fi
    if ! grep -qiE "could not get lock|unable to acquire|is another process using it" "$err" || ((SECONDS >= deadline)); then
      cat "$err" >&2
      grep -qiE "could not get lock|unable to acquire" "$err" &&
        echo "install-deps: the package manager stayed busy for ${wait_limit}s; try again when the other install has ended" >&2
      rm -f "$err"
      return 1
    fi
    if ((said == 0)); then
      echo "install-deps: another package install is running; waiting for it (up to ${wait_limit}s)..." >&2
      said=1
    fi
    sleep 5
  done
}
apt_run update -qq
apt_run install -y -qq --no-install-recommends "${missing[@]}"
