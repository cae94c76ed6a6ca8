#!/usr/bin/env bash
# Installs what building for another of the platform's targets needs, for
# scripts/cross-test.sh and scripts/package.sh; does nothing when it is all
# there. The target's libraries come as Debian multiarch packages
# (dpkg --add-architecture).
#
#   scripts/cross-deps.sh ARCH [--tests]   ARCH: i386, armhf or arm64;
#                                          --tests: what the tests need too
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/install-missing.sh"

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

install_missing --arch "$arch" "${packages[@]}"
