#!/usr/bin/env bash
# Installs what is missing, fuzzes every input for a bounded time, builds
# from scratch with warnings as errors and runs every test; then again under
# AddressSanitizer and UBSan; then for the platform's other targets, and a
# reproducibility check. QUARN_FUZZ_SECONDS (per target, default 60; 0
# skips fuzzing) bounds the fuzzing; QUARN_CROSS_ARCHS (default "i386 armhf
# arm64"; empty skips them) names the targets.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's start, with the time spent so far, for the log.
step() { echo "== test.sh: $* (at $SECONDS s)" >&2; }

step "installing what is missing"
scripts/install-deps.sh
# The browser library of the page's tests, as the lockfile pins it (from the
# npm registry; no browser is downloaded: the tests drive Debian's Chromium).
if [[ "${QUARN_WITH_BROWSER:-1}" == 1 ]]; then
  npm ci --prefix tests/page --ignore-scripts --no-audit --no-fund
fi

fuzz_seconds=${QUARN_FUZZ_SECONDS:-60}
if [[ "$fuzz_seconds" != 0 ]]; then
  step "fuzzing, $fuzz_seconds s per target"
  fuzz/run-fuzzers.sh "$fuzz_seconds"
fi

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  step "$dir: build and ctest"
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DQUARN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # As root the tests start the server's processes under their own
  # accounts, as serve does; they are made once for the machine.
  if [[ $(id -u) == 0 && -x $dir/webapi-host ]]; then
    "$dir/webapi-host" accounts >/dev/null
  fi
  # Every test is run at once with as many others as there are cores; the
  # few that bound a decode's or a request's wall-clock time can miss it
  # on a machine that busy, so a failed test is run up to twice more
  # before the suite counts it (every failed try's output stays in the
  # log). One front test still fails now and then when the HTTP library
  # reads past the front's peek of a header: see docs/building.md.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 \
    --repeat until-pass:3
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Benchmarks are measured in the plain build only.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/testing/lsan.supp \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON \
  -DQUARN_BUILD_BENCH=OFF

# The platform's other targets: the module, the platform stand-in and their
# tests, natively (i386) or under qemu-user, and each target's package (its
# module within the target's symbol-version floor); then this machine's
# package, and two builds of HEAD must be the same bytes.
for arch in ${QUARN_CROSS_ARCHS-i386 armhf arm64}; do
  step "$arch: build, ctest and package"
  rm -rf "build-$arch"
  QUARN_JOBS=$jobs scripts/cross-test.sh "$arch"
  QUARN_JOBS=$jobs scripts/package.sh "$arch"
done
step "this machine's package, built twice"
QUARN_JOBS=$jobs scripts/package.sh --check-reproducible
step "done"
