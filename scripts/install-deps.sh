#!/usr/bin/env bash
# Installs the Debian packages this tree needs that the machine lacks.
# Usage: scripts/install-deps.sh [EXTRA_PACKAGE...]
# Without arguments: what building, testing, cross-building and fuzzing need.
# The benchmark script adds its own packages as arguments.
set -euo pipefail

packages=(
  cmake g++ make
  libgtest-dev
  googletest                                   # sources in /usr/src/googletest, for the cross build
  g++-mingw-w64-x86-64-posix wine64 wine       # Windows cross build, run under wine
  clang libclang-rt-14-dev                     # fuzz targets
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$package")
  fi
done

if (( ${#missing[@]} == 0 )); then
  echo "install-deps: all ${#packages[@]} packages present"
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
