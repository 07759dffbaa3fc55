#!/usr/bin/env bash
# Installs the Debian packages this tree needs that the machine lacks.
# Usage: scripts/install-deps.sh [GROUP|PACKAGE...]
# Groups:
#   build    CMake, g++, make and the codec libraries: enough to build kxhost,
#            the module and the imaging library; dpkg-dev for cpack's .deb
#   test     GoogleTest (its sources too, for the cross build); python3 for
#            the install test
#   windows  the mingw-w64 cross compiler and wine, to build and run the
#            Windows programs
#   fuzz     clang and its runtime, for the fuzz targets
# Without a group, every group. Any other argument is a package to install as
# well (the benchmark script adds its own that way).
set -euo pipefail

declare -A groups=(
  [build]="cmake g++ make pkg-config dpkg-dev zlib1g-dev libspng-dev libisal-dev libturbojpeg0-dev libjpeg62-turbo-dev libtiff-dev libgif-dev libopenjp2-7-dev nettle-dev"
  [test]="libgtest-dev googletest python3"
  [windows]="g++-mingw-w64-x86-64-posix wine64 wine"
  [fuzz]="clang libclang-rt-14-dev"
)
all_groups=(build test windows fuzz)

chosen=()
extra=()
for argument in "$@"; do
  if [[ -v "groups[$argument]" ]]; then
    chosen+=("$argument")
  else
    extra+=("$argument")
  fi
done
if (( ${#chosen[@]} == 0 )); then
  chosen=("${all_groups[@]}")
fi

packages=()
for group in "${chosen[@]}"; do
  read -r -a members <<<"${groups[$group]}"
  packages+=("${members[@]}")
done
packages+=("${extra[@]}")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$package")
  fi
done

if (( ${#missing[@]} == 0 )); then
  echo "install-deps: all ${#packages[@]} packages present (${chosen[*]})"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if (( EUID != 0 )); then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
