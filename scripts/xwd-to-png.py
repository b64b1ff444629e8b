#!/usr/bin/env python3
"""Reads an X window dump (xwd, TrueColor, 24 or 32 bits a pixel) on standard
input and writes it as a PNG file, for screenshots where no image converter
is installed."""
import struct
import sys
import zlib

data = sys.stdin.buffer.read()
fields = struct.unpack(">25I", data[:100])
header_size, _, _, _, width, height = fields[:6]
byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
masks = fields[14:17]
ncolors = fields[19]
pixels = data[header_size + 12 * ncolors:]
shifts = [(m & -m).bit_length() - 1 for m in masks]
step = bits_per_pixel // 8
order = "little" if byte_order == 0 else "big"
rows = bytearray()
for y in range(height):
    rows.append(0)
    line = pixels[y * bytes_per_line:(y + 1) * bytes_per_line]
    for x in range(width):
        p = int.from_bytes(line[x * step:(x + 1) * step], order)
        rows += bytes(((p & m) >> s) & 0xFF for m, s in zip(masks, shifts))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n")
    out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 6)))
    out.write(chunk(b"IEND", b""))
