#!/usr/bin/env bash
# Installs what is missing (and the benchmark peers), builds Release with the
# benchmarks, and prints the figures with the targets met or missed:
#   bmp_bench and bench/bmp_peers.py: reading and saving in process, warm and
#     in fresh memory, next to plain read()/write() and Pillow and OpenCV;
#   imaging_bench and bench/imaging_peers.py: 8000 x 8000 PNG (RGB and
#     palette), JPEG and deflate TIFF (strips and tiles) opened through the
#     module's imageFromFile in process, next to the imaging library's
#     decodeFile, the codec libraries alone, Pillow and OpenCV;
#   bench/process_runs.py: the first call in a fresh process (kxhost info,
#     convert, convert --brightness 75 --contrast 60 of the BMP files,
#     kxhost info of the others) next to plain_io, codec_decode (the codec
#     library alone) and the peers as whole processes;
#   png_inflate_bench: PNG's inflate through libdeflate and ISA-L next to zlib's;
#   conversion_bench: conversions next to OpenCV's for the same work;
#   bench/thumbnail_peers.py: previews of 20000 x 20000 files next to
#     vipsthumbnail and Pillow, with their peak memory;
#   loader_handover: loadImage's handover of the previews' 20000 x 20000
#     quality-90 JPEG, from its start to "START" as a host waits for it, and
#     its peak memory, next to libjpeg-turbo alone on one thread;
#   bench/large_open.py: the same files, and 8000 x 8000 ones made the same
#     way with a 24-bit BMP, opened through the module's imageFromFile: the
#     preview at once (with an empty cache and from the cache), the full
#     image from imageFromFile's call and from the launch, the memory of the
#     host and the loader, next to vipsthumbnail and Pillow's thumbnail (the
#     20000 x 20000 files), the codec library alone (plain read() for the
#     BMP), Pillow's full decode and OpenCV's imread as whole processes.
# Exits non-zero when a target is missed stably (in every paired round, or
# even between the module's fastest run and the reference's slowest).
# Usage: scripts/bench.sh [DIR]
# DIR: where the generated inputs and written files go (about 2 GB, and
# 2.5 GB more while the whole-process runs go; the large files' inputs, 2.4
# GB, in DIR/previews, and their preview cache in DIR/previews/cache), kept
# afterwards; by default a
# folder in /dev/shm (memory), removed afterwards.
# KX_BENCH_ROUNDS (default 5) and KX_BENCH_PAUSE (seconds, default 3) set the
# rounds of the whole-process runs and the pause before each process.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_ROOT:-$root/build}/bench
if (( $# > 0 )); then
  data=$1
else
  data=$(mktemp -d /dev/shm/kx-bench.XXXXXX)
  trap 'rm -rf "$data"' EXIT
fi

"$root/scripts/install-deps.sh" libbenchmark-dev python3-pil python3-opencv libdeflate-dev python3-numpy libvips-tools libtiff-tools

cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DKX_BENCH=ON -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)" --target bmp_bench conversion_bench plain_io kxhost KxRaster \
  imaging_bench codec_decode png_inflate_bench thumbnail_run loadImage loader_handover large_open_run

echo
echo "==== bmp_bench (the module in process; plain read() and write() for reference)"
"$build/bin/bmp_bench" --dir="$data" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_out="$build/bmp_bench.json" --benchmark_out_format=json

echo
echo "==== peers in process, and the targets in process"
# Debian's interpreter: the one python3-pil and python3-opencv install into.
# A target missed fails the script at the end, after every figure.
verdict=0
/usr/bin/python3 "$root/bench/bmp_peers.py" --dir "$data" --kx-results "$build/bmp_bench.json" || verdict=1

echo
echo "==== imaging_bench (PNG, JPEG and TIFF through the module, the imaging library and the codec libraries alone)"
"$build/bin/imaging_bench" --dir="$data" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_out="$build/imaging_bench.json" --benchmark_out_format=json

echo
echo "==== imaging peers in process, and the imaging targets in process"
/usr/bin/python3 "$root/bench/imaging_peers.py" --dir "$data" --kx-results "$build/imaging_bench.json" || verdict=1

echo
echo "==== the first call in a fresh process: kxhost, plain_io, codec_decode and the peers as whole processes"
/usr/bin/python3 "$root/bench/process_runs.py" --dir "$data" --bin "$build/bin" \
  --rounds "${KX_BENCH_ROUNDS:-5}" --pause "${KX_BENCH_PAUSE:-3}" || verdict=1

echo
echo "==== going beyond: PNG's inflate through libdeflate and ISA-L instead of zlib (warm buffers, the computing alone)"
"$build/bin/png_inflate_bench" --dir="$data" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_out="$build/png_inflate_bench.json" --benchmark_out_format=json
/usr/bin/python3 - "$build/png_inflate_bench.json" <<'EOF'
import json
import statistics
import sys

with open(sys.argv[1]) as f:
    runs = {}
    for b in json.load(f)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(tuple(b["run_name"].split("/")[:2]), []).append(b["real_time"])
print("ms, median of the repetitions")
for name in ("png_rgb", "png_palette"):
    ms = {op: statistics.median(times) for (op, of), times in runs.items() if of == name}
    print(f"  {name}: libspng {ms['spng_decode']:.0f}, libdeflate + unfilter {ms['libdeflate_unfilter']:.0f} "
          f"({ms['spng_decode'] / ms['libdeflate_unfilter']:.2f} x as fast); inflating alone: zlib {ms['zlib_rows']:.0f}, "
          f"libdeflate {ms['libdeflate']:.0f} ({ms['zlib_rows'] / ms['libdeflate']:.2f} x); unfiltering {ms['unfilter']:.0f}")
    print(f"  {name}: ISA-L a row at a time + unfilter {ms['isal_rows_unfilter']:.0f} "
          f"({ms['spng_decode'] / ms['isal_rows_unfilter']:.2f} x as fast as libspng); inflating alone: "
          f"ISA-L {ms['isal_rows']:.0f} ({ms['zlib_rows'] / ms['isal_rows']:.2f} x zlib)")
EOF

echo
echo "==== conversion_bench (the module; memcpy for reference)"
"$build/bin/conversion_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/conversion_bench.json" --benchmark_out_format=json

echo
echo "==== conversion peers"
/usr/bin/python3 "$root/bench/conversion_peers.py" | tee "$build/conversion_peers.txt"

echo
echo "==== conversion next to its peers (ms, least of the runs; ratio: peer time / module time)"
/usr/bin/python3 - "$build/conversion_bench.json" "$build/conversion_peers.txt" <<'EOF'
import json
import re
import sys

with open(sys.argv[1]) as f:
    module = {b["run_name"].split("/")[0][3:]: b["real_time"]
              for b in json.load(f)["benchmarks"] if b.get("aggregate_name") == "min"}
with open(sys.argv[2]) as f:
    peers = {m[2]: float(m[1]) for m in (re.match(r"\s*([0-9.]+) ms  (.*)", line.rstrip()) for line in f) if m}


def line(label, ours, peer=None, name=""):
    figures = f"{peer:8.1f}  {peer / ours:5.2f}" if peer else f"{'n/a':>8}       "
    print(f"{label:40}{ours:8.1f}{figures}  {name}")


print(f"{'':40}{'module':>8}{'peer':>8}  ratio  held against")
for label, ours, theirs in [
    ("direct copy 24-bit BGR -> 32-bit BGRA", "DirectCopy_Bgr24ToBgra32",
     "direct copy 24-bit BGR -> 32-bit BGRA (cvtColor BGR2BGRA)"),
    ("direct copy 24-bit BGR -> 24-bit RGB", "DirectCopy_Bgr24ToRgb24", "24-bit red/blue exchange (cvtColor RGB2BGR)"),
    ("brightness 75, contrast 60 on 24-bit", "BrightnessContrast_Bgr24", "brightness/contrast on 24-bit (LUT)"),
    ("the same, fresh memory", "BrightnessContrast_Bgr24_Fresh", "brightness/contrast on 24-bit (LUT)"),
    ("resize to 3000 x 3000 with mirrorX", "ResizeMirrorX_Bgr24_To3000",
     "resize to 3000 x 3000 with mirrorX (resize + flip)"),
    ("8-bit indexed -> 32-bit true colour", "Indexed8ToTrueColour",
     "8-bit indexed -> 32-bit (applyColorMap + cvtColor BGR2BGRA)"),
]:
    line(label, module[ours], peers[theirs], theirs)
line("true colour -> indexed 256, 2000 x 2000", module["TrueColourToIndexed256_2000"],
     name="none: OpenCV has no nearest-palette mapping")
line("direct copy rows, warm destination", module["DirectCopyRows_Bgr24ToBgra32_WarmDestination"],
     module["Memcpy_WarmDestination"], "memcpy of the same bytes, warm destination (target 0.50)")
EOF

echo
echo "==== previews of 20000 x 20000 files next to vipsthumbnail (one thread) and Pillow"
mkdir -p "$data/previews"
/usr/bin/python3 "$root/bench/thumbnail_peers.py" --dir "$data/previews" --bin "$build/bin"

echo
echo "==== the loader's handover of the 20000 x 20000 JPEG next to libjpeg-turbo alone (one thread)"
"$build/bin/loader_handover" "$data/previews/big.jpg" || verdict=1

echo
echo "==== 20000 x 20000 and 8000 x 8000 files through imageFromFile: the preview at once, the loader's full image later"
/usr/bin/python3 "$root/bench/large_open.py" --dir "$data/previews" --bin "$build/bin" || verdict=1
exit "$verdict"
