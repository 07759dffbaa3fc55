#!/usr/bin/python3
"""Decodes imaging_bench's inputs with Pillow and OpenCV, and holds the module against its targets.

    imaging_peers.py --dir DIR --kx-results IMAGING_BENCH.json

DIR holds the PNG, JPEG and TIFF files imaging_bench generated. Pillow opens
and loads each file, OpenCV reads it with imread (one thread), each into new
memory as they always do; figures are the median of repeated runs. Next to
them, from imaging_bench's JSON output (every repetition): the module's
imageFromFile until it returns with the preview and until the full image is
in place, the imaging library's decodeFile and the codec library alone, warm
and in fresh memory. The
targets: the module's full image within 1.1 x the library alone's time under the same
conditions, and so ahead of the faster peer (the peers decode into fresh
memory, as the module's fresh runs do). A target missed even between the
module's fastest run and the reference's slowest makes the exit status 1.
"""

import argparse
import os
import statistics
import sys

import cv2
from PIL import Image

from bmp_peers import Targets, benchmark_runs, opencv_read, pillow_read, run_seconds
from process_runs import IMAGING_INPUTS as INPUTS

VS_LIBRARY = 1.1  # the module's time: at most 1.1 x the codec library's alone
VS_PEER = 1.0     # and level with the faster peer or ahead of it


def figure(runs):
    return f"{statistics.median(runs):7.1f} [{min(runs):.0f}-{max(runs):.0f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--kx-results", required=True)
    args = parser.parse_args()
    cv2.setNumThreads(1)

    peers = {}
    for name, file in INPUTS.items():
        path = os.path.join(args.dir, file)
        if not os.path.exists(path):
            sys.exit(f"imaging_peers: {path} is missing: run imaging_bench --dir={args.dir} first")
        peers[name] = {"Pillow": [t * 1e3 for t in run_seconds(lambda: pillow_read(path))],
                       "OpenCV": [t * 1e3 for t in run_seconds(lambda: opencv_read(path))]}
    kx, errors = benchmark_runs(args.kx_results, "real_time")  # ms

    print(f"Pillow {Image.__version__}, OpenCV {cv2.__version__} (one thread); ms, median [least-most]")
    columns = ("module_preview_fresh", "module_full_fresh", "imaging_fresh", "library_fresh", "Pillow", "OpenCV",
               "module_preview_warm", "module_full_warm", "imaging_warm", "library_warm")
    print(f"  {'':12}" + "".join(f"{column:>22}" for column in columns))
    for name in INPUTS:
        runs = {**kx.get(name, {}), **peers[name]}
        print(f"  {name:12}" + "".join(f"{figure(runs[c]) if c in runs else 'n/a':>22}" for c in columns))

    print()
    print("the codec library alone next to the faster peer (time of the faster peer / the library's, fresh memory)")
    for name in INPUTS:
        fastest = min(peers[name].values(), key=statistics.median)
        print(f"  {name:12}{statistics.median(fastest) / statistics.median(kx[name]['library_fresh']):6.2f}")

    print()
    print("targets: ratio of medians")
    targets = Targets()
    for name in INPUTS:
        ours = kx.get(name, {})
        if "module_full_fresh" not in ours:
            targets.unmeasured(f"{name}: the module", errors.get(name, {}).get("module_full_fresh", "no figures"))
            continue
        rates = {op: [1e3 / t for t in runs] for op, runs in ours.items()}
        for memory in ("warm", "fresh"):
            targets.check(f"{name}, {memory}: full image's time / library alone's time", rates["module_full_" + memory],
                          rates["library_" + memory], VS_LIBRARY, higher_is_better=False)
        fastest = [1e3 / t for t in min(peers[name].values(), key=statistics.median)]
        targets.check(f"{name}, fresh: faster peer's time / our full image's", rates["module_full_fresh"], fastest,
                      VS_PEER)
    return targets.verdict()


if __name__ == "__main__":
    sys.exit(main())
