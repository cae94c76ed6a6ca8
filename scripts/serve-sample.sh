#!/usr/bin/env bash
# Installs what is missing, builds, and serves the sample share on
# http://127.0.0.1:5080 (the first line printed is the page's address).
# Extra arguments go to `webapi-host serve`, e.g. --root DIR or --listen.
set -euo pipefail
cd "$(dirname "$0")/.."

QUARN_WITH_BROWSER=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target webapi-host quarn_file_module
exec build/webapi-host serve "$@"
