#!/usr/bin/env bash
# Installs what building needs and is missing, builds kxhost and the module,
# and shows what the module does for a host: the raster types it knows, what
# it reads from BMP files of the reference corpus (../shared/bmpsuite) and
# from a file this script makes, conversions saved as BMP files into a
# temporary folder, and how failures are reported. Installer and build output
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
  kxhost info ../shared/bmpsuite/g/{pal8,pal4rle,pal8os2,rgb16-565,rgb32bf}.bmp
  kxhost --json info ../shared/bmpsuite/g/pal1.bmp
  echo
  echo "==== broken files get a clear answer, not a crash"
  kxhost info ../shared/bmpsuite/b/badheadersize.bmp ../shared/bmpsuite/b/badrle.bmp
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
echo "==== failures say why, on standard error, with status 1 (2 for wrong usage)"
kxhost info "$out/missing.bmp"
printf 'not an image\n' >"$out/notes.bmp"
kxhost info "$out/notes.bmp"
head -c 30 "$out/gradient.bmp" >"$out/cut.bmp"
kxhost info "$out/cut.bmp"
kxhost convert "$out/gradient.bmp" "$out/huge.bmp" --size 100000x100000
kxhost convert "$out/gradient.bmp" "$out/bright.bmp" --brightness 150

echo
echo "The files written are in $out:"
ls -l "$out"/*.bmp
echo
echo "kxhost is $build/bin/kxhost. Run it as"
echo "  $build/bin/kxhost --help"
echo "or put its folder on PATH first:"
echo "  export PATH=\"$build/bin:\$PATH\""
