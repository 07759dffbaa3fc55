#!/usr/bin/python3
"""Writes expected.tsv: for every `ok` TIFF of the image corpus, the size, the
depth the decoder keeps and the MD5 of its pixels as RGBA, top row first,
rendered by an independent decoder (Debian's Pillow 9.4 with numpy).

Where Pillow is not the answer, the rendering follows our rules instead:
16-bit grey is reduced to its high byte (Pillow clips it), and associated
alpha is taken as stored and un-premultiplied with rounding (Pillow
truncates). Pillow reads separate planes of associated alpha already
un-premultiplied (and tiffcp cannot make 16-bit planes contiguous), so such
a file takes the stored values of its contiguous twin, once Pillow shows the
two the same.

Run from the project root: tests/platform/imaging/data/tiff/reference.py
"""
import hashlib
import os

import numpy as np
from PIL import Image

CORPUS = os.path.join("..", "shared", "imagecorpus")
HERE = os.path.dirname(os.path.abspath(__file__))


def depth(im):
    tags = im.tag_v2
    photometric = tags.get(262)
    bits = tags.get(258, (1,))
    bits = bits[0] if isinstance(bits, tuple) else bits
    extra = tags.get(338, ())
    extra = extra if isinstance(extra, tuple) else (extra,)
    if extra and extra[0] in (1, 2):
        return 32
    if photometric in (0, 1, 3):
        return 1 if bits == 1 else 4 if bits in (2, 4) else 8
    return 24


# Separate planes of associated alpha, and the contiguous file of the same pixels.
TWINS = {"tiff/tiff_strip_planar_16bit_RGBa.tiff": "tiff/tiff_16bit_RGBa.tiff"}


def corpus(path):
    return os.path.join(CORPUS, path)


def rgba(path):
    im = Image.open(corpus(path))
    bits = depth(im)
    premultiplied = im.tile and im.tile[0][3][0].startswith("RGBa")
    if path in TWINS:
        twin = Image.open(corpus(TWINS[path]))
        assert np.array_equal(np.array(im.convert("RGBA")), np.array(twin.convert("RGBA")))
        im = Image.open(corpus(TWINS[path]))
    # Read associated alpha as stored, to un-premultiply it our way.
    if premultiplied:
        im.tile = [(t[0], t[1], t[2], ("RGBA" + t[3][0][4:],) + tuple(t[3][1:])) for t in im.tile]
    im.load()
    if im.mode.startswith("I;16"):
        grey = (np.array(im).astype(np.uint32) >> 8).astype(np.uint8)
        pixels = np.dstack([grey, grey, grey, np.full_like(grey, 255)])
    else:
        pixels = np.array(im.convert("RGBA")).astype(np.uint32)
        if premultiplied:
            alpha = pixels[..., 3:4]
            colour = (pixels[..., :3] * 255 + alpha // 2) // np.maximum(alpha, 1)
            pixels[..., :3] = np.where(alpha == 0, 0, np.minimum(colour, 255))
        pixels = pixels.astype(np.uint8)
    height, width = pixels.shape[:2]
    return width, height, bits, hashlib.md5(np.ascontiguousarray(pixels).tobytes()).hexdigest()


def main():
    lines = ["path\twidth\theight\tbits\trgba_md5"]
    with open(corpus("MANIFEST.tsv")) as manifest:
        for line in manifest.read().splitlines()[1:]:
            path, form, outcome = line.split("\t")[:3]
            if form == "TIFF" and outcome == "ok":
                width, height, bits, md5 = rgba(path)
                lines.append(f"{path}\t{width}\t{height}\t{bits}\t{md5}")
    with open(os.path.join(HERE, "expected.tsv"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
