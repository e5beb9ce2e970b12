#!/usr/bin/env python3
"""Draws the Zelvora application icons and writes every icon file we ship.

The artwork is the brand mark of the splash page: a green (#36b82a) rounded
square with a white "Z", laid out on a 48-unit grid. One large master is drawn
with ImageMagick and scaled down for each size; the ICNS and ICO containers
are assembled here from those PNGs so that their layout is exactly what we
ask for.

Usage: python3 native/icons/make-icons.py [output-dir]   (needs `convert`)
"""

import os
import struct
import subprocess
import sys
import tempfile

GREEN = "#36b82a"
GLYPH = "#ffffff"
GRID = 48
MASTER = 1024

# Rounded square from 3 to 45 with a corner radius of 10 grid units.
SQUARE = (3, 3, 45, 45, 10)
# The "Z": top bar, diagonal, bottom bar (same outline as the splash page).
Z_OUTLINE = [(15, 14), (33, 14), (33, 19), (22.5, 29), (33, 29),
             (33, 34), (15, 34), (15, 29), (25.5, 19), (15, 19)]

# ICNS entries: type code -> pixel size, all stored as PNG.
ICNS_ENTRIES = [
    (b"icp4", 16), (b"icp5", 32), (b"ic11", 32), (b"ic12", 64),
    (b"ic07", 128), (b"ic13", 256), (b"ic08", 256), (b"ic14", 512),
    (b"ic09", 512), (b"ic10", 1024),
]
ICO_SIZES = [16, 32, 48, 256]

# Files named by the application's configuration, and the extra sizes the desktop
# icon theme gets on install (hicolor 32 to 512: 128x128@2x.png serves as 256).
NAMED_PNGS = {"32x32.png": 32, "64x64.png": 64, "128x128.png": 128, "128x128@2x.png": 256,
              "512x512.png": 512}

# No time stamps or comments in the PNGs, so that reruns give the same bytes.
PNG_FLAGS = ["-strip", "-define", "png:exclude-chunks=date,time,tEXt,zTXt,iTXt"]


def scaled(value):
    return value * MASTER / GRID


def draw_master(path):
    x0, y0, x1, y1, r = (scaled(v) for v in SQUARE)
    # MSVG-free drawing: primitives only, so the result does not depend on an
    # SVG delegate being installed.
    points = " ".join(f"{scaled(x):.2f},{scaled(y):.2f}" for x, y in Z_OUTLINE)
    subprocess.run(
        ["convert", "-size", f"{MASTER}x{MASTER}", "xc:none",
         "-fill", GREEN, "-draw",
         f"roundrectangle {x0:.2f},{y0:.2f} {x1 - 1:.2f},{y1 - 1:.2f} {r:.2f},{r:.2f}",
         "-fill", GLYPH, "-draw", f"polygon {points}",
         *PNG_FLAGS, f"PNG32:{path}"],
        check=True)


def render(master, size, path):
    subprocess.run(
        ["convert", master, "-filter", "Lanczos", "-resize", f"{size}x{size}",
         *PNG_FLAGS, f"PNG32:{path}"],
        check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build_icns(pngs):
    """An ICNS container: 'icns', total length, then (type, length, data) entries."""
    body = b""
    for code, size in ICNS_ENTRIES:
        data = pngs[size]
        body += code + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def build_ico(pngs):
    """An ICO file whose entries are PNG images (32-bit RGBA)."""
    header = struct.pack("<HHH", 0, 1, len(ICO_SIZES))
    offset = len(header) + 16 * len(ICO_SIZES)
    directory = b""
    images = b""
    for size in ICO_SIZES:
        data = pngs[size]
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32,
                                 len(data), offset + len(images))
        images += data
    return header + directory + images


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    sizes = sorted({s for _, s in ICNS_ENTRIES} | set(ICO_SIZES) | set(NAMED_PNGS.values()))
    with tempfile.TemporaryDirectory() as tmp:
        master = os.path.join(tmp, "master.png")
        draw_master(master)
        pngs = {}
        for size in sizes:
            path = os.path.join(tmp, f"{size}.png")
            render(master, size, path)
            pngs[size] = read(path)

    for name, size in NAMED_PNGS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(pngs[size])
    with open(os.path.join(out, "icon.icns"), "wb") as f:
        f.write(build_icns(pngs))
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(build_ico(pngs))


if __name__ == "__main__":
    main()
