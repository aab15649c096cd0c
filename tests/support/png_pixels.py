#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The pixels of a PNG file, read with zlib alone (no imaging library).

    png_pixels.py FILE.png          prints "WIDTH HEIGHT"
    png_pixels.py FILE.png X Y      prints the pixel's colour as rrggbb

As a module: read_png(path) returns a Png with width, height and
pixel(x, y) -> (r, g, b), an alpha channel composed over white.  Takes
what renderers such as rsvg-convert write: 8 bits per channel, grey, grey
with alpha, RGB or RGBA, not interlaced; anything else raises ValueError.
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Colour type -> channels.
CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


class Png:
    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels, self._rows = width, height, channels, rows

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"pixel {x},{y} outside {self.width}x{self.height}")
        n = self.channels
        p = self._rows[y][x * n:(x + 1) * n]
        if n <= 2:
            rgb, alpha = (p[0],) * 3, (p[1] if n == 2 else 255)
        else:
            rgb, alpha = tuple(p[:3]), (p[3] if n == 4 else 255)
        return tuple((v * alpha + 255 * (255 - alpha) + 127) // 255 for v in rgb)


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        raise ValueError(f"{path}: no PNG signature")
    pos, header, idat = len(SIGNATURE), None, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS or interlace != 0:
        raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}: not read here")
    n = CHANNELS[colour]
    raw = zlib.decompress(b"".join(idat))
    stride = width * n
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - n] if i >= n else 0
            b = previous[i]
            c = previous[i - n] if i >= n else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: filter type {kind} in row {y}")
        rows.append(bytes(line))
        previous = line
    return Png(width, height, n, rows)


def main(argv):
    if len(argv) not in (1, 3):
        print(__doc__, file=sys.stderr)
        return 2
    png = read_png(argv[0])
    if len(argv) == 1:
        print(png.width, png.height)
    else:
        print("%02x%02x%02x" % png.pixel(int(argv[1]), int(argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
