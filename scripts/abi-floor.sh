#!/usr/bin/env bash
# Checks what a built module needs from the system's C and C++ libraries
# against the oldest versions its target's platform releases provide (the
# floors below), for scripts/package.sh and the module's tests.
#
#   scripts/abi-floor.sh FILE [SYMBOL...]
#
# Prints, for FILE's target (read from its ELF header):
#   floor PREFIX: VERSION        the highest version FILE may need
#   highest PREFIX: VERSION      the highest it does need
#   need: VERSION LIBRARY SYMBOL one line per versioned symbol it needs
# and fails, naming the symbol and its version, when FILE needs a version
# over its target's floor or one with no floor. With SYMBOLs, only those,
# each of which FILE must need (a check of a test program's bindings).
set -euo pipefail

file=${1:?usage: $0 FILE [SYMBOL...]}
shift
only=("$@")

header=$(readelf --file-header "$file")
class=$(sed -n 's/^ *Class: *//p' <<<"$header")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
declare -A floor
# The C++ library's floor is the same on every target: GLIBCXX_3.4.21 and
# CXXABI_1.3.9 are what the shared std::string ABI (GCC 5) needs, and the
# module passes std::string and Json::Value to and from the platform's
# libraries, so it uses the platform's own C++ library, of at least that
# version. libgcc_s (the unwinder) is held where it is, at its first
# version on each target.
floor[GLIBCXX_]=GLIBCXX_3.4.21
floor[CXXABI_]=CXXABI_1.3.9
floor[GCC_]=GCC_3.0
case "$class/$machine" in
  "ELF64/Advanced Micro Devices X86-64")
    target=amd64
    floor[GLIBC_]=GLIBC_2.2.5 # the port's first version
    ;;
  "ELF32/Intel 80386")
    target=i386
    # Above the port's first version (GLIBC_2.0): __cxa_atexit and
    # __cxa_finalize, with which every C++ shared object registers and runs
    # its static destructors at unload, came in 2.1.3.
    floor[GLIBC_]=GLIBC_2.1.3
    ;;
  "ELF32/ARM")
    target=armhf
    floor[GLIBC_]=GLIBC_2.4 # the EABI port's first version
    floor[GCC_]=GCC_3.5     # the EABI unwinder's first version
    ;;
  "ELF64/AArch64")
    target=arm64
    floor[GLIBC_]=GLIBC_2.17 # the port's first version
    ;;
  *)
    echo "$file: no floors for a $class $machine file" >&2
    exit 1
    ;;
esac

# "VERSION LIBRARY" for each version FILE needs, from the version-needs
# section (the last that readelf prints; a "File:" line starts each library).
libraries=$(readelf --version-info --wide "$file" | awk '
  /^Version needs section/ { needs = 1; next }
  /^Version .* section/ { needs = 0 }
  needs && /File:/ { for (i = 1; i < NF; i++) if ($i == "File:") lib = $(i + 1) }
  needs && /Name:/ { for (i = 1; i < NF; i++) if ($i == "Name:") print $(i + 1), lib }')
# "VERSION SYMBOL" for each undefined symbol with a version.
symbols=$(readelf --dyn-syms --wide "$file" | awk '
  $7 == "UND" && $8 ~ /@/ { split($8, part, "@"); print part[2], part[1] }')
if ((${#only[@]})); then
  pattern=$(printf '%s\n' "${only[@]}")
  symbols=$(awk 'NR == FNR { want[$1] = 1; next } $2 in want' \
    <(echo "$pattern") <(echo "$symbols"))
  for symbol in "${only[@]}"; do
    if ! awk -v s="$symbol" '$2 == s { found = 1 } END { exit !found }' \
      <<<"$symbols"; then
      echo "$file needs no versioned $symbol" >&2
      exit 1
    fi
  done
fi

needs=$(awk 'NR == FNR { lib[$1] = $2; next } { print $1, lib[$1], $2 }' \
  <(echo "$libraries") <(echo "$symbols") | sort -k2,2 -k1,1V -k3,3)

# The highest of VERSIONs (one a line).
highest() { sort -V | tail -n 1; }

status=0
for prefix in GLIBC_ GLIBCXX_ CXXABI_ GCC_; do
  echo "floor $prefix: ${floor[$prefix]}"
  echo "highest $prefix: $(awk -v p="^$prefix[0-9]" '$1 ~ p { print $1 }' \
    <<<"$needs" | highest)"
done
while read -r version library symbol; do
  [[ -n $version ]] || continue
  echo "need: $version $library $symbol"
  prefix=${version%%[0-9]*}
  plain=$(c++filt <<<"$symbol")
  [[ $plain == "$symbol" ]] || symbol="$symbol ($plain)"
  limit=${floor[$prefix]:-}
  if [[ -z $limit ]]; then
    echo "$target: $symbol needs $version from $library, which has no floor" >&2
    status=1
  elif [[ $(printf '%s\n%s\n' "$version" "$limit" | highest) != "$limit" ]]; then
    echo "$target: $symbol needs $version from $library, over the floor $limit" >&2
    status=1
  fi
done <<<"$needs"
exit "$status"
