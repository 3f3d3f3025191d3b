#!/usr/bin/env python3
"""Line, function and branch coverage per folder of an LCOV file.

    coverage_summary.py ROOT LCOV_FILE

Each source file counts towards the folder it is in, relative to ROOT
(base/csv/reader.cpp towards base/csv); a last line gives the whole.
"""
import collections
import os
import sys


def main():
    root, path = sys.argv[1], sys.argv[2]
    # folder -> [lines hit, lines, functions hit, functions, branches hit, branches]
    tally = collections.defaultdict(lambda: [0] * 6)
    folder = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(":")
            if key == "SF":
                folder = os.path.dirname(os.path.relpath(value, root)) or "."
            elif folder is None:
                continue
            elif key in ("LH", "LF", "FNH", "FNF", "BRH", "BRF"):
                index = ("LH", "LF", "FNH", "FNF", "BRH", "BRF").index(key)
                tally[folder][index] += int(value)
    total = [sum(t[i] for t in tally.values()) for i in range(6)]

    def cell(hit, count):
        return f"{100.0 * hit / count:6.1f}% {hit:>6}/{count:<6}" if count else f"{'-':>7} {'':>13}"

    print(f"{'folder':<16} {'lines':>21} {'functions':>21} {'branches':>21}")
    for name in sorted(tally) + ["all"]:
        t = total if name == "all" else tally[name]
        print(f"{name:<16} {cell(t[0], t[1])} {cell(t[2], t[3])} {cell(t[4], t[5])}")


if __name__ == "__main__":
    main()
