#!/usr/bin/env python3
"""Fails when a part of the product includes a header of a part it may not
reach: the parts, lowest first, and what each may include. The converter is
its own program; the reference library implements its contract header."""
import pathlib
import re
import sys

# Part: the parts (or single headers) it may include besides its own.
ALLOWED = {
    "converter": [],
    "env": [],
    "mapdesc": ["env"],
    "imagein": ["env", "mapdesc"],
    "quarnel": ["env", "mapdesc", "converter/rasterlib/entry_points.h"],
    "client": ["mapdesc/map_options.h", "mapdesc/georeference.h", "mapdesc/option_file.h",
               "converter/channel/protocol_texts.h"],
    "controller": ["env", "mapdesc", "imagein", "client"],
}

root = pathlib.Path(__file__).resolve().parent.parent
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
wrong = []
for part, allowed in ALLOWED.items():
    for path in sorted((root / part).rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        for header in include.findall(path.read_text()):
            if header.startswith(part + "/"):
                continue
            if any(header == a or header.startswith(a + "/") for a in allowed):
                continue
            wrong.append(f"{path.relative_to(root)} includes {header}")
for line in wrong:
    print(line)
sys.exit(1 if wrong else 0)
