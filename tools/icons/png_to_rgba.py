#!/usr/bin/env python3
"""Writes the pixels of a PNG image as the body of a C++ byte array.

Usage: png_to_rgba.py [--size WIDTHxHEIGHT] IMAGE.png OUTPUT.inc

The image must be a non-interlaced PNG with 8-bit red, green, blue and alpha (colour type 6),
the form tools/icons/make-tray-images.sh writes. Its pixels are written unchanged (straight
alpha, as PNG stores them) as red, green, blue, alpha, rows from the top, as comma-separated
numbers, one image row a line. With --size the image must have exactly that size. The output
is replaced only once it is complete; on any error nothing is written and the exit status is 1.

The file is decoded here with zlib alone: every chunk's CRC is checked, all five row filters
are undone, and ancillary chunks are skipped.
"""
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Far more than any compiled-in image needs; it keeps a hostile header from asking for gigabytes.
MAX_PIXELS = 4096 * 4096


class PngError(Exception):
    pass


def chunks(data):
    """The (type, body) pairs of a PNG file, up to and including IEND."""
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file")
    at = len(SIGNATURE)
    while True:
        if at + 12 > len(data):
            raise PngError("the file ends inside a chunk header (no IEND chunk)")
        length, kind = struct.unpack_from(">I4s", data, at)
        if length > 0x7FFFFFFF or at + 12 + length > len(data):
            raise PngError("chunk %r runs past the end of the file" % kind.decode("latin-1"))
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise PngError("chunk %r has a wrong CRC" % kind.decode("latin-1"))
        if not all(65 <= c <= 90 or 97 <= c <= 122 for c in kind):
            raise PngError("malformed chunk type %r" % kind)
        yield kind, body
        at += 12 + length
        if kind == b"IEND":
            return


def unfilter(raw, width, height, bpp):
    """Undoes the per-row filters of a non-interlaced image; returns the pixel bytes."""
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError("the image data holds %d bytes, %d expected"
                       % (len(raw), height * (stride + 1)))
    out = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 0:
            pass
        elif kind == 1:  # Sub
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:  # Up
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:  # Average
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:  # Paeth
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = previous[i]
                c = previous[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                if pa <= pb and pa <= pc:
                    predictor = a
                elif pb <= pc:
                    predictor = b
                else:
                    predictor = c
                line[i] = (line[i] + predictor) & 0xFF
        else:
            raise PngError("row %d has the unknown filter type %d" % (y, kind))
        out[y * stride:(y + 1) * stride] = line
        previous = line
    return bytes(out)


def decode_rgba(data):
    """(width, height, pixels) of an 8-bit RGBA PNG; pixels as RGBA bytes, rows from the top."""
    header = None
    idat = []
    seen_iend = False
    for kind, body in chunks(data):
        if header is None and kind != b"IHDR":
            raise PngError("the first chunk is not IHDR")
        if kind == b"IHDR":
            if header is not None:
                raise PngError("more than one IHDR chunk")
            if len(body) != 13:
                raise PngError("IHDR has the wrong length")
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            seen_iend = True
        elif kind[0] & 0x20 == 0 and kind != b"PLTE":
            raise PngError("unknown critical chunk %r" % kind.decode("latin-1"))
    if not seen_iend:
        raise PngError("no IEND chunk")
    width, height, depth, colour, compression, filtering, interlace = header
    if width == 0 or height == 0 or width * height > MAX_PIXELS:
        raise PngError("unsupported image size %d x %d" % (width, height))
    if depth != 8 or colour != 6:
        raise PngError("the image is not 8-bit RGBA (bit depth %d, colour type %d)"
                       % (depth, colour))
    if compression != 0 or filtering != 0:
        raise PngError("unknown compression or filter method")
    if interlace != 0:
        raise PngError("interlaced images are not supported")
    if not idat:
        raise PngError("no image data")
    expected = height * (width * 4 + 1)
    inflater = zlib.decompressobj()
    try:
        # Never inflate more than the image can hold, whatever the stream claims.
        raw = inflater.decompress(b"".join(idat), expected + 1)
    except zlib.error as e:
        raise PngError("the image data does not inflate: %s" % e)
    if len(raw) > expected:
        raise PngError("the image data holds more bytes than the image has pixels")
    if not inflater.eof:
        raise PngError("the image data is cut short")
    return width, height, unfilter(raw, width, height, 4)


def fail(message):
    sys.exit("png_to_rgba: %s" % message)


def parse_size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        fail("--size must be WIDTHxHEIGHT, not %r" % text)
    return width, height


def main(argv):
    size = None
    if len(argv) == 4 and argv[0] == "--size":
        size = parse_size(argv[1])
        argv = argv[2:]
    if len(argv) != 2:
        fail("usage: png_to_rgba.py [--size WIDTHxHEIGHT] IMAGE.png OUTPUT.inc")
    source, target = argv
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as e:
        fail("cannot read %s: %s" % (source, e.strerror))
    try:
        width, height, rgba = decode_rgba(data)
    except PngError as e:
        fail("%s: %s" % (source, e))
    if size is not None and (width, height) != size:
        fail("%s is %d x %d, not %d x %d" % (source, width, height, size[0], size[1]))
    lines = ["// Generated by tools/icons/png_to_rgba.py from %s; do not edit."
             % os.path.basename(source)]
    stride = width * 4
    for row in range(height):
        lines.append(",".join(str(v) for v in rgba[row * stride:(row + 1) * stride]) + ",")
    partial = target + ".partial"
    try:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        with open(partial, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(partial, target)
    except OSError as e:
        try:
            os.remove(partial)
        except OSError:
            pass
        fail("cannot write %s: %s" % (target, e.strerror))


if __name__ == "__main__":
    main(sys.argv[1:])
