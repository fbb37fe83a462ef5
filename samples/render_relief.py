#!/usr/bin/env python3
"""Renders samples/relief.png, the sample image of the README's main job:
an invented landscape, shaded and coloured by height. Needs only Python's
standard library; the committed PNG is this script's output. Beside it,
relief.pgw and relief.prj place it as 64 x 48 km at 100 m a pixel in
WGS 84 / UTM zone 33N, where a landscape like it (sea and mountains) lies."""
import math
import struct
import zlib

WIDTH, HEIGHT = 640, 480

def height(x, y):
    h = 0.0
    for k, (fx, fy, phase, weight) in enumerate(
            [(1.3, 0.9, 0.2, 1.0), (2.9, 3.1, 1.7, 0.45), (6.1, 5.3, 0.4, 0.2),
             (12.7, 11.9, 2.2, 0.08), (25.3, 23.1, 0.9, 0.03)]):
        h += weight * math.sin(fx * x + phase) * math.cos(fy * y - phase * k)
    return h - 0.35 * ((x - 0.55) ** 2 + (y - 0.5) ** 2) * 4

RAMP = [(-1.2, (20, 60, 140)), (-0.05, (70, 130, 200)), (0.0, (200, 190, 140)),
        (0.15, (90, 150, 70)), (0.6, (120, 110, 60)), (1.0, (150, 130, 120)),
        (1.4, (250, 250, 250))]

def colour(h):
    for (h0, c0), (h1, c1) in zip(RAMP, RAMP[1:]):
        if h <= h1:
            t = max(0.0, min(1.0, (h - h0) / (h1 - h0)))
            return [c0[i] + t * (c1[i] - c0[i]) for i in range(3)]
    return list(RAMP[-1][1])

def main():
    grid = [[height(x / WIDTH * 2, y / HEIGHT * 1.5) for x in range(WIDTH + 1)]
            for y in range(HEIGHT + 1)]
    rows = []
    for y in range(HEIGHT):
        row = bytearray([0])  # filter type: none
        for x in range(WIDTH):
            h = grid[y][x]
            shade = 0.95 + 35 * (grid[y][x + 1] - h) - 35 * (grid[y + 1][x] - h)
            shade = max(0.35, min(1.25, shade)) if h > 0 else 1.0
            row += bytes(max(0, min(255, int(c * shade))) for c in colour(h))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', WIDTH, HEIGHT, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9))
    png += chunk(b'IEND', b'')
    with open('relief.png', 'wb') as out:
        out.write(png)

if __name__ == '__main__':
    main()
