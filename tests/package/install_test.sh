#!/usr/bin/env bash
# The installed tree as a user and a host project get it, from the build in
# BUILD (a RelWithDebInfo build of the project):
#   - installed into a prefix that is then moved, kxhost runs from it on a
#     PNG and on a large file, whose preview and full image need loadImage
#     beside kxhost;
#   - the installed binaries are stripped, with debug links to NAME.debug;
#   - every installed header compiles alone, and the examples build and run
#     against the moved tree through find_package and through pkg-config;
#   - a copy of the build's bin/ runs while the build's own bin/ is away;
#   - cpack's .deb holds what the runtime component lays out, and runs.
# Usage: tests/package/install_test.sh BUILD
set -euo pipefail

build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/../shared
png=$corpus/imagecorpus/png/basn6a08.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Previews go to a cache of the test's own.
export XDG_CACHE_HOME=$work/cache

fail() {
  echo "install test: $*" >&2
  exit 1
}

# expect WORDS COMMAND...: runs COMMAND, fails unless its standard output
# holds WORDS. Its standard error (where kxhost puts the module's trace) is
# shown only then.
expect() {
  local words=$1 output status=0
  shift
  output=$("$@" 2>"$work/stderr") || status=$?
  if (( status != 0 )) || [[ $output != *"$words"* ]]; then
    tail -n 20 "$work/stderr" >&2
    fail "$* exited with $status and printed '$output', not '$words'"
  fi
}

echo "== install into a prefix and move it"
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved
[[ -x $prefix/bin/kxhost && -x $prefix/bin/loadImage && -f $prefix/bin/KxRaster.qmx ]] ||
  fail "bin/ lacks kxhost, loadImage or KxRaster.qmx"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
version=$(pkg-config --modversion kxraster)
expect "kxhost $version, for raster modules of interface version 26" "$prefix/bin/kxhost" --version
expect "basn6a08.png: 32 × 32" "$prefix/bin/kxhost" info "$png"

# 4800 x 4800 RGB (69 MB decoded, so a large file), written in a second.
python3 - "$work/large.png" <<'PY'
import struct, sys, zlib
side = 4800
row = b"\0" + bytes((x * 3 + c * 70) & 0xFF for x in range(side) for c in range(3))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * side, 1)) + chunk(b"IEND", b""))
PY
# large_file KXHOST: the file shows as a preview at first, which it does only
# when the loader beside kxhost has started (without one the module decodes
# the file itself at once), and then the loader's full image arrives. The
# loader starts before the preview is made and may be done before a first
# opening looks: the preview is cached first, so that it is in place well
# before the loader is done.
large_file() {
  expect "large.png: 4800 × 4800" "$1" info "$work/large.png"
  expect "large.png: 4800 × 4800 shown as a preview of 1920 × 1920" "$1" info "$work/large.png"
  expect "the full image after" "$1" info --wait 60 "$work/large.png"
}
large_file "$prefix/bin/kxhost"

echo "== stripped binaries with their debug information beside them"
for file in bin/kxhost bin/loadImage bin/KxRaster.qmx lib/libkxbase.so."${version%%.*}" \
            lib/libKxImaging.so."${version%%.*}"; do
  binary=$(readlink -f "$prefix/$file")
  [[ $(objdump -h "$binary") != *.debug_info* ]] || fail "$file still holds debug information"
  [[ $(objdump -h "$binary.debug") == *.debug_info* ]] || fail "$file.debug holds no debug information"
  python3 - "$binary" <<'PY' || fail "the debug link of $file does not name its .debug file"
import os, struct, subprocess, sys, zlib
binary = sys.argv[1]
link = subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout", binary],
                      capture_output=True, check=True).stdout
name = link[:link.index(b"\0")].decode()
crc, = struct.unpack("<I", link[-4:])
with open(os.path.join(os.path.dirname(binary), name), "rb") as f:
    sys.exit(0 if name == os.path.basename(binary) + ".debug" and zlib.crc32(f.read()) == crc else 1)
PY
done

echo "== each installed header alone"
cmake -S "$root/tests/package/headers" -B "$work/headers" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/headers" >/dev/null

echo "== the examples through find_package"
cmake -S "$root/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
expect "basn6a08.png: 32 x 32, 32 bits per pixel, PNG" \
  "$work/examples/minimal_host" "$prefix/bin/KxRaster.qmx" "$png"

echo "== the examples through pkg-config"
# shellcheck disable=SC2046 # the flags are separate words
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/pkg_config_host" "$root/examples/minimal_host.cpp" \
  $(pkg-config --cflags --libs kxraster) -ldl -Wl,-rpath,"$(pkg-config --variable=libdir kxraster)"
expect "basn6a08.png: 32 x 32, 32 bits per pixel, PNG" \
  "$work/pkg_config_host" "$(pkg-config --variable=module kxraster)" "$png"

echo "== a copy of the build's bin/"
cp -a "$build/bin" "$work/bin"
mv "$build/bin" "$build/bin.away"
trap 'mv "$build/bin.away" "$build/bin"; rm -rf "$work"' EXIT
expect "basn6a08.png: 32 × 32" "$work/bin/kxhost" info "$png"
mv "$build/bin.away" "$build/bin"
trap 'rm -rf "$work"' EXIT

echo "== the .deb"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=("$work"/package/*.deb)
cmake --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
dpkg-deb -x "${deb[0]}" "$work/deb"
diff <(cd "$work/runtime" && find . | sort) <(cd "$work/deb/opt/kxraster" && find . | sort) ||
  fail "the .deb holds other files than the runtime component"
[[ $(readlink "$work/deb/usr/bin/kxhost") == /opt/kxraster/bin/kxhost ]] ||
  fail "the .deb links /usr/bin/kxhost elsewhere"
expect "basn6a08.png: 32 × 32" "$work/deb/opt/kxraster/bin/kxhost" info "$png"
large_file "$work/deb/opt/kxraster/bin/kxhost"

echo "install test: passed"
