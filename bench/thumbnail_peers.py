#!/usr/bin/python3
"""Previews of 20000 x 20000 files: ours next to vipsthumbnail and Pillow.

    thumbnail_peers.py --dir DIR --bin BIN [--rounds N] [--pause SECONDS]

DIR holds the inputs, made here when missing: a quality-90 JPEG, a PNG, a
TIFF of deflated 256 x 256 tiles and one of deflated strips of 32 rows, all
20000 x 20000 of smooth shapes with some noise. BIN holds
thumbnail_run. Each round runs, for every input and each in a fresh process
after a pause: thumbnail_run gdiplus (the module's GDI+ path: measure, make
the thumbnail with the longer side 1920, save it as PNG), thumbnail_run ex
(GetThumbnailEx, which saves its PNG to the cache), vipsthumbnail --size 1920
on one thread (VIPS_CONCURRENCY=1) writing PNG, and Pillow's
thumbnail((1920, 1920)) saved as PNG, less python3's start with the same
import. Reported: the median wall time from start to exit and the peak
resident memory of each (the child's getrusage), and our time over
vipsthumbnail's, paired within each round.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"  # Debian's: the one python3-pil and python3-numpy install into
SIDE = 20000

# FOLDER SIDE (a multiple of 500) TAG [bmp]: the files of one side, the
# TIFF files to be made from raw{TAG}.tif.
MAKE_INPUTS = r"""
import sys, numpy
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
folder, n, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = numpy.random.default_rng(7)
x = numpy.arange(n, dtype=numpy.float32)
pixels = numpy.empty((n, n, 3), numpy.uint8)
for top in range(0, n, 500):
    y = numpy.arange(top, top + 500, dtype=numpy.float32)[:, None]
    shapes = [128 + 60 * numpy.sin(x / 310 + c) + 45 * numpy.sin(y / 170 + 2 * c) + 20 * numpy.sin((x + y) / 37)
              for c in range(3)]
    band = numpy.stack(shapes, axis=-1) + rng.integers(-4, 5, (500, n, 3), dtype=numpy.int16)
    pixels[top:top + 500] = numpy.clip(band, 0, 255).astype(numpy.uint8)
image = Image.fromarray(pixels)
image.save(f"{folder}/big{tag}.jpg", quality=90)
image.save(f"{folder}/big{tag}.png", compress_level=6)
if "bmp" in sys.argv[4:]:
    image.save(f"{folder}/big{tag}.bmp")
image.save(f"{folder}/raw{tag}.tif")
"""

PILLOW_IMPORT = "import sys\nfrom PIL import Image\nImage.MAX_IMAGE_PIXELS = None\n"
PILLOW_THUMBNAIL = (PILLOW_IMPORT + "image = Image.open(sys.argv[1])\nimage.thumbnail((1920, 1920))\n"
                    "image.save(sys.argv[2])\n")

def side_tag(side):
    """What the names of a side's inputs carry: nothing for 20000 x 20000, _8000 for 8000 x 8000."""
    return "" if side == SIDE else f"_{side}"


def input_names(side=SIDE, bmp=False):
    """The inputs of one side: a JPEG, a PNG, a tiled and a striped TIFF, and a 24-bit BMP when asked."""
    tag = side_tag(side)
    return ([f"big{tag}.jpg", f"big{tag}.png", f"tiled{tag}.tif", f"striped{tag}.tif"] +
            ([f"big{tag}.bmp"] if bmp else []))


INPUTS = input_names()


def make_inputs(folder, side=SIDE, bmp=False):
    """Makes the inputs of input_names(side, bmp) in folder unless they are all there."""
    names = input_names(side, bmp)
    if all(os.path.exists(os.path.join(folder, name)) for name in names):
        return
    print(f"making the {side} x {side} inputs in {folder}" + (" (a few minutes)" if side == SIDE else ""), flush=True)
    tag = side_tag(side)
    subprocess.run([PYTHON, "-c", MAKE_INPUTS, folder, str(side), tag, *(["bmp"] if bmp else [])], check=True)
    raw = os.path.join(folder, f"raw{tag}.tif")
    # Deflated with the horizontal predictor; -m 0: the source is one strip (1.2 GB at 20000 x 20000).
    subprocess.run(["tiffcp", "-m", "0", "-c", "zip:2", "-t", "-w", "256", "-l", "256", raw,
                    os.path.join(folder, names[2])], check=True)
    subprocess.run(["tiffcp", "-m", "0", "-c", "zip:2", "-r", "32", raw, os.path.join(folder, names[3])],
                   check=True)
    os.remove(raw)


def run_once(argv, env=None):
    """Wall seconds and peak resident MB of one process; fails on a non-zero exit."""
    begin = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    error = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - begin
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed: {error.decode(errors='replace')}")
    return seconds, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pause", type=float, default=2.0)
    args = parser.parse_args()
    make_inputs(args.dir)
    out = tempfile.mkdtemp(prefix="kx-thumbnails-")
    env = dict(os.environ, XDG_CACHE_HOME=out, VIPS_CONCURRENCY="1")
    runner = os.path.join(args.bin, "thumbnail_run")
    ways = {
        "ours, GDI+ path": lambda src, dst: [runner, "gdiplus", src, dst],
        "ours, GetThumbnailEx": lambda src, dst: [runner, "ex", src],
        "vipsthumbnail, 1 thread": lambda src, dst: ["vipsthumbnail", src, "--size", "1920", "-o", dst],
        "Pillow thumbnail()": lambda src, dst: [PYTHON, "-c", PILLOW_THUMBNAIL, src, dst],
    }
    try:
        for name in INPUTS:
            source = os.path.join(args.dir, name)
            times = {way: [] for way in ways}
            memory = {way: [] for way in ways}
            ratios = []
            for _ in range(args.rounds):
                for way, argv in ways.items():
                    time.sleep(args.pause)
                    seconds, megabytes = run_once(argv(source, os.path.join(out, "preview.png")), env)
                    if way.startswith("Pillow"):
                        seconds -= run_once([PYTHON, "-c", PILLOW_IMPORT], env)[0]
                    times[way].append(seconds)
                    memory[way].append(megabytes)
                ratios.append(times["ours, GDI+ path"][-1] / times["vipsthumbnail, 1 thread"][-1])
            size = os.path.getsize(source) / 2**20
            print(f"\n{name} ({size:.0f} MiB), median of {args.rounds} rounds:")
            for way in ways:
                print(f"  {way:26} {statistics.median(times[way]):7.3f} s   peak {statistics.median(memory[way]):7.1f} MB")
            print(f"  ours (GDI+ path) / vipsthumbnail: {statistics.median(ratios):.2f}")
    finally:
        shutil.rmtree(out)


if __name__ == "__main__":
    main()
