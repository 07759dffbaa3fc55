#!/usr/bin/env bash
# Installs what is missing, builds kxhost and the module, and shows what the
# module does for a host: the raster types it knows, what it reads from BMP
# files of the reference corpus (../shared/bmpsuite) and from a file this
# script makes, and conversions saved as BMP files into a temporary folder.
# Usage: scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_ROOT:-$root/build}/linux
suite=$root/../shared/bmpsuite

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G "Unix Makefiles" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kxhost KxRaster

out=$(mktemp -d "${TMPDIR:-/tmp}/kxraster-demo.XXXXXX")
cd "$root"

# Shows a kxhost command, then runs it; a failure is shown, not fatal.
kxhost() {
  echo
  echo "\$ kxhost $*"
  "$build/bin/kxhost" "$@" || echo "(kxhost exited with status $?)"
}

# Little-endian bytes of a number, as printf escapes.
le() {
  local value=$1 count=$2 i
  for ((i = 0; i < count; i++)); do
    printf '\\x%02x' $(((value >> (8 * i)) & 0xFF))
  done
}

# A 16 x 16 24-bit BMP, bottom row first: red grows to the right, green
# upwards, blue is constant.
make_gradient_bmp() {
  local side=16 row=48 x y bytes
  bytes="BM$(le $((54 + row * side)) 4)$(le 0 4)$(le 54 4)"
  bytes+="$(le 40 4)$(le $side 4)$(le $side 4)$(le 1 2)$(le 24 2)$(le 0 4)$(le $((row * side)) 4)"
  bytes+="$(le 2835 4)$(le 2835 4)$(le 0 4)$(le 0 4)"
  for ((y = 0; y < side; y++)); do
    for ((x = 0; x < side; x++)); do
      bytes+="$(le 160 1)$(le $((y * 17)) 1)$(le $((x * 17)) 1)"  # blue, green, red
    done
  done
  printf "$bytes" >"$1"
}

echo
echo "==== the raster types the module knows"
kxhost types

echo
echo "==== a BMP file made here"
make_gradient_bmp "$out/gradient.bmp"
kxhost type "$out/gradient.bmp"
kxhost info "$out/gradient.bmp"

if [[ -d $suite ]]; then
  echo
  echo "==== files of the BMP reference corpus"
  for file in g/pal8.bmp g/pal4rle.bmp g/pal8os2.bmp g/rgb16-565.bmp g/rgb32bf.bmp; do
    kxhost info "../shared/bmpsuite/$file"
  done
  kxhost --json info ../shared/bmpsuite/g/pal1.bmp
  echo
  echo "==== broken files get a clear answer, not a crash"
  kxhost info ../shared/bmpsuite/b/badheadersize.bmp
  kxhost info ../shared/bmpsuite/b/badrle.bmp
  source_8=../shared/bmpsuite/g/pal8.bmp
  source_24=../shared/bmpsuite/g/rgb24.bmp
else
  echo
  echo "(no BMP corpus at $suite: converting the file made here only)"
  source_8=$out/gradient.bmp
  source_24=$out/gradient.bmp
fi

echo
echo "==== conversions, saved as BMP files in $out"
kxhost convert "$source_8" "$out/true-color.bmp" --true-color --brightness 60 --contrast 55
kxhost convert "$source_24" "$out/small-mirrored.bmp" --size 64x32 --mirror-x
kxhost convert "$source_24" "$out/faded.bmp" --fade 40 --fade-color 3366FF
kxhost convert "$out/gradient.bmp" "$out/like-template.bmp" --template "$source_8"
kxhost convert "$out/gradient.bmp" "$out/flipped.bmp" --mirror-y
kxhost info "$out/true-color.bmp"

echo
echo "==== failures are reported on standard error with a non-zero status"
kxhost info "$out/missing.bmp"

echo
echo "The files written are in $out:"
ls -l "$out"
