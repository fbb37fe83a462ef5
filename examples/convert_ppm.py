#!/usr/bin/env python3
"""A second controller for the korvane converter, written from
doc/protocol.md alone: converts a binary PPM (P6, maximum 255) into a map
through korvane and the raster library beside it.

  convert_ppm.py [--converter PATH] IMAGE.ppm MAP.tif

Standard library only. Exit status 0 when the map is written, 1 when the
job failed (the converter's error line is printed).
"""

import argparse
import os
import struct
import subprocess
import sys

# Blocks sent before their answers are read: the answers must not fill the
# pipe back while we write (doc/protocol.md, "Flow control").
BLOCKS_AHEAD = 4
LINES_PER_BLOCK = 512


def read_ppm(path):
    """Width, height and the R, G, B rows of a binary PPM with maximum 255."""
    with open(path, "rb") as image:
        data = image.read()
    fields, at = [], 2
    if data[:2] != b"P6":
        sys.exit("convert_ppm.py: not a binary PPM")
    while len(fields) < 3:
        while data[at:at + 1].isspace() or data[at:at + 1] == b"#":
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at)
            at += 1
        end = at
        while data[end:end + 1].isdigit():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    width, height, maximum = fields
    if maximum != 255:
        sys.exit("convert_ppm.py: only a maximum of 255 is taken here")
    pixels = data[at + 1:]
    row = 3 * width
    return width, height, [pixels[y * row:(y + 1) * row] for y in range(height)]


class Converter:
    """One korvane process and its status lines."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""

    def line(self):
        """The next status line, without its line end; None at the end."""
        while b"\n" not in self.pending:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def expect(self, wanted):
        """Reads lines until `wanted` (a prefix); raises on an error line."""
        while True:
            line = self.line()
            if line is None:
                raise RuntimeError("the converter ended without a final line")
            if line.startswith("ERROR("):
                raise RuntimeError(line)
            if line.startswith(wanted):
                return line


def convert(program, image_path, map_path):
    width, height, rows = read_ppm(image_path)
    converter = Converter(program)
    version = converter.line()
    if version is None or not version.startswith("VERSION("):
        raise RuntimeError("no version line")
    # Texts, then the four numbers, no values, and the channel order: "RGB"
    # has the converter swap R, G, B into the library's B, G, R.
    header = f"{map_path}\n{os.path.basename(image_path)}\n\n{width} {height} 24 0\nRGB\n"
    converter.process.stdin.write(header.encode("utf-8"))
    converter.process.stdin.flush()
    converter.expect("OK(0)")

    sent = answered = 0
    for first in range(0, height, LINES_PER_BLOCK):
        lines = b"".join(rows[first:first + LINES_PER_BLOCK])
        # A 4-byte length, least significant byte first, then whole lines.
        converter.process.stdin.write(struct.pack("<i", len(lines)) + lines)
        converter.process.stdin.flush()
        sent += 1
        while sent - answered >= BLOCKS_AHEAD:
            converter.expect("OK(1)")
            answered += 1
    # Nothing more is read after the last line: closing standard input is
    # safe, and the answers of the last blocks still come.
    converter.process.stdin.close()
    while answered < sent:
        converter.expect("OK(1)")
        answered += 1
    converter.expect("OK(2)")
    return converter.process.wait()


def main():
    parser = argparse.ArgumentParser(description="Converts a binary PPM into a map with korvane.")
    parser.add_argument("--converter", default="korvane")
    parser.add_argument("image")
    parser.add_argument("map")
    arguments = parser.parse_args()
    try:
        status = convert(arguments.converter, arguments.image, arguments.map)
    except RuntimeError as error:
        print(f"convert_ppm.py: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        # The converter cannot be started, or a file cannot be read.
        hint = ""
        if error.filename == arguments.converter:
            hint = (" (give --converter PATH; an installed one is at "
                    "`pkg-config --variable=converter korvane-client`)")
        print(f"convert_ppm.py: {error.strerror}: '{error.filename}'{hint}", file=sys.stderr)
        return 1
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
