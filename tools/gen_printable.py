#!/usr/bin/env python3
"""Generates base/printable_table.inc, the table behind base::is_printable.

A code point is printable when it is U+0020 or when its general category is
L*, M*, N*, P* or S* and it was assigned in Unicode 13.0 or earlier.
Categories come from UnicodeData.txt, ages from DerivedAge.txt; both are read
from the Debian package unicode-data (/usr/share/unicode). Ages above 13.0
are dropped, so a newer copy of the data gives the same table as long as no
character of 13.0 changed its category class.

The output is two sorted lists of inclusive, merged, non-adjacent ranges:
16-bit pairs for the Basic Multilingual Plane and 32-bit pairs above it.

Usage:
    tools/gen_printable.py                 # rewrite base/printable_table.inc
    tools/gen_printable.py --check         # exit 1 if the committed table is stale
    tools/gen_printable.py --data-dir DIR  # read the two files from DIR
    tools/gen_printable.py -o FILE         # write FILE instead
"""

import argparse
import os
import re
import sys

MAX_AGE = (13, 0)
PRINTABLE_CLASSES = ("L", "M", "N", "P", "S")
DEFAULT_DATA_DIR = "/usr/share/unicode"
MAX_CODE_POINT = 0x10FFFF
PAIRS_PER_LINE = 4

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(REPO_ROOT, "base", "printable_table.inc")


def fail(message):
    sys.stderr.write("gen_printable: " + message + "\n")
    sys.exit(2)


def open_data(data_dir, name):
    path = os.path.join(data_dir, name)
    try:
        return open(path, encoding="utf-8")
    except FileNotFoundError:
        fail(
            f"{path} not found; install the Unicode data with "
            "'apt-get install unicode-data' (or pass --data-dir)"
        )


def parse_range(text):
    first, sep, last = text.strip().partition("..")
    lo = int(first, 16)
    hi = int(last, 16) if sep else lo
    if not 0 <= lo <= hi <= MAX_CODE_POINT:
        raise ValueError(f"bad code point range {text.strip()!r}")
    return lo, hi


def read_ages(data_dir):
    """Returns (a list of (lo, hi, (major, minor))), the file's version)."""
    ranges = []
    version = None
    with open_data(data_dir, "DerivedAge.txt") as f:
        for number, line in enumerate(f, 1):
            if version is None:
                m = re.match(r"#\s*DerivedAge-([0-9.]+)\.txt", line)
                if m:
                    version = m.group(1)
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            try:
                cps, age = (field.strip() for field in data.split(";"))
                lo, hi = parse_range(cps)
                major, minor = (int(part) for part in age.split("."))
            except ValueError as e:
                fail(f"DerivedAge.txt:{number}: cannot parse {line.rstrip()!r}: {e}")
            ranges.append((lo, hi, (major, minor)))
    if not ranges:
        fail("DerivedAge.txt holds no age ranges")
    return ranges, version or "unknown version"


def read_categories(data_dir):
    """Returns a list of (lo, hi, category), expanding <..., First>/<..., Last>."""
    ranges = []
    pending_first = None  # (code point, range name) of an open <..., First>
    with open_data(data_dir, "UnicodeData.txt") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                fail(f"UnicodeData.txt:{number}: too few fields")
            cp = int(fields[0], 16)
            name, category = fields[1], fields[2]
            if name.startswith("<") and name.endswith(", First>"):
                if pending_first is not None:
                    fail(f"UnicodeData.txt:{number}: nested range start")
                pending_first = (cp, name[1 : -len(", First>")])
                continue
            if name.startswith("<") and name.endswith(", Last>"):
                if pending_first is None or pending_first[1] != name[1 : -len(", Last>")]:
                    fail(f"UnicodeData.txt:{number}: range end without its start")
                ranges.append((pending_first[0], cp, category))
                pending_first = None
                continue
            if pending_first is not None:
                fail(f"UnicodeData.txt:{number}: range start without its end")
            ranges.append((cp, cp, category))
    if pending_first is not None:
        fail("UnicodeData.txt: range start without its end at end of file")
    return ranges


def printable_code_points(data_dir):
    age_ranges, version = read_ages(data_dir)
    old_enough = bytearray(MAX_CODE_POINT + 1)
    for lo, hi, age in age_ranges:
        if age <= MAX_AGE:
            old_enough[lo : hi + 1] = b"\1" * (hi - lo + 1)

    printable = bytearray(MAX_CODE_POINT + 1)
    for lo, hi, category in read_categories(data_dir):
        if category[0] in PRINTABLE_CLASSES:
            printable[lo : hi + 1] = old_enough[lo : hi + 1]
    printable[0x20] = 1
    return printable, version


def to_ranges(flags):
    """Maximal runs of set flags as inclusive (lo, hi) pairs, in order."""
    ranges = []
    cp, end = 0, len(flags)
    while cp < end:
        lo = flags.find(b"\1", cp)
        if lo < 0:
            break
        hi = flags.find(b"\0", lo)
        hi = end if hi < 0 else hi
        ranges.append((lo, hi - 1))
        cp = hi
    return ranges


def split_at_bmp(ranges):
    bmp, astral = [], []
    for lo, hi in ranges:
        if hi <= 0xFFFF:
            bmp.append((lo, hi))
        elif lo > 0xFFFF:
            astral.append((lo, hi))
        else:
            bmp.append((lo, 0xFFFF))
            astral.append((0x10000, hi))
    return bmp, astral


def format_pairs(pairs, digits):
    lines = []
    for i in range(0, len(pairs), PAIRS_PER_LINE):
        chunk = pairs[i : i + PAIRS_PER_LINE]
        cells = ", ".join(f"{{0x{lo:0{digits}x}, 0x{hi:0{digits}x}}}" for lo, hi in chunk)
        lines.append("    " + cells + ",")
    return "\n".join(lines)


def render(data_dir):
    printable, version = printable_code_points(data_dir)
    bmp, astral = split_at_bmp(to_ranges(printable))
    count = sum(printable)
    age = f"{MAX_AGE[0]}.{MAX_AGE[1]}"
    return f"""\
// Generated by tools/gen_printable.py; do not edit.
//
// Printable code points: U+0020 and the characters of general category
// L, M, N, P or S assigned in Unicode {age} or earlier ({count} code points).
// Source: UnicodeData.txt and DerivedAge.txt of the Unicode Character
// Database {version} (Debian package unicode-data, /usr/share/unicode);
// characters assigned after {age} are left out.
// Regenerate: python3 tools/gen_printable.py   (verify: --check)
//
// Each list is sorted, its ranges are inclusive, disjoint and never adjacent.
// Included by base/quote.cpp only; it defines kPrintableBmp and
// kPrintableAstral, arrays of structs with members lo and hi.

inline constexpr PrintableRange16 kPrintableBmp[] = {{
{format_pairs(bmp, 4)}
}};

inline constexpr PrintableRange32 kPrintableAstral[] = {{
{format_pairs(astral, 5)}
}};
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--data-dir", default=DEFAULT_DATA_DIR,
                        help="directory holding UnicodeData.txt and DerivedAge.txt")
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT, help="file to write")
    parser.add_argument("--check", action="store_true",
                        help="compare with the output file instead of writing it")
    args = parser.parse_args()

    text = render(args.data_dir)
    if args.check:
        try:
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            sys.stderr.write(f"gen_printable: {args.output} is stale; rerun tools/gen_printable.py\n")
            return 1
        return 0
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
