#!/usr/bin/python3
"""Opening large files through the module: the preview at once, the loader's full image later.

    large_open.py --dir DIR --bin BIN [--rounds N] [--pause SECONDS] [--warm N] [--inputs NAME,...]

DIR holds the inputs, made there once when missing (by bench/thumbnail_peers.py,
only the sides of the inputs chosen) and reused: 20000 x 20000 ones (big.jpg of
quality 90, big.png, tiled.tif of deflated 256 x 256 tiles, striped.tif of
deflated strips of 32 rows) and 8000 x 8000 ones made the same way
(big_8000.jpg, big_8000.png, tiled_8000.tif, striped_8000.tif) with an
uncompressed 24-bit big_8000.bmp. DIR/cache is the preview cache of these runs
(XDG_CACHE_HOME, so that the user's is not touched). BIN holds large_open_run,
loadImage, codec_decode and plain_io.

Each round runs, for every input and each in a fresh process after a pause
(every other round in the opposite order):
  large_open_run --full with the preview cache emptied, the file's first
    opening: imageFromFile's time to the preview in place (and from the
    process's launch) and the host's peak resident memory by then; the time
    from imageFromFile's call (and from the launch) until the full image is in
    place, as the user waits for it; the host's and the loader's peak resident
    memory, and the host's memory before the handover and after it;
  large_open_run with the cache kept: the preview from the cache;
  the codec library alone decoding the whole file on one thread (codec_decode;
    TurboJPEG for the JPEG), for the BMP a plain read() of the file into fresh
    memory (plain_io read), as a whole process;
  Pillow's full decode (Image.open(f).load()) and OpenCV's cv2.imread, less
    python3's start with the same import, with their peak resident memory;
  for the 20000 x 20000 inputs, vipsthumbnail --size 1920 on one thread
    (VIPS_CONCURRENCY=1) and Pillow's thumbnail((1920, 1920)), as
    bench/thumbnail_peers.py runs them.
Then, once for each input, large_open_run --warm: openings in one process with
the cache emptied before each and with it kept, each timed as above. The
machine's load average is printed at the start and at the end. A BMP may open
whole, with no preview (then only its full image is timed); any other input
must give a preview.

Targets, paired within each round, met when the median of the rounds' ratios
meets them (the rounds that met them are counted):
  the full image, from imageFromFile's call and from the launch, at most 1.15 x
    the codec library alone's whole process for every PNG and TIFF; for the
    JPEGs, where new shared memory costs about half the decode, at most 1.5 x,
    and from imageFromFile's call below Pillow's full decode;
  the BMP's full image, from imageFromFile's call, below Pillow's and OpenCV's;
  the preview with an empty cache at most 0.8 x one-thread vipsthumbnail's time
    for the 20000 x 20000 JPEG and 0.5 x for its tiled TIFF (from
    imageFromFile, and from the launch next to vipsthumbnail's whole process);
    the host's peak resident memory at most 100 MB while the preview is made;
    the preview from the cache under 50 ms;
  the pixels handed over in a shared mapping with no more than 16 MB of
    anonymous memory added (every page read first).
A target missed in every round makes the exit status 1. MB: 10^6 bytes.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import thumbnail_peers
from paired_targets import PairedTargets

PYTHON = thumbnail_peers.PYTHON
MB = 1e6
SIDES = {thumbnail_peers.SIDE: False, 8000: True}  # side: with a BMP
INPUTS = [name for side, bmp in SIDES.items() for name in thumbnail_peers.input_names(side, bmp)]
PREVIEW_VS_VIPS = {"big.jpg": 0.8, "tiled.tif": 0.5}
HOST_PEAK = 100 * MB
FROM_CACHE_MS = 50
FULL_VS_LIBRARY = 1.15
FULL_VS_LIBRARY_JPEG = 1.5
HANDOVER_ANONYMOUS = 16 * MB

PILLOW_FULL = thumbnail_peers.PILLOW_IMPORT + "with open(sys.argv[1], 'rb') as f:\n    Image.open(f).load()\n"
OPENCV_IMPORT = "import sys\nimport cv2\n"
OPENCV_FULL = OPENCV_IMPORT + "assert cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED) is not None\n"


def run(argv, env):
    """Wall seconds and peak resident bytes of one process; fails on a non-zero exit."""
    seconds, peak_mib = thumbnail_peers.run_once(argv, env)
    return seconds, peak_mib * 1024 * 1024


def ours(runner, source, out, env, *options):
    """large_open_run's figures; its launch instant is handed to it just before the start."""
    argv = [runner, source, out, f"--launched={time.monotonic()}", *options]
    run(argv, env)
    with open(out) as f:
        return json.load(f)


def is_shared(figures):
    """The pixels lie in a shared mapping, none of it anonymous."""
    fields = figures["pixels_mapping"].split()
    return len(fields) > 1 and fields[1].endswith("s") and figures["pixels_mapping_Anonymous"] == 0


def spread(values, scale=1.0, digits=0):
    values = [v * scale for v in values]
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def load_average():
    return ", ".join(f"{load:.1f}" for load in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pause", type=float, default=2.0)
    parser.add_argument("--warm", type=int, default=3)
    parser.add_argument("--inputs", default=",".join(INPUTS), help="of " + ", ".join(INPUTS))
    args = parser.parse_args()
    inputs = [name for name in INPUTS if name in args.inputs.split(",")]
    load_at_start = load_average()
    print(f"load average (1, 5, 15 min) at the start: {load_at_start}", flush=True)
    for side, bmp in SIDES.items():
        if set(inputs) & set(thumbnail_peers.input_names(side, bmp)):
            thumbnail_peers.make_inputs(args.dir, side, bmp)
    cache = os.path.join(args.dir, "cache")
    out = tempfile.mkdtemp(prefix="kx-large-open-")
    env = dict(os.environ, XDG_CACHE_HOME=cache, VIPS_CONCURRENCY="1")
    runner = os.path.join(args.bin, "large_open_run")
    preview_png = os.path.join(out, "preview.png")
    figures = "figures.json"

    def empty_cache():
        shutil.rmtree(cache, ignore_errors=True)

    def ours_empty_cache(source):
        empty_cache()
        return ours(runner, source, os.path.join(out, figures), env, "--full")

    def ours_cached(source):
        figures_now = ours(runner, source, os.path.join(out, figures), env)
        if figures_now["preview"] and figures_now["cached_previews_before"] == 0:
            sys.exit(f"large_open: {source} was opened from the cache with no preview in it")
        return figures_now

    def library(source):
        if source.endswith(".bmp"):
            return run([os.path.join(args.bin, "plain_io"), "read", source], env)
        return run([os.path.join(args.bin, "codec_decode"), source], env)

    ways = {
        "empty": ours_empty_cache,
        "cached": ours_cached,
        "library": library,
        "pillow": lambda src: run([PYTHON, "-c", PILLOW_FULL, src], env),
        "pillow start": lambda src: run([PYTHON, "-c", thumbnail_peers.PILLOW_IMPORT], env),
        "opencv": lambda src: run([PYTHON, "-c", OPENCV_FULL, src], env),
        "opencv start": lambda src: run([PYTHON, "-c", OPENCV_IMPORT], env),
        "vips": lambda src: run(["vipsthumbnail", src, "--size", "1920", "-o", preview_png], env),
        "pillow thumbnail": lambda src: run([PYTHON, "-c", thumbnail_peers.PILLOW_THUMBNAIL, src, preview_png], env),
    }
    thumbnail_ways = ("vips", "pillow thumbnail")

    def ways_of(name):
        return [way for way in ways if way not in thumbnail_ways or name in thumbnail_peers.INPUTS]

    results = {name: {way: [] for way in ways_of(name)} for name in inputs}
    warm = {}
    try:
        # The opening from the cache follows the one that filled it, whatever the order.
        plan = [(name, group) for name in inputs
                for group in (("empty", "cached"),
                              *((way,) for way in ways_of(name) if way not in ("empty", "cached")))]
        print(f"{sum(len(group) for _, group in plan)} processes a round, {args.rounds} rounds, "
              f"{args.pause:g} s pause before each", flush=True)
        for round_index in range(args.rounds):
            for name, group in plan if round_index % 2 == 0 else reversed(plan):
                for way in group:
                    time.sleep(args.pause)
                    results[name][way].append(ways[way](os.path.join(args.dir, name)))
            print(f"  round {round_index + 1} done", flush=True)
        for name in inputs:
            time.sleep(args.pause)
            empty_cache()
            warm[name] = ours(runner, os.path.join(args.dir, name), os.path.join(out, figures), env,
                              f"--warm={args.warm}")
    finally:
        shutil.rmtree(out)
        empty_cache()
    load_at_end = load_average()

    previewed = {}
    for name in inputs:
        openings = [e["preview"] for e in results[name]["empty"] + results[name]["cached"]]
        if len(set(openings)) > 1:
            sys.exit(f"large_open: {name} opened with a preview in some runs and whole in others")
        previewed[name] = bool(openings[0])
        if not previewed[name] and not name.endswith(".bmp"):
            sys.exit(f"large_open: {name} opened whole, with no preview: is it large?")

    print()
    print("ms and MB (10^6 bytes), median [least-most] of the rounds, each a fresh process")
    print(f"load average (1, 5, 15 min): {load_at_start} at the start, {load_at_end} at the end")
    for name in inputs:
        r = results[name]
        empty, cached = r["empty"], r["cached"]
        size = os.path.getsize(os.path.join(args.dir, name)) / MB
        w = warm[name]
        if previewed[name]:
            print(f"\n{name} ({size:.0f} MB, {empty[0]['width']} x {empty[0]['height']}, "
                  f"preview {empty[0]['preview_width']} x {empty[0]['preview_height']}):")
            print(f"  preview, empty cache:  imageFromFile {spread([e['preview_ms'] for e in empty])}, from launch "
                  f"{spread([e['preview_from_launch_ms'] for e in empty])}; host peak "
                  f"{spread([e['host_peak_preview_bytes'] for e in empty], 1 / MB, 1)}")
            print(f"  preview, from cache:   imageFromFile {spread([c['preview_ms'] for c in cached], digits=1)}, "
                  f"from launch {spread([c['preview_from_launch_ms'] for c in cached], digits=1)}; host peak "
                  f"{spread([c['host_peak_preview_bytes'] for c in cached], 1 / MB, 1)}")
        else:
            print(f"\n{name} ({size:.0f} MB, {empty[0]['width']} x {empty[0]['height']}, opened whole, no preview):")
            print(f"  opened again, the cache kept: imageFromFile {spread([c['preview_ms'] for c in cached])}")
        loader = (f", loader peak {spread([e['loader_peak_bytes'] for e in empty], 1 / MB)}"
                  if previewed[name] else "")
        print(f"  full image, first opening: from imageFromFile's call {spread([e['full_ms'] for e in empty])}, "
              f"from launch {spread([e['full_from_launch_ms'] for e in empty])}; host peak "
              f"{spread([e['host_peak_full_bytes'] for e in empty], 1 / MB)}{loader}")
        floor = "plain read() of the file" if name.endswith(".bmp") else "codec library alone"
        print(f"  {floor}, whole process: {spread([t for t, _ in r['library']], 1e3)}; peak "
              f"{spread([m for _, m in r['library']], 1 / MB)}")
        for way, label in (("pillow", "Pillow Image.open(f).load()"), ("opencv", "OpenCV cv2.imread()")):
            net = [p[0] - s[0] for p, s in zip(r[way], r[way + " start"])]
            print(f"  {label}, less python3's start: {spread(net, 1e3)}; peak {spread([m for _, m in r[way]], 1 / MB)}")
        print(f"  warm, one process ({args.warm} openings after one): empty cache "
              f"{spread(w['warm_empty_cache_ms'])} (host peak {spread(w['warm_empty_cache_peak_bytes'], 1 / MB, 1)}),"
              f" cache kept {spread(w['warm_cached_ms'], digits=1)}; full image from imageFromFile's call "
              f"{spread(w['warm_empty_cache_full_ms'] + w['warm_cached_full_ms'])}")
        if previewed[name]:
            growth = [(e["host_touched_anon_bytes"] - e["host_preview_anon_bytes"]) / MB for e in empty]
            print(f"  handover: anonymous memory {spread([e['host_preview_anon_bytes'] for e in empty], 1 / MB, 1)} "
                  f"before, {spread([e['host_touched_anon_bytes'] for e in empty], 1 / MB, 1)} after with every page "
                  f"read; PSS {spread([e['host_preview_pss_bytes'] for e in empty], 1 / MB)} -> "
                  f"{spread([e['host_touched_pss_bytes'] for e in empty], 1 / MB)}; shmem "
                  f"{spread([e['host_touched_shmem_bytes'] for e in empty], 1 / MB)}")
            mapping = empty[-1]["pixels_mapping"].split()  # range, permissions, offset, device, inode, path
            print(f"  the pixels' mapping (last round): {mapping[1]} {' '.join(mapping[5:])}, "
                  f"{empty[-1]['pixels_mapping_Size'] / MB:.0f} MB, of it anonymous "
                  f"{empty[-1]['pixels_mapping_Anonymous'] / MB:.0f} MB; anonymous memory added "
                  f"{spread(growth, digits=1)}")
        if "vips" in r:
            thumbnail = [p[0] - s[0] for p, s in zip(r["pillow thumbnail"], r["pillow start"])]
            print(f"  vipsthumbnail, 1 thread: {spread([t for t, _ in r['vips']], 1e3)}; peak "
                  f"{spread([m for _, m in r['vips']], 1 / MB, 1)}")
            print(f"  Pillow thumbnail():      {spread(thumbnail, 1e3)}; peak "
                  f"{spread([m for _, m in r['pillow thumbnail']], 1 / MB, 1)}")

    targets = PairedTargets("targets, paired in each round: figure (median of the rounds), rounds met", 76)
    check = targets.check

    for name in inputs:
        r = results[name]
        empty, cached = r["empty"], r["cached"]
        library = [t for t, _ in r["library"]]
        full = [e["full_ms"] / 1e3 for e in empty]
        pillow = [p[0] - s[0] for p, s in zip(r["pillow"], r["pillow start"])]
        if name.endswith(".bmp"):
            opencv = [p[0] - s[0] for p, s in zip(r["opencv"], r["opencv start"])]
            check(f"{name}: full image (imageFromFile's call) / Pillow's full decode",
                  [f / p for f, p in zip(full, pillow)], 1.0, strictly=True)
            check(f"{name}: full image (imageFromFile's call) / OpenCV's imread",
                  [f / o for f, o in zip(full, opencv)], 1.0, strictly=True)
        else:
            jpeg = name.endswith(".jpg")
            bound = FULL_VS_LIBRARY_JPEG if jpeg else FULL_VS_LIBRARY
            check(f"{name}: full image (imageFromFile's call) / codec library alone",
                  [f / t for f, t in zip(full, library)], bound)
            check(f"{name}: full image from launch / codec library alone's process",
                  [e["full_from_launch_ms"] / 1e3 / t for e, t in zip(empty, library)], bound)
            if jpeg:
                check(f"{name}: full image (imageFromFile's call) / Pillow's full decode",
                      [f / p for f, p in zip(full, pillow)], 1.0, strictly=True)
        if not previewed[name]:
            continue
        if name in PREVIEW_VS_VIPS:
            vips = [t for t, _ in r["vips"]]
            check(f"{name}: preview (imageFromFile) / vipsthumbnail",
                  [e["preview_ms"] / 1e3 / v for e, v in zip(empty, vips)], PREVIEW_VS_VIPS[name])
            check(f"{name}: preview from launch / vipsthumbnail's whole process",
                  [e["preview_from_launch_ms"] / 1e3 / v for e, v in zip(empty, vips)], PREVIEW_VS_VIPS[name])
        check(f"{name}: host peak while the preview is made, MB", [e["host_peak_preview_bytes"] / MB for e in empty],
              HOST_PEAK / MB)
        check(f"{name}: preview from the cache (imageFromFile), ms", [c["preview_ms"] for c in cached],
              FROM_CACHE_MS, strictly=True)
        # A round whose pixels are not in a shared mapping of their own counts as an endless growth.
        check(f"{name}: handover, anonymous memory added, MB",
              [(e["host_touched_anon_bytes"] - e["host_preview_anon_bytes"]) / MB
               if is_shared(e) else float("inf") for e in empty], HANDOVER_ANONYMOUS / MB)
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
