#!/usr/bin/python3
"""Times the work of bmp_bench with Pillow and OpenCV on the same files.

    bmp_peers.py --dir DIR [--kx-results BMP_BENCH.json]

DIR holds the inputs bmp_bench generated. Each peer reads every file into
memory and writes the image it read back as an uncompressed BMP over the file
it wrote before, as the module does in bmp_bench's write. Figures are MB/s of
pixel data as bmp_bench counts it (width x height x bytes per pixel of the
file's depth), from the median of repeated runs. With --kx-results
(bmp_bench's JSON output) the ratios against the targets follow.
"""

import argparse
import gc
import json
import os
import statistics
import struct
import sys
import time

import cv2
import numpy
from PIL import Image

INPUTS = ["rgb24", "pal8", "rle8_drawing"]
READ_VS_PEER = 2.0     # reading: at least twice the faster peer
READ_VS_PLAIN = 0.5    # reading: at least half of a plain read() of the file
                       # (uncompressed files: a compressed file's read() moves fewer bytes)
WRITE_VS_PEER = 1.5    # writing: at least 1.5 times the faster peer


def bmp_shape(path):
    with open(path, "rb") as f:
        header = f.read(54)
    width, height, _, depth, compression = struct.unpack_from("<iiHHI", header, 18)
    return width, abs(height), depth, compression


def median_seconds(work, min_runs=3, max_runs=15, budget=2.0):
    """Median wall time of work(); setup and clean-up stay outside the clock."""
    times = []
    started = time.perf_counter()
    while len(times) < max_runs and (len(times) < min_runs or time.perf_counter() - started < budget):
        gc.collect()
        begin = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - begin)
        del result
    return statistics.median(times)


def pillow_read(path):
    # From an open file rather than a name: given a name, Pillow maps an
    # uncompressed palette file instead of reading it, and the pixels would
    # only be read when first touched, after the clock stops.
    with open(path, "rb") as f:
        image = Image.open(f)
        image.load()
    return image


def opencv_read(path):
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise RuntimeError("OpenCV cannot read " + path)
    return image


def opencv_writable(image, depth):
    # OpenCV has no palettes: an 8-bit file is read as colour. Writing one
    # channel gives the same kind of file as the module writes (8-bit pixels
    # and a 256-entry palette).
    if depth == 8 and image.ndim == 3:
        return numpy.ascontiguousarray(image[:, :, 0])
    return image


def measure(directory):
    results = {}
    for name in INPUTS:
        path = os.path.join(directory, name + ".bmp")
        if not os.path.exists(path):
            sys.exit(f"bmp_peers: {path} is missing: run bmp_bench --dir={directory} first")
        width, height, depth, compression = bmp_shape(path)
        mb = width * height * (depth // 8) / 1e6

        pillow_image = pillow_read(path)
        opencv_image = opencv_writable(opencv_read(path), depth)
        pillow_out = os.path.join(directory, "pillow_" + name + ".bmp")
        opencv_out = os.path.join(directory, "opencv_" + name + ".bmp")

        figures = {
            ("read", "Pillow"): median_seconds(lambda: pillow_read(path)),
            ("read", "OpenCV"): median_seconds(lambda: opencv_read(path)),
            ("write", "Pillow"): median_seconds(lambda: pillow_image.save(pillow_out, format="BMP")),
            ("write", "OpenCV"): median_seconds(lambda: cv2.imwrite(opencv_out, opencv_image)),
        }
        results[name] = {"compressed": compression != 0}
        for (op, peer), seconds in figures.items():
            results[name].setdefault(op, {})[peer] = mb / seconds
        del pillow_image, opencv_image
    return results


def load_kx(path):
    """bmp_bench's medians: {input: {op: MB/s}}, op read, plain_read, write, write_new, plain_write."""
    with open(path) as f:
        report = json.load(f)
    figures = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        op, label = entry["run_name"].split("/")[:2]
        figures.setdefault(label.rsplit("_", 1)[0], {})[op] = entry["MB/s"]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--kx-results")
    args = parser.parse_args()

    print(f"Pillow {Image.__version__}, OpenCV {cv2.__version__}; MB/s of pixel data, median")
    peers = measure(args.dir)
    for name in INPUTS:
        for op in ("read", "write"):
            row = peers[name][op]
            print(f"  {op:5} {name:13} Pillow {row['Pillow']:8.0f}   OpenCV {row['OpenCV']:8.0f}")
    if not args.kx_results:
        return 0

    kx = load_kx(args.kx_results)
    print()
    print(f"{'':20}{'module':>9}{'plain I/O':>14}{'best peer':>11}   ratio (target)")
    met = True
    for name in INPUTS:
        ours = kx[name]
        best_read = max(peers[name]["read"].values())
        best_write = max(peers[name]["write"].values())
        checks = [
            ("read", ours["read"], f"{ours['plain_read']:14.0f}{best_read:11.0f}",
             ours["read"] / best_read, READ_VS_PEER, "x peer"),
            ("", None, "", ours["read"] / ours["plain_read"],
             None if peers[name]["compressed"] else READ_VS_PLAIN, "x read()"),
            ("write", ours["write"], f"{ours['plain_write']:14.0f}{best_write:11.0f}",
             ours["write"] / best_write, WRITE_VS_PEER, "x peer"),
            ("", None, "", ours["write"] / ours["plain_write"], None, "x write()"),
            ("new file", ours["write_new"], "", ours["write_new"] / best_write, None, "x peer"),
        ]
        for op, value, middle, ratio, target, unit in checks:
            if target is None:
                verdict = "(no target: compressed file)" if unit == "x read()" else "(no target)"
            else:
                verdict = f"(>= {target}) " + ("ok" if ratio >= target else "BELOW TARGET")
                met = met and ratio >= target
            label = f"{op} {name}" if op else ""
            figure = f"{value:9.0f}" if value is not None else f"{'':9}"
            print(f"{label:20}{figure}{middle or ' ' * 25}   {ratio:5.2f} {unit} {verdict}")
    print()
    print("all targets met" if met else "some targets not met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
