#!/usr/bin/env bash
# Remakes the packaged application icons from the product mark (icons/mark.svg):
#   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256 x 256),
#   icons/icon.icns (PNG entries 'ic07' 128 x 128 and 'ic08' 256 x 256),
#   icons/icon.ico (16, 24, 32, 48, 64 and 256; the first image is the 16 x 16 one, stored as a
#   32-bit BMP, and is also the program's default window icon).
#
# The icon is the mark on a dark rounded tile, in the start page's colours: the bar and the two
# strokes in the page's text colour, the stem in the accent colour with its glow. The mark is
# read from icons/mark.svg (its rect and path elements, and the drop shadow of the stem) and
# drawn with ImageMagick's vector drawing at a large size, then reduced by area averaging.
#
# Needs: ImageMagick 6 (convert) and python3. Output is reproducible: no time stamps are stored.
# Usage: tools/icons/make-icons.sh [output folder]   (default: the icons/ folder of the tree)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
mark="$root/icons/mark.svg"
out="${1:-$root/icons}"

for tool in convert python3; do
  command -v "$tool" >/dev/null || { echo "make-icons: $tool is not installed" >&2; exit 1; }
done
[ -f "$mark" ] || { echo "make-icons: $mark is missing" >&2; exit 1; }
mkdir -p "$out"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The master is drawn at 1536 x 1536: every icon size divides it, so each reduction is an exact
# box average.
master=1536
tile_colour='#09090b'     # the start page's background
mark_colour='#f5f7f2'     # the start page's text colour: the mark's current colour
tile_radius=22            # corner radius of the tile, in the mark's 100-unit grid
mark_scale=0.78           # the mark's size on the tile

# 1. Translate the mark into three drawings: the tile with every unfiltered element, the glow
#    (the filtered elements in the shadow's colour, blurred afterwards), and the filtered
#    elements themselves, which are painted over their glow.
PYTHONPATH="$(dirname "$0")" python3 - "$mark" "$work" "$master" "$tile_colour" "$mark_colour" "$tile_radius" "$mark_scale" <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

from mark_mvg import element_mvg

svg_path, work, master, tile_colour, mark_colour, tile_radius, mark_scale = sys.argv[1:]
master = int(master)
tile_radius = float(tile_radius)
mark_scale = float(mark_scale)
NS = "{http://www.w3.org/2000/svg}"

def die(message):
    sys.exit("make-icons: " + message)

root = ET.parse(svg_path).getroot()
if root.get("viewBox", "").split() != ["0", "0", "100", "100"]:
    die("the mark must have the view box 0 0 100 100")

filters = {}
for f in root.iter(NS + "filter"):
    shadow = f.find(NS + "feDropShadow")
    if shadow is None or float(shadow.get("dx", "0")) != 0 or float(shadow.get("dy", "0")) != 0:
        die("filter %s: only a drop shadow without offset is supported" % f.get("id"))
    filters[f.get("id")] = {
        "sigma": float(shadow.get("stdDeviation")),
        "colour": shadow.get("flood-color"),
        "opacity": float(shadow.get("flood-opacity", "1")),
    }

def colour(value):
    if value is None or value == "none":
        return "none"
    return mark_colour if value == "currentColor" else value

def primitive(element, paint=None):
    """The MVG lines that draw one element; paint replaces its colours (for the glow)."""
    fill = colour(element.get("fill", "#000"))
    stroke = colour(element.get("stroke"))
    if paint:
        fill = paint if fill != "none" else "none"
        stroke = paint if stroke != "none" else "none"
    return element_mvg(element, fill, stroke, die)

plain, glowing = [], []
for element in root:
    tag = element.tag[len(NS):]
    if tag in ("defs", "title", "desc") or not isinstance(element.tag, str):
        continue
    ref = element.get("filter")
    if ref:
        m = re.fullmatch(r"url\(#([^)]+)\)", ref)
        if not m or m.group(1) not in filters:
            die("unknown filter %r" % ref)
        glowing.append((element, filters[m.group(1)]))
    else:
        if glowing:
            die("filtered elements must come last")
        plain.append(element)
if len({id(f) for _, f in glowing}) > 1:
    die("only one glow is supported")

unit = master / 100.0
def drawing(name, body, tile=False):
    lines = ["viewbox 0 0 %d %d" % (master, master), "push graphic-context",
             "scale %g,%g" % (unit, unit)]
    if tile:
        lines += ["push graphic-context", "fill '%s'" % tile_colour, "stroke none",
                  "roundrectangle 0,0 100,100 %g,%g" % (tile_radius, tile_radius),
                  "pop graphic-context"]
    # Centre the mark's visible extent (x 9 to 91, y 16 to 90) on the tile.
    lines += ["translate 50,50", "scale %g,%g" % (mark_scale, mark_scale), "translate -50,-53"]
    lines += body
    lines.append("pop graphic-context")
    with open("%s/%s.mvg" % (work, name), "w") as f:
        f.write("\n".join(lines) + "\n")

drawing("base", [l for e in plain for l in primitive(e)], tile=True)
drawing("top", [l for e, _ in glowing for l in primitive(e)])
glow = glowing[0][1] if glowing else {"sigma": 0, "colour": "none", "opacity": 0}
drawing("glow", [l for e, _ in glowing for l in primitive(e, paint="#ffffff")])
with open(work + "/glow.txt", "w") as f:
    f.write("%g %g %s\n" % (glow["sigma"] * unit * mark_scale, glow["opacity"], glow["colour"]))
PY

read -r glow_sigma glow_opacity glow_colour < "$work/glow.txt"

# 2. Draw the master: tile and mark, then the glow (blurred, at its opacity), then the stem.
convert -size "${master}x${master}" -background none mvg:"$work/base.mvg" \
  \( -size "${master}x${master}" "xc:$glow_colour" \
     \( -size "${master}x${master}" -background none mvg:"$work/glow.mvg" -alpha extract \
        -blur "0x${glow_sigma}" -evaluate multiply "$glow_opacity" \) \
     -alpha off -compose CopyOpacity -composite \) \
  -compose over -composite \
  \( -size "${master}x${master}" -background none mvg:"$work/top.mvg" \) \
  -compose over -composite \
  -depth 8 "PNG32:$work/master.png"

png() { # size file
  convert "$work/master.png" -filter Box -resize "$1x$1" -depth 8 -strip \
    -define png:exclude-chunks=date,time "PNG32:$2"
}

for size in 16 24 32 48 64 128 256; do
  png "$size" "$work/$size.png"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"

# 3. The Windows icon: ImageMagick stores the smaller images as 32-bit BMPs with their mask and
#    the 256 x 256 one as PNG, in the order given.
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/256.png" -strip "ICO:$work/icon.ico"

# 4. The macOS icon: ImageMagick 6 cannot write ICNS, so it is assembled here: the 'icns' header
#    and one entry per PNG, each entry an OSType, its length including its 8-byte header, and
#    the PNG itself.
python3 - "$work/128.png" "$work/256.png" "$work/icon.icns" <<'PY'
import struct
import sys

small, large, target = sys.argv[1:]
entries = b""
for ostype, path in ((b"ic07", small), (b"ic08", large)):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        sys.exit("make-icons: %s is not a PNG" % path)
    entries += ostype + struct.pack(">I", 8 + len(data)) + data
with open(target, "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)
PY

# 5. Check what the program relies on: the first image of the ICO is 16 x 16, 32 bits a pixel.
python3 - "$work/icon.ico" <<'PY'
import struct
import sys

data = open(sys.argv[1], "rb").read()
reserved, kind, count = struct.unpack_from("<HHH", data, 0)
if reserved != 0 or kind != 1 or count != 6:
    sys.exit("make-icons: the ICO header is not what was asked for")
sizes = [(data[6 + 16 * i] or 256) for i in range(count)]
if sizes != [16, 24, 32, 48, 64, 256]:
    sys.exit("make-icons: ICO sizes %r" % sizes)
offset = struct.unpack_from("<I", data, 6 + 12)[0]
header_size, width, height, planes, bits = struct.unpack_from("<IiiHH", data, offset)
if header_size != 40 or width != 16 or height != 32 or bits != 32:
    sys.exit("make-icons: the first ICO image is not a 16 x 16 32-bit BMP")
PY

cp "$work/icon.ico" "$out/icon.ico"
cp "$work/icon.icns" "$out/icon.icns"
echo "make-icons: wrote 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico to $out"
