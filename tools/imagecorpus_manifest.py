#!/usr/bin/env python3
"""Writes the image corpus manifest that tests/services/imagecorpus_test.cpp checks.

Run by hand from the project root with Debian's python3 and its PIL
(python3-pil 9.4), after a change of the corpus or of what the decoders should do:

    /usr/bin/python3 tools/imagecorpus_manifest.py > tests/services/imagecorpus_manifest.txt

One line per image of ../shared/imagecorpus (as its MANIFEST.tsv lists them):

    path outcome width height alpha checksum

outcome   match: the file opens and its image equals Pillow's rendering;
          decodes: the file opens with that size, its pixels not compared
          (the reason is in DECISIONS below); safe: the file either fails
          cleanly or opens as a sane image (the corpus's fail-or-safe).
alpha     compared or ignored; '-' where nothing is compared.
checksum  FNV-1a 64 (hex) of the reference rendering in canonical form; '-'.

Canonical form: as tools/bmpsuite_manifest.py says (RGBA, top row first,
alpha compared only where the reference has it, a pixel with alpha 0 all 0).
Where Pillow holds 16-bit samples, the reference takes their high byte, as
the decoders do.
"""

import csv
import os
import sys

from PIL import Image, ImageOps

sys.path.insert(0, os.path.dirname(__file__))
from bmpsuite_manifest import canonical, fnv1a64, has_alpha  # noqa: E402

CORPUS = os.path.join(os.path.dirname(__file__), '..', '..', 'shared', 'imagecorpus')

# Files where the decoders part from Pillow's rendering, and why.
DECISIONS = {
    # Pillow 9.4 compares the tRNS grey of a 4-bit image with samples already
    # scaled to 8 bits, so it finds nothing transparent. The PNG decoder's
    # own tests hold the corrected pixels.
    'png/ftbbn0g04.png': 'decodes',
    'png/interlaced/iftbbn0g04.png': 'decodes',
    # Pillow 9.4 ignores the attribute (alpha) bit of 16-bit TGA pixels; the
    # TGA decoder's tests hold the pixels with alpha.
    'tga/rgba16.tga': 'decodes',
    # Associated alpha: the TIFF decoder un-premultiplies with rounding,
    # Pillow truncates (a difference of 1); its tests hold the rounded pixels.
    'tiff/pil136.tiff': 'decodes',
    'tiff/tiff_16bit_RGBa.tiff': 'decodes',
    'tiff/tiff_strip_planar_16bit_RGBa.tiff': 'decodes',
}


def reference(path):
    with Image.open(os.path.join(CORPUS, path)) as image:
        image.seek(0)
        image.load()
        # The decoders show a JPEG as its Exif orientation says, as Pillow's
        # exif_transpose does (Pillow's open leaves it unapplied).
        if image.format == 'JPEG':
            image = ImageOps.exif_transpose(image)
        if image.mode in ('I', 'I;16', 'I;16B', 'I;16L', 'I;16N'):
            image = image.point(lambda v: v / 256.0).convert('L') if image.mode == 'I' else \
                image.convert('I').point(lambda v: v / 256.0).convert('L')
        alpha = has_alpha(image)
        return image.size, alpha, canonical(image, alpha)


def main():
    with open(os.path.join(CORPUS, 'MANIFEST.tsv'), newline='', encoding='utf-8') as index:
        rows = list(csv.DictReader(index, delimiter='\t'))
    out = sys.stdout
    out.write('# Image corpus manifest: written by tools/imagecorpus_manifest.py, read by\n')
    out.write('# tests/services/imagecorpus_test.cpp. Columns and canonical form: see the script.\n')
    out.write('# path outcome width height alpha checksum\n')
    for row in sorted(rows, key=lambda r: r['path']):
        path = row['path']
        if row['outcome'] != 'ok':
            out.write(f'{path} safe 0 0 - -\n')
            continue
        width, height = int(row['width']), int(row['height'])
        if DECISIONS.get(path, 'match') == 'decodes':
            out.write(f'{path} decodes {width} {height} - -\n')
            continue
        try:
            (width, height), alpha, data = reference(path)
        except Exception as error:  # Pillow cannot render it: size only
            sys.stderr.write(f'{path}: {error}\n')
            out.write(f'{path} decodes {width} {height} - -\n')
            continue
        mode = 'compared' if alpha else 'ignored'
        out.write(f'{path} match {width} {height} {mode} {fnv1a64(data):016x}\n')


if __name__ == '__main__':
    main()
