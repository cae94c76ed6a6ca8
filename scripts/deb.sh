#!/usr/bin/env bash
# Builds the Debian package of the host, webapi-host_VERSION_ARCH.deb, from
# the tree's tracked files as they are now (debian/, with dpkg-buildpackage
# and debhelper), into dist/deb/, and checks it:
#   - every Build-Depends is one that scripts/install-deps.sh installs;
#   - hardening-check passes on each program (PIE, RELRO with BIND_NOW,
#     fortify, the stack protector: dpkg-buildflags' hardening=+all);
#   - lintian says no error and no warning that is not overridden.
#
#   scripts/deb.sh [--check-reproducible]
#     --check-reproducible: build once more in a folder of another name and
#       depth, and fail unless the two packages are the same bytes
#   QUARN_DEB_OUT=DIR   where the package goes (default: dist/deb)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/install-missing.sh

check_reproducible=0
case ${1:-} in
  --check-reproducible) check_reproducible=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--check-reproducible]" >&2
    exit 2
    ;;
esac
out=${QUARN_DEB_OUT:-dist/deb}

# The build's tools; the libraries come from install-deps.sh, which must
# hold every Build-Depends (the test below).
QUARN_WITH_BROWSER=0 scripts/install-deps.sh
install_missing debhelper dpkg-dev fakeroot lintian devscripts

# Build-Depends, without debhelper's own and their version bounds.
build_depends=$(sed -n '/^Build-Depends:/,/^$/p' debian/control |
  sed 's/^Build-Depends://' | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' |
  grep -v -e '^$' -e '^debhelper-compat$' -e '^dh-sequence-')
missing=()
for package in $build_depends; do
  grep -qE "(^|[[:space:]])$package([[:space:]]|$)" scripts/install-deps.sh ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "deb: Build-Depends that scripts/install-deps.sh does not install: ${missing[*]}" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
deb=webapi-host_${version}_$arch.deb
commit=$(git rev-parse --short=12 HEAD)
# The tracked files as they are, changes not yet committed included.
tree=$(git stash create)
[[ -z $tree ]] || commit+=-modified
tree=${tree:-$(git rev-parse HEAD)}

scratch=$(mktemp -d /tmp/quarn-deb.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Builds the package from $tree in folder $1; it lands in $1/...
build_in() {
  local place=$1/webapi-host-$version
  mkdir -p "$place"
  git archive "$tree" | tar -x -C "$place"
  (
    cd "$place"
    QUARN_BUILD_COMMIT=$commit DEB_BUILD_OPTIONS="parallel=${QUARN_JOBS:-4}" \
      dpkg-buildpackage -b -us -uc >"$1/build.log" 2>&1
  ) || {
    tail -n 25 "$1/build.log" >&2
    echo "deb: dpkg-buildpackage failed; its log: $1/build.log (kept)" >&2
    trap - EXIT
    exit 1
  }
}

build_in "$scratch/a"
mkdir -p "$out"
rm -f "$out"/webapi-host_*.deb
cp "$scratch/a/$deb" "$out/"
echo "deb: $out/$deb"

# Each program of the package, hardened. Control-flow protection is not
# among Debian 12's flags (dpkg-buildflags adds it from Debian 13 on).
unpacked=$scratch/unpacked
dpkg-deb -x "$out/$deb" "$unpacked"
for program in "$unpacked"/usr/lib/webapi-host/*; do
  [[ -f $program && ! -L $program ]] || continue
  file -b "$program" | grep -q 'ELF.*executable' || continue
  hardening-check --quiet --nocfprotection "$program" || {
    hardening-check --nocfprotection "$program" >&2
    exit 1
  }
done
echo "deb: hardening-check passes on each program"

# No error, and each warning fixed or overridden (debian/*.lintian-overrides).
if ! lintian --fail-on error,warning \
  "$out/$deb" >"$scratch/lintian.txt" 2>&1; then
  cat "$scratch/lintian.txt" >&2
  echo "deb: lintian" >&2
  exit 1
fi
sed 's/^/lintian: /' "$scratch/lintian.txt"
echo "deb: lintian has no error and no warning"

if ((check_reproducible)); then
  # Another name and depth, so a folder that leaked in shows.
  build_in "$scratch/another-folder/deeper"
  first=$(sha256sum <"$scratch/a/$deb" | cut -d' ' -f1)
  second=$(sha256sum <"$scratch/another-folder/deeper/$deb" | cut -d' ' -f1)
  if [[ $first != "$second" ]]; then
    mkdir -p "$out/unreproducible"
    cp "$scratch/a/$deb" "$out/unreproducible/first-$deb"
    cp "$scratch/another-folder/deeper/$deb" "$out/unreproducible/second-$deb"
    echo "deb: not reproducible: two builds of one tree differ (both in $out/unreproducible)" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope "$scratch/a/$deb" "$scratch/another-folder/deeper/$deb" |
        head -n 60 >&2 || true
    fi
    exit 1
  fi
  echo "deb: reproducible: two builds in different folders are the same bytes (sha256 $first)"
fi
