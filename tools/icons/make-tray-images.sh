#!/usr/bin/env bash
# Remakes the two tray images from the product mark (icons/mark.svg):
#   icons/tray-light.png  the mark in #09090b with its stem in #94b427 (for a light theme),
#   icons/tray-dark.png   the mark in #f5f7f2 with its stem in #dfff4e (for a dark theme).
#
# Both are 64 x 64, 8-bit RGBA with straight alpha, on a transparent background (no tile), and
# share one alpha mask. The mark is scaled and centred so that its visible pixels fill exactly
# columns 6 to 57 and rows 10 to 56; the rest is a transparent margin. The stem is drawn without
# its glow: at this size the glow would be a blur of about one pixel that spills into the margin
# and, in the light image, is hardly visible against a light panel.
#
# How: the mark's elements are read from icons/mark.svg (rect and path elements; those in the
# current colour make the mark's body, the others its stem) and drawn as two coverage masks
# with ImageMagick's vector drawing at 16 times the final size. Each final pixel takes the mean
# coverage of its 16 x 16 block (the stem over the body, composited before averaging), so edge
# pixels get a partial alpha and keep the full colour; fully transparent pixels are all zero.
# The PNG files are written here with zlib (no time stamps, no text chunks), so the output is
# reproducible, and checked afterwards by decoding them with tools/icons/png_to_rgba.py and with
# ImageMagick.
#
# Needs: ImageMagick 6 (convert) and python3.
# Usage: tools/icons/make-tray-images.sh [output folder]   (default: the icons/ folder of the tree)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
mark="$root/icons/mark.svg"
decoder="$root/tools/icons/png_to_rgba.py"
out="${1:-$root/icons}"

for tool in convert python3; do
  command -v "$tool" >/dev/null || { echo "make-tray-images: $tool is not installed" >&2; exit 1; }
done
[ -f "$mark" ] || { echo "make-tray-images: $mark is missing" >&2; exit 1; }
[ -f "$decoder" ] || { echo "make-tray-images: $decoder is missing" >&2; exit 1; }
mkdir -p "$out"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$(dirname "$0")" python3 - "$mark" "$work" "$decoder" <<'PY'
import importlib.util
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

from mark_mvg import element_mvg

svg_path, work, decoder_path = sys.argv[1:]
NS = "{http://www.w3.org/2000/svg}"

SIZE = 64                     # the images are SIZE x SIZE
BOX = (6, 10, 57, 56)         # left, top, right, bottom: the visible pixels, inclusive
INSET = 0.05                  # pixels kept free inside the box so antialiasing stays within it
OVERSAMPLE = 16               # the masks are drawn at SIZE * OVERSAMPLE
THEMES = {
    "tray-light.png": ("#09090b", "#94b427"),   # body, stem
    "tray-dark.png": ("#f5f7f2", "#dfff4e"),
}


def die(message):
    sys.exit("make-tray-images: " + message)


def rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# 1. The mark's elements: the body (current colour) and the stem (its own colour).
root = ET.parse(svg_path).getroot()
if root.get("viewBox", "").split() != ["0", "0", "100", "100"]:
    die("the mark must have the view box 0 0 100 100")


def shape(element):
    """The MVG lines that draw one element in white (its coverage); None for non-drawing ones."""
    tag = element.tag[len(NS):] if isinstance(element.tag, str) else ""
    if tag in ("defs", "title", "desc", ""):
        return None
    fill = "none" if element.get("fill", "#000") == "none" else "#ffffff"
    stroke = "none" if element.get("stroke", "none") == "none" else "#ffffff"
    return element_mvg(element, fill, stroke, die)


body, stem = [], []
for element in root:
    lines = shape(element)
    if lines is None:
        continue
    painted = {element.get("fill", "#000"), element.get("stroke", "none")} - {"none"}
    if painted == {"currentColor"}:
        if stem:
            die("the stem must be drawn last")
        body += lines
    else:
        stem += lines
if not body or not stem:
    die("the mark needs elements in the current colour and a stem in a colour of its own")


def coverage(name, lines, size, transform):
    """Draws the lines at size x size; returns the coverage as bytes, one a pixel, rows from the top."""
    mvg = "%s/%s.mvg" % (work, name)
    with open(mvg, "w") as f:
        f.write("\n".join(["viewbox 0 0 %d %d" % (size, size), "push graphic-context"]
                          + transform + lines + ["pop graphic-context"]) + "\n")
    raw = subprocess.run(
        ["convert", "-size", "%dx%d" % (size, size), "-background", "none", "mvg:" + mvg,
         "-alpha", "extract", "-depth", "8", "gray:-"],
        check=True, stdout=subprocess.PIPE).stdout
    if len(raw) != size * size:
        die("ImageMagick returned %d bytes for a %d x %d mask" % (len(raw), size, size))
    return raw


def extent(mask, size):
    """(left, top, right, bottom) of the pixels with any coverage, right and bottom exclusive."""
    rows = [y for y in range(size) if mask[y * size:(y + 1) * size].strip(b"\0")]
    if not rows:
        die("the mark draws nothing")
    left, right = size, 0
    for y in rows:
        line = mask[y * size:(y + 1) * size]
        left = min(left, len(line) - len(line.lstrip(b"\0")))
        right = max(right, len(line.rstrip(b"\0")))
    return left, rows[0], right, rows[-1] + 1


# 2. Find the mark's extent in its 100-unit grid (to a fiftieth of a unit), then fit it into the
#    box, centred, leaving INSET free at every side.
probe = 5000
probe_mask = coverage("probe", body + stem, probe, ["scale %g,%g" % (probe / 100, probe / 100)])
ex0, ey0, ex1, ey1 = (v * 100.0 / probe for v in extent(probe_mask, probe))
box_w = BOX[2] + 1 - BOX[0] - 2 * INSET
box_h = BOX[3] + 1 - BOX[1] - 2 * INSET
scale = min(box_w / (ex1 - ex0), box_h / (ey1 - ey0))
left = BOX[0] + INSET + (box_w - scale * (ex1 - ex0)) / 2
top = BOX[1] + INSET + (box_h - scale * (ey1 - ey0)) / 2
master = SIZE * OVERSAMPLE
transform = ["scale %d,%d" % (OVERSAMPLE, OVERSAMPLE), "translate %.6f,%.6f" % (left, top),
             "scale %.6f,%.6f" % (scale, scale), "translate %.6f,%.6f" % (-ex0, -ey0)]
body_mask = coverage("body", body, master, transform)
stem_mask = coverage("stem", stem, master, transform)

# 3. Each pixel: the mean over its block of the stem's coverage and of the body's coverage that
#    the stem leaves uncovered; their sum is the alpha, their ratio decides the colour.
n = OVERSAMPLE
block = 255.0 * n * n
stem_weight = [0.0] * (SIZE * SIZE)
body_weight = [0.0] * (SIZE * SIZE)
for y in range(master):
    row = y * master
    for x in range(0, master, n):
        s_sum = 0
        b_sum = 0
        for i in range(row + x, row + x + n):
            s = stem_mask[i]
            s_sum += s
            b_sum += body_mask[i] * (255 - s)
        p = (y // n) * SIZE + x // n
        stem_weight[p] += s_sum / block
        body_weight[p] += b_sum / (255.0 * block)

alpha = [min(255, int(round(255 * (stem_weight[p] + body_weight[p])))) for p in range(SIZE * SIZE)]


def image(body_colour, stem_colour):
    pixels = bytearray(SIZE * SIZE * 4)
    for p in range(SIZE * SIZE):
        if alpha[p] == 0:
            continue  # fully transparent: all four bytes stay zero
        total = stem_weight[p] + body_weight[p]
        f = stem_weight[p] / total
        pixels[4 * p:4 * p + 3] = bytes(
            int(round(b + (s - b) * f)) for b, s in zip(body_colour, stem_colour))
        pixels[4 * p + 3] = alpha[p]
    return bytes(pixels)


# 4. PNG: IHDR, one IDAT, IEND. Each row takes the filter with the smallest sum of absolute
#    values, the usual heuristic.
def filtered_rows(pixels, width, height, bpp=4):
    stride = width * bpp
    previous = bytes(stride)
    out = bytearray()
    for y in range(height):
        line = pixels[y * stride:(y + 1) * stride]
        candidates = []
        for kind in range(5):
            f = bytearray(stride)
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = previous[i]
                c = previous[i - bpp] if i >= bpp else 0
                if kind == 0:
                    predictor = 0
                elif kind == 1:
                    predictor = a
                elif kind == 2:
                    predictor = b
                elif kind == 3:
                    predictor = (a + b) >> 1
                else:
                    pv = a + b - c
                    pa, pb, pc = abs(pv - a), abs(pv - b), abs(pv - c)
                    predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                f[i] = (line[i] - predictor) & 0xFF
            candidates.append((sum(v if v < 128 else 256 - v for v in f), kind, f))
        _, kind, f = min(candidates)
        out.append(kind)
        out += f
        previous = line
    return bytes(out)


def png(pixels, width, height):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(filtered_rows(pixels, width, height), 9))
            + chunk(b"IEND", b""))


# 5. Write and check: both decoders must give back the intended pixels, and the visible pixels
#    must fill exactly the box.
spec = importlib.util.spec_from_file_location("png_to_rgba", decoder_path)
decoder = importlib.util.module_from_spec(spec)
spec.loader.exec_module(decoder)

visible = [p for p in range(SIZE * SIZE) if alpha[p]]
found = (min(p % SIZE for p in visible), min(p // SIZE for p in visible),
         max(p % SIZE for p in visible), max(p // SIZE for p in visible))
if found != BOX:
    die("the visible pixels span columns %d to %d and rows %d to %d, not %r"
        % (found[0], found[2], found[1], found[3], BOX))

for name, (body_colour, stem_colour) in THEMES.items():
    pixels = image(rgb(body_colour), rgb(stem_colour))
    data = png(pixels, SIZE, SIZE)
    path = "%s/%s" % (work, name)
    with open(path, "wb") as f:
        f.write(data)
    if decoder.decode_rgba(data) != (SIZE, SIZE, pixels):
        die("%s does not decode to its pixels with png_to_rgba.py" % name)
    magick = subprocess.run(["convert", path, "-depth", "8", "rgba:-"],
                            check=True, stdout=subprocess.PIPE).stdout
    if magick != pixels:
        die("%s does not decode to its pixels with ImageMagick" % name)
PY

cp "$work/tray-light.png" "$out/tray-light.png"
cp "$work/tray-dark.png" "$out/tray-dark.png"
echo "make-tray-images: wrote tray-light.png tray-dark.png to $out"
