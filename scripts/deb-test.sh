#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 root (made as
# scripts/fresh-root.sh makes it) and checks what a server's package must
# do there, each step a line:
#   - apt installs it from the file, pulling only Debian's packages, none
#     of them a -dev one; the accounts exist; webapi-host --version answers;
#   - the packaged serve with the shipped configuration answers the page, a
#     download, a thumbnail and a search to an account of that root
#     signing in through PAM (in a network namespace of its own: port
#     5080 of the shipped configuration, whatever else runs here);
#   - an upgrade from the previous build keeps the configuration (an edit
#     to it), the state (the index, the cache) and the accounts, and serves
#     again;
#   - apt remove keeps the configuration; apt purge leaves nothing of the
#     package but the system accounts.
#   - booted with systemd-nspawn --boot (its own network): the socket
#     listens, starts the stopped service at its first connection, the
#     service is an active Type=notify one, reload keeps it, and stop
#     leaves none of its processes; each of them started under the unit.
# Needs root.
#
#   scripts/deb-test.sh [PACKAGE.deb]   (default: build it with scripts/deb.sh)
#
#   QUARN_FRESH_CACHE, QUARN_FRESH_TMP, QUARN_FRESH_KEEP as for
#   scripts/fresh-root.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/install-missing.sh
source scripts/lib/fresh-root.sh

if [[ $(id -u) != 0 ]]; then
  echo "deb-test: needs root (debootstrap, mounts, chroot)" >&2
  exit 2
fi
if [[ ${QUARN_FRESH_IN_NAMESPACE:-} != 1 ]]; then
  deb=${1:-}
  if [[ -z $deb ]]; then
    scripts/deb.sh
    deb=$(ls dist/deb/webapi-host_*.deb)
  fi
  QUARN_FRESH_IN_NAMESPACE=1 exec unshare --mount --propagation private \
    -- "$PWD/scripts/deb-test.sh" "$(realpath "$deb")"
fi
deb=$1

say() { echo "== deb-test: $*" >&2; }
passed=0
# A check that held.
held() {
  passed=$((passed + 1))
  say "$*"
}
fail() {
  echo "deb-test: $*" >&2
  exit 1
}

install_missing debootstrap dpkg-dev systemd-container
lock_cache
work=$(mktemp -d "${QUARN_FRESH_TMP:-/var/tmp}/quarn-deb-test.XXXXXX")
root=$work/root

nspawn=
cleanup() {
  local status=$?
  set +e
  if [[ -n $nspawn ]]; then
    kill -TERM "$nspawn" 2>/dev/null
    timeout 30 tail --pid="$nspawn" -f /dev/null
    kill -KILL "$nspawn" 2>/dev/null
  fi
  end_processes_inside
  unmount_all
  if mounted_beneath_root; then
    echo "deb-test: something is still mounted beneath $root; left in place" >&2
  elif [[ ${QUARN_FRESH_KEEP:-0} == 1 || $status != 0 ]]; then
    echo "deb-test: the root is kept in $root" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The previous build: the same package under a lower version, so that the
# upgrade runs every maintainer script's upgrade path.
version=$(dpkg-deb -f "$deb" Version)
mkdir "$work/previous"
dpkg-deb -R "$deb" "$work/previous/tree"
sed -i "s/^Version: .*/Version: $version~previous/" \
  "$work/previous/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/previous/tree" \
  "$work/previous/webapi-host_$version~previous.deb" >/dev/null

make_root
mount_root
set_inner_env  # none of this machine's variables
mkdir -p "$root/var/tmp/deb"
cp "$deb" "$work/previous/"*.deb "$root/var/tmp/deb/"
cp share/sample/photos/harbour.jpg "$work/harbour.jpg"

inside apt-get update -qq -o Acquire::Retries=3
apt_install() {
  inside apt-get install -y -qq -o Acquire::Retries=3 \
    -o Dpkg::Options::=--force-confold "$@" >"$work/apt.log" 2>&1 || {
    tail -n 30 "$work/apt.log" >&2
    fail "apt-get install $* failed"
  }
}
installed() { inside dpkg-query -W -f='${Package}\n' | sort; }

# What the check as an account of the root needs: curl, and a folder to
# serve, with a picture the search finds by its name.
apt_install curl ca-certificates
inside useradd --create-home --shell /bin/bash alice
echo 'alice:harbour-lights-7' | inside chpasswd
mkdir -p "$root/srv/photos"
cp "$work/harbour.jpg" "$root/srv/photos/harbour.jpg"
chmod -R a+rX "$root/srv"

# The check, run inside the root in a network namespace of its own (only
# its loopback), against the shipped configuration.
cat >"$root/var/tmp/check-serve.sh" <<'EOF'
#!/bin/bash
set -u
base=http://127.0.0.1:5080
jar=$(mktemp)
# As systemd's StateDirectory=, CacheDirectory= and LogsDirectory= do.
mkdir -p /var/lib/webapi-host /var/cache/webapi-host /var/log/webapi-host
webapi-host serve --config /etc/webapi-host/serve.conf >/var/tmp/serve.log 2>&1 &
serve=$!
stop() {
  kill -TERM "$serve" 2>/dev/null
  wait "$serve"
}
page=0 signin=0 download=0 thumbnail=0 search=0
for _ in $(seq 60); do
  kill -0 "$serve" 2>/dev/null || break
  if ((!signin)); then
    code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -c "$jar" \
      -H "Origin: $base" --data 'user=alice&password=harbour-lights-7' \
      "$base/login")
    [[ $code == 303 ]] && signin=1
  fi
  if ((signin)); then
    ((page)) || ! curl -fsS -m 5 -b "$jar" -o /dev/null "$base/" || page=1
    ((download)) || ! curl -fsS -m 10 -b "$jar" -o /var/tmp/download.jpg \
      "$base/webapi?api=QELD.Quarn.File&version=1&method=get&path=%5B%22%2Fphotos%2Fharbour.jpg%22%5D" ||
      ! cmp -s /var/tmp/download.jpg /srv/photos/harbour.jpg || download=1
    ((thumbnail)) || [[ $(curl -fsS -m 20 -b "$jar" -o /dev/null \
      -w '%{content_type}' \
      "$base/webapi?api=QELD.Quarn.File.Thumbnail&version=1&method=get&full_path=%2Fphotos%2Fharbour.jpg") != image/* ]] ||
      thumbnail=1
    ((search)) || ! curl -fsS -m 5 -b "$jar" "$base/search?q=harbour" |
      grep -q '"path": *"/photos/harbour.jpg"' || search=1
  fi
  ((page && download && thumbnail && search)) && break
  sleep 1
done
echo "signin $signin page $page download $download thumbnail $thumbnail search $search"
stop
if ! ((signin && page && download && thumbnail && search)); then
  cat /var/tmp/serve.log
  exit 1
fi
EOF
chmod +x "$root/var/tmp/check-serve.sh"
check_serve() {
  unshare --net -- bash -c "ip link set lo up && exec chroot '$root' \
    $(printf '%q ' "${inner_env[@]}") /var/tmp/check-serve.sh" >"$work/check.log" 2>&1 || {
    cat "$work/check.log" >&2
    fail "the packaged serve did not answer as alice ($1)"
  }
  held "$1: alice signed in through PAM; the page, a download, a thumbnail and a search answered"
}

# The service accounts, as the package's sysusers.d file names them (kept
# for after the purge).
accounts() {
  [[ -s $work/account-names ]] ||
    sed -n 's/^u \([^ ]*\) .*/\1/p' "$root/usr/lib/sysusers.d/webapi-host.conf" \
      >"$work/account-names"
  local name
  while read -r name; do inside getent passwd "$name"; done <"$work/account-names"
}

say "apt install ./webapi-host_$version~previous.deb"
installed >"$work/before"
apt_install "/var/tmp/deb/webapi-host_$version~previous.deb"
installed >"$work/after"
pulled=$(comm -13 "$work/before" "$work/after" | grep -vx webapi-host)
for package in $pulled; do
  # A package from the archive has its file there; none is for building.
  inside apt-cache show --no-all-versions "$package" 2>/dev/null |
    grep '^Filename: pool/' >/dev/null || fail "$package is not one of Debian's"
  [[ $package != *-dev ]] || fail "it pulled a -dev package: $package"
done
held "it pulled $(wc -w <<<"$pulled") of Debian's packages, none a -dev one"
inside webapi-host --version | grep '^webapi-host ' >/dev/null ||
  fail "webapi-host --version did not answer"
accounts >"$work/accounts.before"
[[ $(wc -l <"$work/accounts.before") -ge 1 ]] || fail "no service account"
held "webapi-host --version answers; accounts: $(cut -d: -f1 "$work/accounts.before" | tr '\n' ' ')"
check_serve "installed"

# What an upgrade must keep: an edit of the configuration, the state and
# the cache the first serve made, the accounts.
echo '# kept across upgrades' >>"$root/etc/webapi-host/serve.conf"
find "$root/var/lib/webapi-host" "$root/var/cache/webapi-host" -type f |
  sort >"$work/state.before"
[[ -s $work/state.before ]] || fail "serve left no state or cache"

say "apt install ./webapi-host_$version.deb (the upgrade)"
apt_install "/var/tmp/deb/$(basename "$deb")"
[[ $(inside dpkg-query -W -f='${Version}' webapi-host) == "$version" ]] ||
  fail "not upgraded"
[[ $(tail -n 1 "$root/etc/webapi-host/serve.conf") == '# kept across upgrades' ]] ||
  fail "the upgrade replaced the edited serve.conf"
find "$root/var/lib/webapi-host" "$root/var/cache/webapi-host" -type f |
  sort >"$work/state.after"
comm -23 "$work/state.before" "$work/state.after" >"$work/state.lost"
[[ ! -s $work/state.lost ]] || fail "the upgrade lost: $(cat "$work/state.lost")"
accounts >"$work/accounts.after"
cmp -s "$work/accounts.before" "$work/accounts.after" ||
  fail "the accounts changed in the upgrade"
held "the upgrade kept serve.conf's edit, $(wc -l <"$work/state.before") files of state and cache, the accounts"
check_serve "upgraded"

# The units under systemd itself, where a container can boot it here:
# socket activation, Type=notify, reload and stop.
booted() {
  timeout 60 nsenter --target "$leader" --all --root --wd=/ -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
units_in_container() {
  unmount_all
  systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
    -D "$root" >"$work/nspawn.log" 2>&1 9>&- &
  nspawn=$!
  leader=
  local _ state
  for _ in $(seq 60); do
    # The container's init: systemd-nspawn's child.
    leader=$(ps -o pid= --ppid "$nspawn" | tr -d ' ' | head -n 1) || true
    [[ -n $leader ]] && state=$(timeout 5 nsenter --target "$leader" --all \
      --root --wd=/ -- systemctl is-system-running 2>/dev/null) &&
      [[ $state == running || $state == degraded ]] && break
    sleep 1
  done
  [[ -n $leader ]] || fail "the container did not boot: $(tail -n 20 "$work/nspawn.log")"
  unit() { booted systemctl show -p "$2" --value "$1"; }
  [[ $(unit webapi-host.socket ActiveState) == active ]] ||
    fail "webapi-host.socket is not listening after the boot"
  booted systemctl stop webapi-host.service 2>/dev/null
  [[ $(unit webapi-host.service ActiveState) == inactive ]] ||
    fail "webapi-host.service did not stop"
  local code
  # Socket activation: with the service stopped, a connection starts it.
  code=$(booted curl -s -m 30 -o /dev/null -w '%{http_code}' http://127.0.0.1:5080/)
  [[ $code == 401 ]] || fail "the socket's first connection answered $code, not the sign-in form"
  # Type=notify: active only once READY=1 came.
  [[ $(unit webapi-host.service Type) == notify &&
    $(unit webapi-host.service ActiveState) == active ]] ||
    fail "webapi-host.service is not an active Type=notify service"
  local main
  main=$(unit webapi-host.service MainPID)
  booted systemctl reload webapi-host.service ||
    fail "systemctl reload failed: $(booted journalctl -u webapi-host -n 20 --no-pager)"
  [[ $(unit webapi-host.service MainPID) == "$main" &&
    $(unit webapi-host.service ActiveState) == active ]] ||
    fail "the reload replaced the server or left it inactive"
  booted systemctl stop webapi-host.socket webapi-host.service
  [[ $(unit webapi-host.service ActiveState) == inactive &&
    $(unit webapi-host.socket ActiveState) == inactive ]] ||
    fail "the units did not stop"
  # (A minimal system has no pgrep.)
  ! booted sh -c 'cat /proc/[0-9]*/comm' 2>/dev/null |
    grep -E '^(webapi-|thumbnailer|zipwriter)' >"$work/outlived" ||
    fail "processes of the server outlived its stop: $(cat "$work/outlived")"
  # Each of serve's processes started under the unit's bounds.
  ! booted journalctl -u webapi-host.service --no-pager |
    grep 'cannot start' >"$work/refused" ||
    fail "under the unit: $(cat "$work/refused")"
  booted systemctl poweroff || true
  wait "$nspawn" || true
  nspawn=
  mount_root
  return 0
}
say "the units in a container that boots systemd (systemd-nspawn --boot)"
if command -v systemd-nspawn >/dev/null; then
  units_in_container
  held "under systemd: the socket started the service at its first connection (Type=notify, active), reload kept it, stop ended every process"
else
  say "no systemd-nspawn here: the units were not started"
fi

say "apt remove webapi-host"
inside apt-get remove -y -qq webapi-host >"$work/apt.log" 2>&1
[[ -e $root/etc/webapi-host/serve.conf && -e $root/etc/pam.d/webapi-host ]] ||
  fail "apt remove took the configuration"
[[ ! -e $root/usr/lib/webapi-host ]] || fail "apt remove left the programs"
held "apt remove kept the configuration"

say "apt purge webapi-host"
inside apt-get purge -y -qq webapi-host >"$work/apt.log" 2>&1
rm -rf "$root/var/tmp/deb"
left=$(cd "$root" && find etc usr var lib srv -name '*webapi-host*' 2>/dev/null)
[[ -z $left ]] || fail "apt purge left: $left"
accounts >"$work/accounts.purged"
cmp -s "$work/accounts.before" "$work/accounts.purged" ||
  fail "the accounts went with the purge"
held "apt purge left nothing but the system accounts"
echo "deb-test: $passed passed, 0 failed"
