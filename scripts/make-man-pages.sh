#!/usr/bin/env bash
# Writes the man pages of webapi-host and its commands into share/man/man1/
# from the built program (the same option table as --help), so that they
# never drift from it; ctest's ProgramTest fails while they differ.
#
#   scripts/make-man-pages.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
host=$build/webapi-host
[[ -x $host ]] || { echo "no $host: build it first" >&2; exit 2; }
mkdir -p share/man/man1
rm -f share/man/man1/webapi-host*.1
names=(webapi-host)
while read -r name _; do
  names+=("webapi-host-$name")
done < <("$host" --help | sed -n '/^commands:/,/^$/{/^  /p}')
for name in "${names[@]}"; do
  "$host" --man-page "$name" >"share/man/man1/$name.1"
done
echo "wrote ${#names[@]} pages into share/man/man1/"
