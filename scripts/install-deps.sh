#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with;
# does nothing when they are all there already.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/install-missing.sh"

# libomp-14-dev: libvips' link flags ask for -fopenmp (from ImageMagick's),
# which clang (the fuzz build) links as its own OpenMP runtime. man-db and
# groff-base: the test that renders the man pages.
packages=(
  cmake ninja-build g++ pkg-config git
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  libvips-dev libvips-tools libarchive-dev libcpp-httplib-dev libseccomp-dev
  libmicrohttpd-dev zlib1g-dev libgnutls28-dev libsystemd-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libraw-dev
  libnss-wrapper libuid-wrapper gcc-multilib g++-multilib
  clang libclang-rt-14-dev libomp-14-dev
  libarchive-tools unzip python3 curl wget
  libsqlite3-dev zlib1g-dev libssl-dev nettle-dev libicu-dev
  libpoppler-cpp-dev libxml2-dev libgmime-3.0-dev libuchardet-dev
  libpam0g-dev libpam-wrapper
  man-db groff-base
)
if [[ "${QUARN_WITH_BROWSER:-1}" == 1 ]]; then
  # The page's browser tests: Chromium, driven from Node (tests/page/).
  packages+=(chromium nodejs)
  # Debian's npm; a nodejs from elsewhere brings its own.
  command -v npm >/dev/null || packages+=(npm)
fi

install_missing "${packages[@]}"
