#!/usr/bin/env bash
# Installs what is missing, builds, and serves the sample share on
# http://127.0.0.1:5080 (the first line printed is the page's address).
# Extra arguments go to `webapi-host serve`, e.g. --root DIR or --listen.
set -euo pipefail
cd "$(dirname "$0")/.."

QUARN_WITH_BROWSER=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target webapi-host quarn_file_module
# As root, serve signs the machine's accounts in through PAM (unless --user
# is given): the service gets the system's usual stack when it has none.
if [[ $(id -u) == 0 && ! -e /etc/pam.d/webapi-host ]]; then
  install -m 644 packaging/pam/webapi-host /etc/pam.d/webapi-host
  echo "installed /etc/pam.d/webapi-host" >&2
fi
# As root, each kind of process runs under an account of its own.
if [[ $(id -u) == 0 ]]; then
  build/webapi-host accounts >/dev/null
fi
# Signing in needs an account with a password, which a fresh machine may
# not have: root also gets a token of its own, printed here, unless the
# arguments name the user or the token themselves.
extra=()
if [[ $(id -u) == 0 && " $* " != *" --user "* && " $* " != *" --token"* ]]; then
  listen=127.0.0.1:5080
  args=("$@")
  for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    [[ ${args[i]} == --listen ]] && listen=${args[i + 1]}
  done
  state=${XDG_RUNTIME_DIR:-/run}/webapi-host-sample
  mkdir -p -m 0700 "$state"
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$token" >"$state/token"
  chmod 0600 "$state/token"
  extra=(--token-file "$state/token")
  page="http://$listen/?token=$token"
  # Port 0 is any free one: the server's own first line names it.
  [[ $listen != *:0 ]] || page="the address below (with ?token=$token)"
  echo "sign in with an account of this machine, or open $page (root's own token)" >&2
fi
exec build/webapi-host serve "$@" "${extra[@]}"
