#!/usr/bin/python3
"""The first call in a fresh process: kxhost, plain read()/write(), the codec libraries and the peers.

    process_runs.py --dir DIR --bin BIN [--rounds N] [--pause SECONDS] [--inputs NAME,...]

DIR holds the inputs bmp_bench and imaging_bench generated; BIN holds kxhost,
plain_io and codec_decode. Each piece of work runs as a whole process, timed
from start to exit: `kxhost info` (open an image), `kxhost convert IN OUT`
(open and save, to a new name and over a file of the same size), `kxhost
convert IN OUT --brightness 75 --contrast 60`; next to them plain_io (read()
into fresh memory of the kind the module's images get, write() to a new name
or truncating) and Pillow and OpenCV doing the same work in python3, less the
interpreter's start-up with the same imports, timed in the same round. The
PNG, JPEG and TIFF inputs are only opened, and held against codec_decode (the
codec library alone decoding into fresh memory of that kind) instead of
plain_io.

Every round runs every piece of work once (every other round in the opposite
order), after a pause: the memory the last
process freed is given back to the system, as it is by the time a user opens
the next file (on a virtual machine with free page reporting the hypervisor
takes it back within seconds, and faulting it in again costs several times
the kernel's zeroing). Figures are medians over the rounds; ratios are taken
in each round; a target is met when the median of its ratios meets it, and
the rounds that met it are counted. A target missed in every round is a
stable miss and makes the exit status 1.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

from paired_targets import PairedTargets

PYTHON = "/usr/bin/python3"  # Debian's: the one python3-pil and python3-opencv install into

PILLOW_IMPORT = "import sys\nfrom PIL import Image\n"
PILLOW_OPEN = PILLOW_IMPORT + "with open(sys.argv[1], 'rb') as f:\n    image = Image.open(f)\n    image.load()\n"
PILLOW_SAVE = "image.save(sys.argv[2], format='BMP')\n"
# Brightness and contrast as a table over every channel, as the module does.
PILLOW_ADJUST = "image = image.point([min(255, max(0, int((i - 128) * 1.4 + 160))) for i in range(256)] * 3)\n"

OPENCV_IMPORT = "import sys\nimport cv2\nimport numpy\n"
OPENCV_OPEN = OPENCV_IMPORT + "image = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)\nassert image is not None\n"
# OpenCV reads a palette file as colour: one channel of it is a file of the
# same kind as the module writes (8-bit pixels and a palette).
OPENCV_SAVE = ("if image.ndim == 3 and sys.argv[3] == '8':\n    image = numpy.ascontiguousarray(image[:, :, 0])\n"
               "assert cv2.imwrite(sys.argv[2], image)\n")
OPENCV_ADJUST = ("image = cv2.LUT(image, numpy.array([min(255, max(0, int((i - 128) * 1.4 + 160)))"
                 " for i in range(256)], numpy.uint8))\n")

INPUTS = [("rgb24", 24), ("pal8", 8), ("rle8_drawing", 8)]
# Encoded images, only opened: name and file (imaging_bench writes them).
IMAGING_INPUTS = {"png_rgb": "png_rgb.png", "png_palette": "png_palette.png", "jpeg_q90": "jpeg_q90.jpg",
                  "tiff_strips": "tiff_strips.tif", "tiff_tiles": "tiff_tiles.tif"}
WRITE_VS_PLAIN = 0.9   # opening, and opening and saving: at least 0.9 x plain read() / write()
VS_PEER = 1.0          # and at least level with the faster peer
ADJUST_VS_PLAIN = 1.3  # a conversion's open-convert-save: within 1.3 x the same run's open-and-save
OPEN_VS_LIBRARY = 1.1  # opening an encoded image: within 1.1 x the codec library alone


def run_once(argv):
    """Wall seconds of one process from start to exit; fails on a non-zero exit."""
    begin = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, error = process.communicate()
    seconds = time.perf_counter() - begin
    if process.returncode != 0:
        sys.exit(f"process_runs: {' '.join(argv)} failed: {error.decode(errors='replace').strip()}")
    return seconds


class Work:
    """One piece of work: a command, and the state its output must find."""

    def __init__(self, key, argv, output=None, over=False):
        self.key, self.argv, self.output, self.over = key, argv, output, over
        self.times = []

    def prepare(self):
        # To a new name: nothing there. Over a file: the one this work wrote
        # in the round before (a first run outside the clock writes it).
        if self.output and not self.over and os.path.exists(self.output):
            os.remove(self.output)
        if self.output and self.over and not os.path.exists(self.output):
            run_once(self.argv)


def plan(directory, binaries, inputs, imaging_inputs):
    kxhost = os.path.join(binaries, "kxhost")
    plain = os.path.join(binaries, "plain_io")
    works = [Work(("start", "Pillow"), [PYTHON, "-c", PILLOW_IMPORT]),
             Work(("start", "OpenCV"), [PYTHON, "-c", OPENCV_IMPORT])]
    for name in imaging_inputs:
        path = os.path.join(directory, IMAGING_INPUTS[name])
        if not os.path.exists(path):
            sys.exit(f"process_runs: {path} is missing: run imaging_bench --dir={directory} first")
        works += [
            Work(("open", name, "module"), [kxhost, "info", path]),
            Work(("open", name, "library"), [os.path.join(binaries, "codec_decode"), path]),
            Work(("open", name, "Pillow"), [PYTHON, "-c", PILLOW_OPEN, path]),
            Work(("open", name, "OpenCV"), [PYTHON, "-c", OPENCV_OPEN, path]),
        ]
    for name, depth in inputs:
        path = os.path.join(directory, name + ".bmp")
        if not os.path.exists(path):
            sys.exit(f"process_runs: {path} is missing: run bmp_bench --dir={directory} first")

        def out(who, what):
            return os.path.join(directory, f"process_{who}_{what}_{name}.bmp")

        works += [
            Work(("open", name, "module"), [kxhost, "info", path]),
            Work(("open", name, "plain"), [plain, "read", path]),
            Work(("open", name, "Pillow"), [PYTHON, "-c", PILLOW_OPEN, path]),
            Work(("open", name, "OpenCV"), [PYTHON, "-c", OPENCV_OPEN, path]),
        ]
        for target in ("new", "over") if depth == 24 else ("new",):
            over = target == "over"
            what = "save_" + target
            works += [
                Work((what, name, "module"), [kxhost, "convert", path, out("module", what)], out("module", what), over),
                Work((what, name, "plain"), [plain, "copy", path, out("plain", what)], out("plain", what), over),
                Work((what, name, "Pillow"), [PYTHON, "-c", PILLOW_OPEN + PILLOW_SAVE, path, out("pillow", what),
                                              str(depth)], out("pillow", what), over),
                Work((what, name, "OpenCV"), [PYTHON, "-c", OPENCV_OPEN + OPENCV_SAVE, path, out("opencv", what),
                                              str(depth)], out("opencv", what), over),
            ]
        if depth == 24:
            works += [
                Work(("adjust", name, "module"), [kxhost, "convert", path, out("module", "adjust"), "--brightness",
                                                  "75", "--contrast", "60"], out("module", "adjust")),
                Work(("adjust", name, "Pillow"), [PYTHON, "-c", PILLOW_OPEN + PILLOW_ADJUST + PILLOW_SAVE, path,
                                                  out("pillow", "adjust"), str(depth)], out("pillow", "adjust")),
                Work(("adjust", name, "OpenCV"), [PYTHON, "-c", OPENCV_OPEN + OPENCV_ADJUST + OPENCV_SAVE, path,
                                                  out("opencv", "adjust"), str(depth)], out("opencv", "adjust")),
            ]
    return works


def net(works, key, round_index):
    """Seconds of a work in a round, the interpreter's start-up taken off for a peer."""
    seconds = works[key].times[round_index]
    if key[-1] in ("Pillow", "OpenCV"):
        seconds -= works[("start", key[-1])].times[round_index]
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pause", type=float, default=3.0)
    every = [name for name, _ in INPUTS] + list(IMAGING_INPUTS)
    parser.add_argument("--inputs", default=",".join(every), help="of " + ", ".join(every))
    args = parser.parse_args()
    inputs = [(name, depth) for name, depth in INPUTS if name in args.inputs.split(",")]
    imaging_inputs = [name for name in IMAGING_INPUTS if name in args.inputs.split(",")]

    works = plan(args.dir, args.bin, inputs, imaging_inputs)
    print(f"{len(works)} processes a round, {args.rounds} rounds, {args.pause:g} s pause before each", flush=True)
    for round_index in range(args.rounds):
        # What a process finds depends on what ran before it: every other
        # round runs the works in the opposite order.
        for work in works if round_index % 2 == 0 else reversed(works):
            work.prepare()
            time.sleep(args.pause)
            work.times.append(run_once(work.argv))
        print(f"  round {round_index + 1} done", flush=True)
    for work in works:
        if work.output and os.path.exists(work.output):
            os.remove(work.output)
    by_key = {work.key: work for work in works}
    rounds = range(args.rounds)

    print()
    print("ms, whole process (peers: less the start-up of python3 with their imports), median [least-most]")
    for who in ("Pillow", "OpenCV"):
        times = [t * 1e3 for t in by_key[("start", who)].times]
        print(f"  start-up of python3 with {who}: {statistics.median(times):7.1f} [{min(times):.0f}-{max(times):.0f}]")
    labels = {"open": "open", "save_new": "open+save new", "save_over": "open+save over",
              "adjust": "open+adjust+save"}
    # The second column: plain I/O for a BMP file, the codec library alone for the others.
    floors = [title for title, shown in (("plain I/O", inputs), ("library alone", imaging_inputs)) if shown]
    print(f"  {'':30}{'module':>18}{floors[0]:>18}{'Pillow':>18}{'OpenCV':>18}")
    for title in floors[1:]:
        print(f"  {'':48}{title:>18}")
    rows = [(what, name) for name, _ in inputs for what in labels if (what, name, "module") in by_key]
    for what, name in rows + [("open", name) for name in imaging_inputs]:
        cells = []
        for who in ("module", "library" if name in IMAGING_INPUTS else "plain", "Pillow", "OpenCV"):
            if (what, name, who) not in by_key:
                cells.append(f"{'':>18}")
                continue
            times = [net(by_key, (what, name, who), r) * 1e3 for r in rounds]
            cells.append(f"{statistics.median(times):7.1f} [{min(times):4.0f}-{max(times):4.0f}]")
        print(f"  {labels[what] + ' ' + name:30}{''.join(cells)}")

    targets = PairedTargets("targets, paired in each round: ratio (median of the rounds), rounds met", 52)

    def check(label, ratios, target, higher_is_better=True):
        targets.check(label, ratios, target, below=not higher_is_better)

    for name, depth in inputs:
        compressed = name.startswith("rle")
        for what in ("open", "save_new", "save_over"):
            if (what, name, "module") not in by_key:
                continue
            ours = [net(by_key, (what, name, "module"), r) for r in rounds]
            if not compressed:  # a compressed file's plain read() moves fewer bytes than the image holds
                plain = [net(by_key, (what, name, "plain"), r) for r in rounds]
                check(f"{labels[what]} {name}: plain I/O time / ours", [p / o for p, o in zip(plain, ours)],
                      WRITE_VS_PLAIN)
            peer = [min(net(by_key, (what, name, who), r) for who in ("Pillow", "OpenCV")) for r in rounds]
            check(f"{labels[what]} {name}: faster peer's time / ours", [p / o for p, o in zip(peer, ours)], VS_PEER)
        if (("adjust", name, "module")) in by_key:
            adjusted = [net(by_key, ("adjust", name, "module"), r) for r in rounds]
            plain_convert = [net(by_key, ("save_new", name, "module"), r) for r in rounds]
            check(f"open+adjust+save {name}: time / our open+save new", [a / p for a, p in zip(adjusted, plain_convert)],
                  ADJUST_VS_PLAIN, higher_is_better=False)
            peer = [min(net(by_key, ("adjust", name, who), r) for who in ("Pillow", "OpenCV")) for r in rounds]
            check(f"open+adjust+save {name}: faster peer's time / ours", [p / a for p, a in zip(peer, adjusted)],
                  VS_PEER)
    for name in imaging_inputs:
        ours = [net(by_key, ("open", name, "module"), r) for r in rounds]
        library = [net(by_key, ("open", name, "library"), r) for r in rounds]
        check(f"open {name}: time / library alone's time", [o / b for o, b in zip(ours, library)], OPEN_VS_LIBRARY,
              higher_is_better=False)
        peer = [min(net(by_key, ("open", name, who), r) for who in ("Pillow", "OpenCV")) for r in rounds]
        check(f"open {name}: faster peer's time / ours", [p / o for p, o in zip(peer, ours)], VS_PEER)
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
