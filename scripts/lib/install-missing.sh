# shellcheck shell=bash
# Sourced by the install scripts: install_missing [--arch ARCH] PACKAGE...
# installs the packages that are not installed yet and does nothing when
# they all are; --arch adds ARCH as a foreign architecture first, for
# packages named "name:ARCH".

# A name without ":ARCH" means this machine's architecture (or "all"): with
# foreign architectures added, dpkg-query lists every installed one.
package_installed() {
  local native pattern
  native=$(dpkg --print-architecture)
  pattern="^($native|all) install ok installed$"
  [[ $1 != *:* ]] || pattern="install ok installed$"
  dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
    grep -qE "$pattern"
}

install_missing() {
  local arch=
  if [[ ${1:-} == --arch ]]; then
    arch=$2
    shift 2
  fi
  local missing=() package
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  if [[ -n $arch ]] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  # A download that fails on the way is tried again.
  "${sudo[@]}" apt-get update -qq -o Acquire::Retries=3
  # Waits for another apt run to finish rather than failing.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
    -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 "${missing[@]}" >/dev/null
}
