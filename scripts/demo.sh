#!/usr/bin/env bash
# Installs what building needs and is missing, builds kxhost and the module,
# and shows what the module does for a host: the raster types it knows, what
# it reads from BMP files of the reference corpus (../shared/bmpsuite) and
# from a file this script makes, conversions saved as BMP files into a
# temporary folder, and how failures are reported (a file claiming gigabytes,
# a truncated file, a conversion too large to make). Installer and build output
# go to a log, shown only when a step fails.
# Usage: scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_ROOT:-$root/build}/demo
suite=$root/../shared/bmpsuite

out=$(mktemp -d "${TMPDIR:-/tmp}/kxraster-demo.XXXXXX")
log=$out/build.log

# Runs a preparing step with its output in the log; a failure shows the log.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "demo: '$*' failed; the log ($log) says:" >&2
    cat "$log" >&2
    exit 1
  fi
}

echo "Installing what is missing and building kxhost into $build (log: $log)"
quietly "$root/scripts/install-deps.sh" build
# Only kxhost and the module: the tests and their GoogleTest are not needed.
quietly cmake -S "$root" -B "$build" -G "Unix Makefiles" -DBUILD_TESTING=OFF
quietly cmake --build "$build" -j "$(nproc)" --target kxhost KxRaster
export PATH=$build/bin:$PATH
cd "$root"

# Shows a kxhost command, then runs it; a failure is shown, not fatal.
kxhost() {
  echo
  echo "\$ kxhost $*"
  command kxhost "$@" || echo "(kxhost exited with status $?)"
}

# Little-endian bytes of a number, as printf escapes.
le() {
  local value=$1 count=$2 i
  for ((i = 0; i < count; i++)); do
    printf '\\x%02x' $(((value >> (8 * i)) & 0xFF))
  done
}

# The 54 bytes of headers of an uncompressed BMP, as printf escapes:
# bmp_headers WIDTH HEIGHT DEPTH FILE_SIZE_FIELD
bmp_headers() {
  local width=$1 height=$2 depth=$3 file_size=$4
  local row=$(((width * depth + 31) / 32 * 4))
  printf '%s' "BM$(le "$file_size" 4)$(le 0 4)$(le 54 4)"
  printf '%s' "$(le 40 4)$(le "$width" 4)$(le "$height" 4)$(le 1 2)$(le "$depth" 2)$(le 0 4)"
  printf '%s' "$(le $((row * height)) 4)$(le 2835 4)$(le 2835 4)$(le 0 4)$(le 0 4)"
}

# A 16 x 16 24-bit BMP, bottom row first: red grows to the right, green
# upwards, blue is constant.
make_gradient_bmp() {
  local side=16 x y bytes
  bytes=$(bmp_headers $side $side 24 $((54 + 48 * side)))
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
  kxhost info ../shared/bmpsuite/g/{pal8,pal4rle,pal8os2,rgb16-565,rgb32bf}.bmp
  kxhost --json info ../shared/bmpsuite/g/pal1.bmp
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
kxhost export "$source_8" "$out/exported.png"

echo
echo "==== broken files and impossible requests get a clear answer, on standard error"
echo "     (status 1, or 2 for wrong usage)"
broken=$out/broken
mkdir "$broken"
# 62 bytes whose header claims 46340 x 46340 pixels (2 GiB) and a file of 4 GiB.
printf "$(bmp_headers 46340 46340 8 $((0xFFFFFFFF)))$(le 0 8)" >"$broken/bomb.bmp"
kxhost info "$broken/bomb.bmp"
head -c 30 "$out/gradient.bmp" >"$broken/cut.bmp"
kxhost info "$broken/cut.bmp"
if [[ -d $suite ]]; then
  kxhost info ../shared/bmpsuite/b/badheadersize.bmp
fi
kxhost convert "$out/gradient.bmp" "$out/huge.bmp" --size 100000x100000
kxhost convert "$out/gradient.bmp" "$out/bright.bmp" --brightness 150

echo
echo "The files written are in $out:"
ls -l "$out"/*.bmp "$out"/*.png
echo
echo "kxhost is $build/bin/kxhost. Run it as"
echo "  $build/bin/kxhost --help"
echo "or put its folder on PATH first:"
echo "  export PATH=\"$build/bin:\$PATH\""
