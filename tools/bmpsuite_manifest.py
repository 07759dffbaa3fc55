#!/usr/bin/env python3
"""Writes the BMP corpus manifest that tests/services/bmpsuite_test.cpp checks.

Run by hand from the project root with a python3 that has PIL (Debian's
python3-pil), after a change of the corpus or of what the reader should do:

    python3 tools/bmpsuite_manifest.py > tests/services/bmpsuite_manifest.txt

One line per BMP file of ../shared/bmpsuite (as its INDEX.tsv lists them):

    path outcome width height alpha checksum reference

outcome   match: the reader decodes the file and its image equals the
          reference image; decodes: the reader returns an image (of that
          size) whose pixels are not compared; rejected: an empty result.
alpha     compared or ignored; '-' where nothing is compared.
checksum  FNV-1a 64 (hex) of the reference image in canonical form; '-'.

Canonical form: RGBA, 8 bits per channel, top row first, rows unpadded. The
alpha channel is compared only where the reference image has one (an alpha
band or a transparency entry): a BMP's 32-bit pixels without an alpha mask
carry a reserved byte that is no alpha, and palette entries carry a reserved
byte too. Where alpha is ignored it is 255 in the canonical form; where it is
compared, a pixel with alpha 0 is (0, 0, 0, 0), since its colour is not seen.
The test renders each decoded image into the same form.
"""

import csv
import os
import sys

from PIL import Image

CORPUS = os.path.join(os.path.dirname(__file__), '..', '..', 'shared', 'bmpsuite')

# What the reader does where that is not "match the first reference" (g/, q/)
# or "rejected" (b/, x/), and why.
DECISIONS = {
    # The file's own pixels; the other reference is stretched for viewing.
    'g/pal8nonsquare.bmp': ('match', 'r/pal8nonsquare-e.png'),
    # Pixels that run-length data skips are palette index 0.
    'q/pal4rlecut.bmp': ('match', 'r/pal4rlecut-0.png'),
    'q/pal4rletrns.bmp': ('match', 'r/pal4rletrns-0.png'),
    'q/pal8rlecut.bmp': ('match', 'r/pal8rlecut-0.png'),
    'q/pal8rletrns.bmp': ('match', 'r/pal8rletrns-0.png'),
    # OS/2 Huffman and run-length 24 codings are not read.
    'q/pal1huffmsb.bmp': ('rejected', None),
    'q/rgb24rle24.bmp': ('rejected', None),
    # Embedded JPEG and PNG (compression 4 and 5) and alpha bit fields
    # (compression 6) lie beyond the compressions read.
    'q/rgb24jpeg.bmp': ('rejected', None),
    'q/rgb24png.bmp': ('rejected', None),
    'q/rgba32abf.bmp': ('rejected', None),
    # 64-bit pixels have no layout in the raster image contract.
    'q/rgba64.bmp': ('rejected', None),
    # The stored colours are decoded; the embedded profile that would swap
    # red and green back is not applied.
    'q/rgb24prof2.bmp': ('decodes', None),
    # Bit-field channels are scaled by round(v * 255 / max). These references
    # follow other rules and differ by one step in some pixels: channels
    # wider than 8 bits cut to their top 8 bits (7187, 61754, 81284), narrow
    # ones widened by bit replication (61754); 111110's reference is the
    # 8-bit source, from which some of its 11-bit values were not rounded
    # (357 stands for 45, not 44). Either rule misses other files (1010102,
    # 3103), so no rule matches every reference.
    'q/rgb32-111110.bmp': ('decodes', None),
    'q/rgb32-7187.bmp': ('decodes', None),
    'q/rgba32-61754.bmp': ('decodes', None),
    'q/rgba32-81284.bmp': ('decodes', None),
    # Fields the reader does not use: the image decodes as stored.
    'b/badbitssize.bmp': ('decodes', None),
    'b/baddens1.bmp': ('decodes', None),
    'b/baddens2.bmp': ('decodes', None),
    'b/badfilesize.bmp': ('decodes', None),
    'b/badpalettesize.bmp': ('decodes', None),
    'b/badplanes.bmp': ('decodes', None),
    # Broken run-length data decodes as far as it makes sense.
    'b/badrle.bmp': ('decodes', None),
    'b/badrle4.bmp': ('decodes', None),
    'b/badrle4bis.bmp': ('decodes', None),
    'b/badrle4ter.bmp': ('decodes', None),
    'b/badrlebis.bmp': ('decodes', None),
    'b/badrleter.bmp': ('decodes', None),
    # Indices beyond the palette are the renderer's business.
    'b/pal8badindex.bmp': ('decodes', None),
    # Cut in its pixel data: the rows it holds.
    'b/shortfile.bmp': ('decodes', None),
}


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def has_alpha(image):
    return image.mode in ('RGBA', 'LA', 'PA') or 'transparency' in image.info


def canonical(image, alpha):
    rgba = image.convert('RGBA').tobytes()
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        if not alpha:
            out[i + 3] = 255
        elif out[i + 3] == 0:
            out[i:i + 4] = b'\0\0\0\0'
    return bytes(out)


def main():
    with open(os.path.join(CORPUS, 'INDEX.tsv'), newline='', encoding='utf-8') as index:
        rows = list(csv.DictReader(index, delimiter='\t'))
    out = sys.stdout
    out.write('# BMP corpus manifest: written by tools/bmpsuite_manifest.py, read by\n')
    out.write('# tests/services/bmpsuite_test.cpp. Columns and canonical form: see the script.\n')
    out.write('# path outcome width height alpha checksum reference\n')
    for row in sorted(rows, key=lambda r: (r['folder'], r['file'])):
        path = row['folder'] + '/' + row['file']
        refs = [r for r in row['refs'].split(',') if r and r != '-']
        default = ('match', refs[0]) if row['folder'] in ('g', 'q') and refs else ('rejected', None)
        outcome, ref = DECISIONS.get(path, default)
        if outcome == 'rejected':
            out.write(f'{path} rejected 0 0 - - -\n')
            continue
        width, height = int(row['width']), abs(int(row['height']))
        if outcome == 'decodes':
            out.write(f'{path} decodes {width} {height} - - -\n')
            continue
        with Image.open(os.path.join(CORPUS, ref)) as image:
            alpha = has_alpha(image)
            data = canonical(image, alpha)
            width, height = image.size
        mode = 'compared' if alpha else 'ignored'
        out.write(f'{path} match {width} {height} {mode} {fnv1a64(data):016x} {ref}\n')


if __name__ == '__main__':
    main()
