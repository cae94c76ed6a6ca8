#!/usr/bin/env bash
# Builds the module, the platform stand-in and their tests for another of
# the platform's targets and runs them: natively for i386, under qemu-user
# for armhf and arm64. Installs what is missing first (scripts/cross-deps.sh).
#
#   scripts/cross-test.sh ARCH        ARCH: i386, armhf or arm64
#   QUARN_JOBS=N                      build and test jobs (default: nproc)
#
# Builds in build-ARCH/ with cmake/toolchain-ARCH.cmake; the host program,
# the file manager and their tests stay native-only. The uid_wrapper runs of
# the identity tests are left out: Debian's uid_wrapper cannot be installed
# for a second architecture beside this machine's. The nss_wrapper runs (as
# root, real identity switches) do run.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  i386 | armhf | arm64) ;;
  *)
    echo "usage: $0 i386|armhf|arm64" >&2
    exit 2
    ;;
esac
jobs=${QUARN_JOBS:-$(nproc)}

scripts/cross-deps.sh "$arch" --tests

build=build-$arch
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON \
  -DQUARN_BUILD_HOST=OFF -DQUARN_BUILD_BENCH=OFF \
  -DQUARN_TEST_ONLY="platform;module" >/dev/null
cmake --build "$build" -j "$jobs"
echo "== $arch: ctest" >&2
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
