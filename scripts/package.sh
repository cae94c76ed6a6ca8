#!/usr/bin/env bash
# Builds the module for one of the platform's targets and lays out what a
# package ships, with a report of what it needs from the system:
#
#   dist/ARCH/target/lib/QELD.Quarn.File.so   (the folder its RUNPATH names)
#   dist/ARCH/abi.txt                         ELF class and machine, NEEDED,
#                                             RUNPATH, exports, the floor and
#                                             the highest of the GLIBC_,
#                                             GLIBCXX_, CXXABI_ and GCC_
#                                             versions, each versioned symbol
#                                             needed
#
# Fails when the module needs a version over its target's floor
# (scripts/abi-floor.sh), naming the symbol and the version.
#
#   scripts/package.sh [--check-reproducible] [ARCH]
#     ARCH: amd64 (this machine's, the default), i386, armhf or arm64
#     --check-reproducible: also build the committed HEAD twice, in two
#       folders of different names, and fail unless the two modules are the
#       same bytes (and so have the same build-id)
#   QUARN_JOBS=N   build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

check_reproducible=0
if [[ ${1:-} == --check-reproducible ]]; then
  check_reproducible=1
  shift
fi
native=$(dpkg --print-architecture)
arch=${1:-$native}
case "$arch" in
  "$native") toolchain=() ;;
  i386 | armhf | arm64)
    scripts/cross-deps.sh "$arch"
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake")
    ;;
  *)
    echo "usage: $0 [--check-reproducible] [$native|i386|armhf|arm64]" >&2
    exit 2
    ;;
esac
[[ $arch != "$native" ]] || QUARN_WITH_BROWSER=0 scripts/install-deps.sh
jobs=${QUARN_JOBS:-$(nproc)}
module=lib/QELD.Quarn.File.so

# Configures and builds only the module (and the platform libraries it
# links against) from source folder $1 in build folder $2, of build type $3.
build_module() {
  cmake -S "$1" -B "$2" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE="$3" \
    -DQUARN_WERROR=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF \
    -DQUARN_BUILD_HOST=OFF >/dev/null
  cmake --build "$2" -j "$jobs" --target quarn_file_module >/dev/null
}

build=build-pkg-$arch
dist=dist/$arch
build_module "$root" "$build" Release
rm -rf "$dist"
cmake --install "$build" --prefix "$dist/target" --component module >/dev/null
file=$dist/target/$module
cmake -DMODULE="$file" -P tests/module/check_module_file.cmake

header=$(readelf --file-header "$file")
dynamic=$(readelf --dynamic "$file")
# What it needs of the C and C++ libraries, against the target's floors.
over_floor=$dist/over-floor.txt
floor_status=0
needs=$(scripts/abi-floor.sh "$file" 2>"$over_floor") || floor_status=$?
{
  echo "file: target/$module"
  echo "class: $(sed -n 's/^ *Class: *//p' <<<"$header")"
  echo "machine: $(sed -n 's/^ *Machine: *//p' <<<"$header")"
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/needed: \1/p' <<<"$dynamic"
  sed -n 's/.*(RUNPATH).*\[\(.*\)\]/runpath: \1/p' <<<"$dynamic"
  readelf --dyn-syms --wide "$file" |
    awk '$5 ~ /GLOBAL|WEAK|UNIQUE/ && $7 != "UND" {sub(/@.*/, "", $8); print "export: " $8}' |
    sort
  echo "$needs"
  echo "build-id: $(readelf --notes "$file" | sed -n 's/^ *Build ID: *//p')"
  echo "sha256: $(sha256sum "$file" | cut -d' ' -f1)"
} >"$dist/abi.txt"
cat "$dist/abi.txt"
cat "$over_floor" >&2
rm -f "$over_floor"
[[ $floor_status == 0 ]] || exit 1

if [[ $check_reproducible == 1 ]]; then
  scratch=$(mktemp -d /tmp/quarn-repro.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  # Different depths and names, so any folder that leaked into the binary
  # shows as a difference.
  places=("$scratch/a/src" "$scratch/another-folder/deeper/quarn")
  sums=()
  for place in "${places[@]}"; do
    mkdir -p "$place"
    git archive HEAD | tar -x -C "$place"
    # With debug information, which names files and folders: the stricter
    # case.
    build_module "$place" "$place/build" RelWithDebInfo
    sums+=("$(sha256sum <"$place/build/QELD.Quarn.File.so" | cut -d' ' -f1)")
  done
  if [[ ${sums[0]} != "${sums[1]}" ]]; then
    echo "not reproducible: HEAD built in two folders gives different modules" >&2
    cmp -l "${places[0]}/build/QELD.Quarn.File.so" \
      "${places[1]}/build/QELD.Quarn.File.so" | head >&2 || true
    exit 1
  fi
  build_id=$(readelf --notes "${places[0]}/build/QELD.Quarn.File.so" |
    sed -n 's/^ *Build ID: *//p')
  echo "reproducible: two builds of HEAD in different folders are the same bytes (sha256 ${sums[0]}, build-id $build_id)"
fi
