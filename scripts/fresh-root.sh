#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 12 root, as a new machine
# would: makes a minimal root with debootstrap from the mirror this
# machine's apt sources name, copies in this machine's trust and package
# client settings (apt's sources and configuration, the local CA
# certificates, npm's and pip's configuration files), installs git, clones
# the commit under test into a folder only root may enter (/root/quarn) and
# runs scripts/test.sh there; then starts scripts/serve-sample.sh in the
# same root and checks that the page, a download and a search answer within
# a minute of its start. Everything it mounted is unmounted, whatever ends
# the run. Needs root.
#
#   scripts/fresh-root.sh [COMMIT]    the commit to test (default: HEAD)
#
#   QUARN_FRESH_CACHE=DIR   downloaded packages, kept between runs (default
#                           /var/cache/quarn-fresh-root); the root itself is
#                           made anew in a scratch folder each time
#   QUARN_FRESH_TMP=DIR     where the scratch folder is made (default /var/tmp)
#   QUARN_FRESH_KEEP=1      leave the root in place afterwards (unmounted)
#
# CI, QUARN_FUZZ_SECONDS, QUARN_CROSS_ARCHS and QUARN_WITH_BROWSER are
# passed on to the inner test.sh; nothing else of this environment is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/install-missing.sh
source scripts/lib/fresh-root.sh

if [[ $(id -u) != 0 ]]; then
  echo "fresh-root: needs root (debootstrap, mounts, chroot)" >&2
  exit 2
fi
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")

# Every mount below is made in a mount namespace of this run's own, so that
# none outlives it even when the run is killed; the trap unmounts them on
# every ordinary end as well.
if [[ ${QUARN_FRESH_IN_NAMESPACE:-} != 1 ]]; then
  QUARN_FRESH_IN_NAMESPACE=1 exec unshare --mount --propagation private \
    -- "$PWD/scripts/fresh-root.sh" "$commit"
fi

say() { echo "== fresh-root: $*" >&2; }

install_missing debootstrap

lock_cache

# A run holds its folder's lock while it lives. A folder whose lock is free
# is what a killed run left: its mounts went with its namespace.
tmp=${QUARN_FRESH_TMP:-/var/tmp}
for stale in "$tmp"/quarn-fresh-root.??????; do
  [[ -f $stale/lock ]] || continue
  if flock -n "$stale/lock" true; then
    echo "fresh-root: removing $stale, left by a run that was killed" >&2
    rm -rf --one-file-system "$stale"
  fi
done
work=$(mktemp -d "$tmp/quarn-fresh-root.XXXXXX")
exec 8>"$work/lock"
flock 8
root=$work/root
serve_pid=

# The closing lines of every suite the inner run got to, once more at the
# very end, and their sum.
print_results() {
  [[ -s $work/test.log ]] || return 0
  local suite='^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+'
  echo "== fresh-root: how each suite closed (fuzzing, then ctest: build," \
    "build-asan, then each target's)"
  grep -aE "^fuzz: [0-9]+ passed|$suite" "$work/test.log"
  awk -v suite="$suite" '$0 ~ suite {failed += $4; all += $9}
    END {if (all) printf "tests: %d passed, %d failed\n", all - failed, failed}' \
    "$work/test.log"
}

cleanup() {
  local status=$?
  set +e
  if [[ -n $serve_pid ]]; then
    kill -TERM -- "-$serve_pid" 2>/dev/null
  fi
  end_processes_inside
  unmount_all
  print_results
  if mounted_beneath_root; then
    echo "fresh-root: something is still mounted beneath $root; left in place" >&2
  elif [[ ${QUARN_FRESH_KEEP:-0} == 1 ]]; then
    echo "fresh-root: the root is kept in $root" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

make_root

mount_root

set_inner_env CI QUARN_FUZZ_SECONDS QUARN_CROSS_ARCHS QUARN_WITH_BROWSER

say "installing git"
inside apt-get update -qq -o Acquire::Retries=3
inside apt-get install -y -qq -o Acquire::Retries=3 git ca-certificates >/dev/null
inside update-ca-certificates >/dev/null

say "cloning $commit into /root/quarn"
git init --quiet --bare "$root/var/tmp/source.git"
git push --quiet "$root/var/tmp/source.git" "$commit:refs/heads/main"
inside git clone --quiet --branch main /var/tmp/source.git /root/quarn
rm -rf "$root/var/tmp/source.git"

say "scripts/test.sh"
start=$(date +%s)
if ! inside bash -c 'cd /root/quarn && exec scripts/test.sh' </dev/null 2>&1 |
  tee "$work/test.log"; then
  # What tells why, kept outside the root, which goes.
  kept=$(mktemp -d "${QUARN_FRESH_TMP:-/var/tmp}/quarn-fresh-root-failed.XXXXXX")
  (
    cd "$root/root/quarn"
    cp -r --parents build-fuzz/fuzz-results build*/Testing/Temporary \
      "$kept/" 2>/dev/null
  ) || true
  echo "fresh-root: scripts/test.sh failed on the fresh root;" \
    "its fuzzing results and test logs are kept in $kept" >&2
  exit 1
fi
say "scripts/test.sh passed in $(($(date +%s) - start)) s"

# The sample serve, as a new user starts it: its page, a download and a
# search must answer within a minute of its start.
say "scripts/serve-sample.sh"
log=$root/var/tmp/serve-sample.log
setsid chroot "$root" "${inner_env[@]}" bash -c \
  'cd /root/quarn && exec scripts/serve-sample.sh --listen 127.0.0.1:0' \
  </dev/null >"$log" 2>&1 8>&- 9>&- &
serve_pid=$!
start=$(date +%s)
# Any free port, so that nothing else on the machine is in the way: the
# server's first line is its page's address; serve-sample.sh names root's
# token.
base= token=
page=0 download=0 search=0
while (($(date +%s) - start < 60)); do
  if ! kill -0 "$serve_pid" 2>/dev/null; then
    break
  fi
  [[ -n $base ]] || base=$(grep -m 1 -o '^http://[^/ ]*' "$log" || true)
  [[ -n $token ]] ||
    token=$(grep -m 1 -o 'token=[0-9a-f]*' "$log" | cut -d= -f2 || true)
  if [[ -n $base && -n $token ]]; then
    ((page)) || ! inside curl -fsS -m 5 -o /dev/null "$base/?token=$token" ||
      page=1
    ((download)) || ! inside curl -fsS -m 5 -o /var/tmp/download.jpg \
      "$base/webapi?token=$token&api=QELD.Quarn.File&version=1&method=get&path=%5B%22%2Fphotos%2Fharbour.jpg%22%5D" ||
      download=1
    ((search)) || ! inside curl -fsS -m 5 "$base/search?token=$token&q=harbour" \
      2>/dev/null | grep -q '"path": *"/photos/harbour.jpg"' || search=1
  fi
  ((page && download && search)) && break
  sleep 1
done
elapsed=$(($(date +%s) - start))
kill -TERM -- "-$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
serve_pid=
if ! ((page && download && search)); then
  echo "fresh-root: the sample serve did not answer within 60 s" \
    "(page $page, download $download, search $search); its output:" >&2
  cat "$log" >&2
  exit 1
fi
say "the sample serve's page, a download and a search answered within ${elapsed} s"
