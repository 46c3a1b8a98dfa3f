"""Drawing the product mark's SVG elements with ImageMagick's own vector language (MVG).

This ImageMagick has no SVG reader, so the icon generators translate the few element kinds
the mark uses (rounded rectangles and paths of lines and cubic curves) themselves.
"""
import re

NS = "{http://www.w3.org/2000/svg}"


def element_mvg(element, fill, stroke, die):
    """The MVG lines that draw one element with the given fill and stroke paints."""
    tag = element.tag[len(NS):]
    lines = ["push graphic-context", "fill '%s'" % fill, "stroke '%s'" % stroke]
    if stroke != "none":
        lines += ["stroke-width %s" % element.get("stroke-width", "1"),
                  "stroke-linecap %s" % element.get("stroke-linecap", "butt"),
                  "stroke-linejoin %s" % element.get("stroke-linejoin", "miter")]
    if tag == "rect":
        x, y = float(element.get("x", "0")), float(element.get("y", "0"))
        w, h = float(element.get("width")), float(element.get("height"))
        r = float(element.get("rx", element.get("ry", "0")))
        lines.append("roundrectangle %g,%g %g,%g %g,%g" % (x, y, x + w, y + h, r, r))
    elif tag == "path":
        d = element.get("d")
        if not re.fullmatch(r"[MLCVHZmlcvhz0-9 ,.\-]+", d):
            die("path %r: unsupported path data" % d)
        # ImageMagick 6 closes the last subpath of a stroked path, which would add a chord
        # from the curve's end back to its start. Ending the data with a move to the start
        # point leaves the curve open; the dot that move makes lies inside the start cap.
        start = re.match(r"\s*M\s*([-0-9.]+)[ ,]+([-0-9.]+)", d)
        if not start:
            die("path %r: must begin with an absolute move" % d)
        lines.append("path '%s M%s %s'" % (d, start.group(1), start.group(2)))
    else:
        die("element <%s> is not supported" % tag)
    lines.append("pop graphic-context")
    return lines
