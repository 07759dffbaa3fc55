#!/usr/bin/env python3
"""The closest work to bench/conversion_bench.cpp done by OpenCV on one thread.

Same sizes and the same generated pattern; every figure is the best of a few
runs, in milliseconds, output arrays allocated by each call as the
conversion allocates its snapshot. Needs python3-opencv (numpy comes with it).
"""
import sys
import time

try:
    import cv2
    import numpy as np
except ImportError as missing:
    sys.exit(f"conversion_peers.py needs OpenCV for Python (python3-opencv): {missing}")

SIDE = 8000
RESIZED_SIDE = 3000
INDEXING_SIDE = 2000
RUNS = 5


def pattern(side, channels):
    """The benchmark's pattern: (x*(c+1) + y*(3-c) + ((x^y)&15)) >> 2, per channel."""
    y, x = np.mgrid[0:side, 0:side].astype(np.uint32)
    planes = [((x * (c + 1) + y * (3 - c) + ((x ^ y) & 15)) >> 2).astype(np.uint8) for c in range(channels)]
    return planes[0] if channels == 1 else np.dstack(planes)


def best_ms(work):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best * 1000.0


def main():
    cv2.setNumThreads(1)
    bgr = pattern(SIDE, 3)
    indexed = pattern(SIDE, 1)
    tone = np.clip(np.arange(256) + 63.5, 0, 254).astype(np.uint8)
    colour_map = np.dstack([(np.arange(256) * 3) & 255, 255 - np.arange(256), (np.arange(256) * 7) & 255])
    colour_map = colour_map.astype(np.uint8).reshape(256, 1, 3)

    figures = [
        ("direct copy 24-bit BGR -> 32-bit BGRA (cvtColor BGR2BGRA)",
         lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2BGRA)),
        ("24-bit red/blue exchange (cvtColor RGB2BGR)",
         lambda: cv2.cvtColor(bgr, cv2.COLOR_RGB2BGR)),
        ("brightness/contrast on 24-bit (LUT)",
         lambda: cv2.LUT(bgr, tone)),
        ("mirrorX on 24-bit (flip horizontal)",
         lambda: cv2.flip(bgr, 1)),
        ("resize to 3000 x 3000, nearest (resize)",
         lambda: cv2.resize(bgr, (RESIZED_SIDE, RESIZED_SIDE), interpolation=cv2.INTER_NEAREST)),
        ("resize to 3000 x 3000 with mirrorX (resize + flip)",
         lambda: cv2.flip(cv2.resize(bgr, (RESIZED_SIDE, RESIZED_SIDE), interpolation=cv2.INTER_NEAREST), 1)),
        ("8-bit indexed -> true colour (applyColorMap, 3 bytes out)",
         lambda: cv2.applyColorMap(indexed, colour_map)),
        ("8-bit indexed -> 32-bit (applyColorMap + cvtColor BGR2BGRA)",
         lambda: cv2.cvtColor(cv2.applyColorMap(indexed, colour_map), cv2.COLOR_BGR2BGRA)),
    ]
    print(f"OpenCV {cv2.__version__}, one thread, {SIDE} x {SIDE} sources, best of {RUNS}")
    for name, work in figures:
        print(f"{best_ms(work):9.1f} ms  {name}")
    print(f"{'n/a':>9}     true colour -> indexed against a 256-colour palette: OpenCV has no "
          f"nearest-palette mapping ({INDEXING_SIDE} x {INDEXING_SIDE} in conversion_bench)")


if __name__ == "__main__":
    main()
