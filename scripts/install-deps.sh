#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with;
# does nothing when they are all there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  libvips-dev libvips-tools libarchive-dev libcpp-httplib-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libraw-dev
  libnss-wrapper libuid-wrapper gcc-multilib g++-multilib
  clang libclang-rt-14-dev
  libarchive-tools unzip
)
if [[ "${QUARN_WITH_BROWSER:-1}" == 1 ]]; then
  packages+=(chromium)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
