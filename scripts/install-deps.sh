#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with;
# does nothing when they are all there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  libvips-dev libvips-tools libarchive-dev libcpp-httplib-dev libseccomp-dev
  libmicrohttpd-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libraw-dev
  libnss-wrapper libuid-wrapper gcc-multilib g++-multilib
  clang libclang-rt-14-dev
  libarchive-tools unzip python3
  libsqlite3-dev zlib1g-dev libssl-dev
)
if [[ "${QUARN_WITH_BROWSER:-1}" == 1 ]]; then
  packages+=(chromium)
fi

# A name without ":ARCH" means this machine's architecture (or "all"): with
# foreign architectures added, dpkg-query lists every installed one.
native=$(dpkg --print-architecture)
installed() {
  local pattern="^($native|all) install ok installed$"
  [[ $1 != *:* ]] || pattern="install ok installed$"
  dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
    grep -qE "$pattern"
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
