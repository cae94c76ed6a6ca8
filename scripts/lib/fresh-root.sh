# shellcheck shell=bash disable=SC2154
# Sourced by the scripts that make a fresh Debian 12 root (fresh-root.sh,
# deb-test.sh), after they have entered a mount namespace of their own.
# They set $root (the root to make), $work (a scratch folder beside it)
# and define say(); this file gives them:
#   lock_cache       $cache (QUARN_FRESH_CACHE, default
#                    /var/cache/quarn-fresh-root), held by this run alone
#   make_root        debootstrap into $root, with this machine's trust and
#                    package-client settings
#   mount_root       /proc, /sys, /dev, /dev/pts, /dev/shm, /run and the
#                    packages' cache in $root
#   set_inner_env NAME...   inner_env: a fresh machine's environment, with
#                    the variables NAME... of this one passed on
#   inside CMD...    runs CMD in $root with it
#   processes_inside, unmount_all   for the cleanup

lock_cache() {
  cache=${QUARN_FRESH_CACHE:-/var/cache/quarn-fresh-root}
  mkdir -p "$cache/debootstrap" "$cache/apt-archives/partial"
  # One run at a time uses the cache (apt and debootstrap lock nothing there).
  exec 9>"$cache/lock"
  flock -w 7200 9 || {
    echo "fresh-root: $cache is used by another run" >&2
    exit 1
  }
}

# The mirror this machine's apt sources name.
debian_mirror() {
  local sources=/etc/apt/sources.list.d/debian.sources mirror
  if [[ -r $sources ]]; then
    mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$sources" |
      grep -v -- '-security' | head -n 1)
  else
    mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' \
      /etc/apt/sources.list 2>/dev/null | grep -v -- '-security' | head -n 1)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

# The processes whose root is the fresh root, by id.
processes_inside() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [[ $(readlink "$link" 2>/dev/null) == "$root" ]] && echo "$pid"
  done
  return 0
}

# Ends what still runs inside the root: asked first, then killed.
end_processes_inside() {
  local pids
  pids=$(processes_inside)
  [[ -n $pids ]] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  sleep 2
  pids=$(processes_inside)
  # shellcheck disable=SC2086
  [[ -z $pids ]] || kill -KILL $pids 2>/dev/null
  sleep 1
}

# Whether anything is still mounted beneath the root.
mounted_beneath_root() {
  awk -v r="$root" 'index($5, r) == 1 {found = 1} END {exit !found}' \
    /proc/self/mountinfo
}

unmount_all() {
  local mounts
  mounts=$(awk -v r="$root" '$5 == r || index($5, r "/") == 1 {print $5}' \
    /proc/self/mountinfo | sort -r)
  [[ -z $mounts ]] && return 0
  local m
  while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done <<<"$mounts"
}

# This machine's trust and package-client settings, as a machine behind a
# company's proxy has them; no credentials live in these files.
copy_in() {
  local path
  for path in "$@"; do
    [[ -e $path ]] || continue
    mkdir -p "$root$(dirname "$path")"
    cp -a "$path" "$root$(dirname "$path")/"
  done
}

make_root() {
  local mirror
  mirror=$(debian_mirror)
  say "debootstrap bookworm from $mirror"
  debootstrap --variant=minbase --cache-dir="$cache/debootstrap" bookworm \
    "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 40 "$work/debootstrap.log" >&2
    exit 1
  }

  # What the machine's own installer writes and debootstrap does not.
  [[ -e $root/etc/hosts ]] || printf '%s\n' '127.0.0.1 localhost' \
    '::1 localhost ip6-localhost ip6-loopback' >"$root/etc/hosts"
  chmod 0700 "$root/root"

  copy_in /etc/apt/sources.list /etc/apt/sources.list.d /etc/apt/apt.conf.d \
    /etc/apt/trusted.gpg.d /etc/apt/keyrings /etc/apt/preferences.d \
    /usr/local/share/ca-certificates \
    /etc/npmrc /usr/etc/npmrc /root/.npmrc \
    /etc/pip.conf /etc/xdg/pip/pip.conf /root/.config/pip/pip.conf \
    /root/.pip/pip.conf
  # debootstrap's own list of the mirror gives way to the machine's.
  [[ ! -e /etc/apt/sources.list && -e $root/etc/apt/sources.list ]] &&
    rm -f "$root/etc/apt/sources.list"
  # The packages' cache outlives the root: apt keeps what it downloads.
  echo 'APT::Keep-Downloaded-Packages "true";' \
    >"$root/etc/apt/apt.conf.d/99fresh-root-keep-packages"
}

mount_root() {
  say "mounting /proc, /sys, /dev, /dev/pts, /dev/shm, /run"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  [[ -d /sys/fs/cgroup ]] && mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
  mount --rbind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
  mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
}

# A fresh machine's environment: none of this one's variables, but the
# ones the run is asked with.
set_inner_env() {
  inner_env=(env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive)
  local name
  for name in "$@"; do
    [[ -n ${!name+set} ]] && inner_env+=("$name=${!name}")
  done
  return 0
}
# The locks (descriptors 8 and 9) stay with the script.
inside() { chroot "$root" "${inner_env[@]}" "$@" 8>&- 9>&-; }
