#!/usr/bin/env bash
# Installs what building for another of the platform's targets needs, for
# scripts/cross-test.sh and scripts/package.sh; does nothing when it is all
# there. The target's libraries come as Debian multiarch packages
# (dpkg --add-architecture).
#
#   scripts/cross-deps.sh ARCH [--tests]   ARCH: i386, armhf or arm64;
#                                          --tests: what the tests need too
set -euo pipefail

arch=${1:-}
case "$arch" in
  i386) packages=(gcc-multilib g++-multilib) ;;
  armhf) packages=(clang binutils-arm-linux-gnueabihf) ;;
  arm64) packages=(clang binutils-aarch64-linux-gnu) ;;
  *)
    echo "usage: $0 i386|armhf|arm64 [--tests]" >&2
    exit 2
    ;;
esac
packages+=(cmake ninja-build pkg-config "libjsoncpp-dev:$arch")
# The multilib compiler brings its own C and C++ libraries for i386.
if [[ $arch != i386 ]]; then
  packages+=("libc6-dev:$arch" "libstdc++-12-dev:$arch" "libgcc-12-dev:$arch")
fi
if [[ ${2:-} == --tests ]]; then
  packages+=("libgtest-dev:$arch" "libgmock-dev:$arch" "libnss-wrapper:$arch")
  [[ $arch == i386 ]] || packages+=(qemu-user-static)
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
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  "${sudo[@]}" dpkg --add-architecture "$arch"
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
  -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
