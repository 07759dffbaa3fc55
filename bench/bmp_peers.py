#!/usr/bin/python3
"""Times the work of bmp_bench with Pillow and OpenCV on the same files.

    bmp_peers.py --dir DIR [--kx-results BMP_BENCH.json]

DIR holds the inputs bmp_bench generated. Each peer reads every file into
memory (new memory on every run: numpy and Pillow map large arrays anew), and
writes the image it read as an uncompressed BMP to a name that does not exist
yet and over the file of the same size it wrote before, which it truncates.
Figures are MB/s of pixel data as bmp_bench counts it (width x height x bytes
per pixel of the file's depth), from the median of repeated runs. With
--kx-results (bmp_bench's JSON output, every repetition) the ratios against
the targets follow: the module's fresh reading is held against the peers', as
the peers read into new memory too. A target that is missed even between the
module's fastest run and the reference's slowest is a stable miss and makes
the exit status 1.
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
VS_PLAIN = 0.9    # reading and saving: at least 0.9 x plain read() / write() of the same bytes
VS_PEER = 1.0     # and at least level with the faster peer doing the same
ADJUST_VS_PLAIN = 1.3  # open, adjust and save: within 1.3 x open and save


def bmp_shape(path):
    with open(path, "rb") as f:
        header = f.read(54)
    width, height, _, depth, compression = struct.unpack_from("<iiHHI", header, 18)
    return width, abs(height), depth, compression


def run_seconds(work, prepare=lambda: None, min_runs=3, max_runs=15, budget=2.0):
    """Wall times of work(); setup and clean-up stay outside the clock."""
    times = []
    started = time.perf_counter()
    while len(times) < max_runs and (len(times) < min_runs or time.perf_counter() - started < budget):
        prepare()
        gc.collect()
        begin = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - begin)
        del result
    return times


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


def remover(path):
    def remove():
        if os.path.exists(path):
            os.remove(path)
    return remove


def measure(directory):
    """{input: {"compressed": bool, op: {peer: [MB/s of each run]}}}, op read, save_new, save_over."""
    results = {}
    for name in INPUTS:
        path = os.path.join(directory, name + ".bmp")
        if not os.path.exists(path):
            sys.exit(f"bmp_peers: {path} is missing: run bmp_bench --dir={directory} first")
        width, height, depth, compression = bmp_shape(path)
        mb = width * height * (depth // 8) / 1e6

        pillow_image = pillow_read(path)
        opencv_image = opencv_writable(opencv_read(path), depth)
        pillow_new = os.path.join(directory, "pillow_new_" + name + ".bmp")
        opencv_new = os.path.join(directory, "opencv_new_" + name + ".bmp")
        pillow_over = os.path.join(directory, "pillow_" + name + ".bmp")
        opencv_over = os.path.join(directory, "opencv_" + name + ".bmp")
        pillow_image.save(pillow_over, format="BMP")
        cv2.imwrite(opencv_over, opencv_image)

        figures = {
            ("read", "Pillow"): run_seconds(lambda: pillow_read(path)),
            ("read", "OpenCV"): run_seconds(lambda: opencv_read(path)),
            ("save_new", "Pillow"): run_seconds(lambda: pillow_image.save(pillow_new, format="BMP"), remover(pillow_new)),
            ("save_new", "OpenCV"): run_seconds(lambda: cv2.imwrite(opencv_new, opencv_image), remover(opencv_new)),
            ("save_over", "Pillow"): run_seconds(lambda: pillow_image.save(pillow_over, format="BMP")),
            ("save_over", "OpenCV"): run_seconds(lambda: cv2.imwrite(opencv_over, opencv_image)),
        }
        results[name] = {"compressed": compression != 0}
        for (op, peer), times in figures.items():
            results[name].setdefault(op, {})[peer] = [mb / t for t in times]
        del pillow_image, opencv_image
    return results


class Targets:
    """Ratios of medians against targets, printed as they are checked."""

    def __init__(self):
        self.met_all = True
        self.stable_miss = False

    def check(self, label, ours, reference, target, higher_is_better=True):
        """ours and reference: rates (higher is faster). higher_is_better=False holds the ratio of times
        (ours / reference) against the target. A miss even between the module's fastest run and the
        reference's slowest is stable."""
        ratio = statistics.median(ours) / statistics.median(reference)
        best = max(ours) / min(reference)
        if not higher_is_better:
            ratio, best = 1 / ratio, 1 / best
        meets = (lambda r: r >= target) if higher_is_better else (lambda r: r <= target)
        verdict = "ok" if meets(ratio) else "MISSED" + ("" if meets(best) else " (stable)")
        self.met_all = self.met_all and meets(ratio)
        self.stable_miss = self.stable_miss or not meets(best)
        sign = ">=" if higher_is_better else "<="
        print(f"  {label:58}{ratio:6.2f}  ({sign} {target})  {verdict}")

    def unmeasured(self, label, why):
        """A target that could not be measured: missed, and stably."""
        self.met_all = False
        self.stable_miss = True
        print(f"  {label:58}  MISSED (not measured: {why})")

    def verdict(self):
        """Prints the outcome; the exit status: 1 on a stable miss."""
        print()
        print("all targets met" if self.met_all else
              "some targets missed" + (", some stably" if self.stable_miss else ", none stably"))
        return 1 if self.stable_miss else 0


def benchmark_runs(path, field):
    """Google Benchmark's JSON output, runs named OP/LABEL: {label: {op: [field of each repetition]}} and
    {label: {op: error message}} of the runs that stopped with an error."""
    with open(path) as f:
        report = json.load(f)
    figures, errors = {}, {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        op, label = entry["run_name"].split("/")[:2]
        if entry.get("error_occurred"):
            errors.setdefault(label, {})[op] = entry.get("error_message", "")
        else:
            figures.setdefault(label, {}).setdefault(op, []).append(entry[field])
    return figures, errors


def load_kx(path):
    """bmp_bench's runs: {input: {op: [MB/s of each repetition]}}."""
    figures, _ = benchmark_runs(path, "MB/s")
    return {label.rsplit("_", 1)[0]: runs for label, runs in figures.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--kx-results")
    args = parser.parse_args()

    print(f"Pillow {Image.__version__}, OpenCV {cv2.__version__}; MB/s of pixel data, median [least-most]")
    peers = measure(args.dir)
    for name in INPUTS:
        for op in ("read", "save_new", "save_over"):
            cells = "".join(f"   {peer} {statistics.median(runs):6.0f} [{min(runs):.0f}-{max(runs):.0f}]"
                            for peer, runs in peers[name][op].items())
            print(f"  {op:9} {name:13}{cells}")
    if not args.kx_results:
        return 0

    kx = load_kx(args.kx_results)
    print()
    print("module in process, MB/s, median [least-most] of the repetitions; targets: ratio of medians")
    targets = Targets()
    check = targets.check

    def figure(runs):
        return f"{statistics.median(runs):6.0f} [{min(runs):.0f}-{max(runs):.0f}]"

    for name in INPUTS:
        ours = kx[name]
        print(f"  {name}: " + ", ".join(f"{op} {figure(runs)}" for op, runs in ours.items()))
    print()
    for name in INPUTS:
        ours = kx[name]
        compressed = peers[name]["compressed"]
        for memory in ("warm", "fresh"):
            if not compressed:  # a compressed file's read() moves fewer bytes than the image holds
                check(f"read {name}, {memory}: x plain read() into {memory} memory", ours["read_" + memory],
                      ours["plain_read_" + memory], VS_PLAIN)
        fastest = max(peers[name]["read"].values(), key=statistics.median)
        check(f"read {name}, fresh: x faster peer", ours["read_fresh"], fastest, VS_PEER)
        for target in ("new", "over"):
            check(f"save {name} {target}: x plain write() {target}", ours["save_" + target],
                  ours["plain_write_" + target], VS_PLAIN)
            fastest = max(peers[name]["save_" + target].values(), key=statistics.median)
            check(f"save {name} {target}: x faster peer", ours["save_" + target], fastest, VS_PEER)
        for memory in ("warm", "fresh"):
            if "open_adjust_save_" + memory in ours:
                check(f"open+adjust+save {name}, {memory}: time / open+save time", ours["open_adjust_save_" + memory],
                      ours["open_save_" + memory], ADJUST_VS_PLAIN, higher_is_better=False)
    return targets.verdict()


if __name__ == "__main__":
    sys.exit(main())
