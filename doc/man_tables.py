#!/usr/bin/env python3
"""Fits the tables go-md2man writes into a man page read at 80 columns.

go-md2man lays a table out at the width of its longest cells (wider than
the page) and ends a wrapped cell's text block with a line break, which tbl
takes for the end of the row, so the cells after it land on a row of their
own under the wrong column. Here each table gets column widths that fit the
page, shared by how much each column holds, every cell becomes a text block
that wraps within its width, and a row's cells stay on its row.

Usage: man_tables.py PAGE (rewritten in place).
"""
import re
import sys

# Ens a table may take at 80 columns: less the page's indent (7) and its
# outer rules; each gap between columns takes 3 more.
PAGE_WIDTH = 70
COLUMN_GAP = 3
NARROWEST = 6


def rows_of(lines):
    """The rows of a table's data lines, each a list of cell texts."""
    rows, row, block = [], [], None
    row_may_go_on = False  # after a text block's end: a tab line continues it

    def take(text):
        nonlocal block
        pieces = text.split('\t')
        for k, piece in enumerate(pieces):
            if piece == 'T{' and k == len(pieces) - 1:
                block = []
            else:
                row.append(piece)
        return block is None

    for line in lines:
        if block is not None:
            if line.startswith('T}'):
                row.append(' '.join(block))
                block = None
                rest = line[2:]
                if rest.startswith('\t'):
                    if take(rest[1:]):
                        rows.append(row)
                        row = []
                else:
                    row_may_go_on = True
            else:
                block.append(line)
            continue
        if row_may_go_on:
            row_may_go_on = False
            if line.startswith('\t'):
                if take(line[1:]):
                    rows.append(row)
                    row = []
                continue
            rows.append(row)
            row = []
        if take(line):
            rows.append(row)
            row = []
    if row:
        rows.append(row)
    return rows


def table(options, rows):
    """A table's lines: its options, a format fitting the page, its rows."""
    columns = max(len(row) for row in rows)
    held = [max(min(len(row[c]) if c < len(row) else 0, 60) for row in rows) for c in range(columns)]
    # Each column as wide as its longest word at least (troff cannot break
    # one), the rest of the room shared by how much each column holds.
    def longest_word(c):
        words = [re.sub(r'\\f.', '', word) for row in rows if c < len(row) for word in row[c].split()]
        return max([len(word) for word in words] + [NARROWEST])
    least = [longest_word(c) for c in range(columns)]
    room = PAGE_WIDTH - COLUMN_GAP * columns - sum(least)
    total = sum(held) or 1
    widths = [w + max(0, room) * h // total for w, h in zip(least, held)]
    out = list(options)
    out.append(' '.join('lw(%dn)' % w for w in widths) + ' .')
    for row in rows:
        cells = row + [''] * (columns - len(row))
        out.append('T{\n' + '\nT}\tT{\n'.join(cells) + '\nT}')
    return out


def main(path):
    with open(path, encoding='utf-8') as page:
        lines = page.read().split('\n')
    out, k = [], 0
    while k < len(lines):
        if lines[k] != '.TS':
            out.append(lines[k])
            k += 1
            continue
        end = lines.index('.TE', k)
        body = lines[k + 1:end]
        # Options end with ';'; the format lines end with the one ending '.'.
        options = [line for line in body[:1] if line.endswith(';')]
        first_format = len(options)
        last_format = next(n for n in range(first_format, len(body)) if body[n].endswith('.'))
        # Narrow cells are set ragged: justified, long words leave gaps troff
        # complains of.
        out.extend(['.ad l', '.TS'])
        out.extend(table(options, rows_of(body[last_format + 1:])))
        out.extend(['.TE', '.ad'])
        k = end + 1
    with open(path, 'w', encoding='utf-8') as page:
        page.write('\n'.join(out))


if __name__ == '__main__':
    main(sys.argv[1])
