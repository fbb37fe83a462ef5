#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: valid jobs of each pixel format and the
error cases of the tests (fuzz/corpus/job), and map writer sequences for
each layout (fuzz/corpus/quarnel). Run from the repository's root."""
import os
import random
import struct

random.seed(5)
JOB = 'fuzz/corpus/job'
QUARNEL = 'fuzz/corpus/quarnel'
os.makedirs(JOB, exist_ok=True)
os.makedirs(QUARNEL, exist_ok=True)


def header(width, lines, bits, order='BGR', values=(), third='(c) seed'):
    text = f'map.tif\ntitle\n{third}\n{width} {lines} {bits} {len(values)}\n'
    text += ' '.join(str(v) for v in values) + ('\n' if values else '')
    return (text + order + '\n').encode()


def blocks(width, lines, bits, per_block):
    line_bytes = (width * bits + 7) // 8
    out = b''
    for first in range(0, lines, per_block):
        count = min(per_block, lines - first)
        data = bytes(random.getrandbits(8) for _ in range(count * line_bytes))
        out += struct.pack('<i', len(data)) + data
    return out


def job(name, control, body, text=b'library error'):
    with open(os.path.join(JOB, name), 'wb') as out:
        out.write(bytes([control[0], control[1], control[2], len(text)]) + text + body)


for bits, order, values in [(1, 'BGR', (0, 0xffffff)), (4, 'BGR', ()), (8, 'BGR', (1, 2, 3)),
                            (24, 'RGB', ()), (24, 'BGR', ()), (32, 'RGB', ())]:
    job(f'valid-{bits}-{order}', (0x40, 3, 0), header(7, 13, bits, order, values) + blocks(7, 13, bits, 4))
job('valid-short-reads', (0x40, 2, 3), header(5, 9, 24, 'RGB') + blocks(5, 9, 24, 2))
job('valid-no-lines', (0, 0, 0), header(5, 0, 24))
job('valid-crlf', (0x40, 1, 0), header(3, 4, 8).replace(b'\n', b'\r\n') + blocks(3, 4, 8, 4))
job('surplus-lines', (0x40, 1, 0), header(3, 2, 8) + blocks(3, 5, 8, 5) + b'junk')
job('empty-block', (0x40, 1, 0), header(3, 2, 8) + struct.pack('<i', 0) + blocks(3, 2, 8, 2))
job('framing', (0, 0, 0), header(1, 4, 24) + struct.pack('<i', 5) + b'abcde')
job('negative-length', (0, 0, 0), header(1, 4, 24) + struct.pack('<i', -3) + b'abc')
job('short-line', (0, 0, 0), header(1, 4, 24) + struct.pack('<i', 6) + b'abcd')
job('length-due', (0, 0, 0), header(1, 4, 24) + blocks(1, 1, 24, 1))
job('create-fails', (3, 0, 0), header(2, 2, 8), b'')
job('process-fails', (0x44, 1, 0), header(2, 6, 8) + blocks(2, 6, 8, 6), b'band refused')
job('close-fails', (0x10 | 0x20, 0, 0), header(2, 0, 8))
job('bad-tile-lines', (0xc0, 5, 0), header(2, 3, 8) + blocks(2, 3, 8, 3))
job('bad-width', (0, 0, 0), header(0, 3, 8) + blocks(1, 3, 8, 3))
job('huge-line', (0, 0, 0), header(100000, 3, 32000))
job('bad-number', (0, 0, 0), b'a\nb\nc\n2147483648 2 8 0 RGB\n')
job('many-values', (0, 0, 0), b'a\nb\nc\n1 2 8 2000000000 1 2 3 RGB\n')


def sequence(name, width, height, bits, palette, operations):
    body = struct.pack('<HHBBB', width + 2, (height - 2) % 1200, [1, 4, 8, 24, 32].index(bits), palette, 1)
    with open(os.path.join(QUARNEL, name), 'wb') as out:
        out.write(body + operations)


def bands(lines, count):
    ops = b''
    for _ in range(count):
        ops += struct.pack('<BHB', 0, lines, 1)
    return ops + b'\x03'


for bits in (1, 4, 8, 24, 32):
    sequence(f'layout-{bits}', 300, 700, bits, 2 if bits <= 8 else 0, bands(512, 1) + struct.pack('<BHB', 0, 188, 1)[:-1] + b'\x01\x03')
sequence('incomplete', 100, 600, 8, 0, bands(512, 1))
sequence('odd-bytes', 10, 10, 24, 0, struct.pack('<BHB', 2, 7, 1) + b'\x03')
