#!/usr/bin/env python3
"""Line, function and branch coverage per folder of an LCOV file.

    coverage_summary.py [--lcov] ROOT LCOV_FILE

Each source file counts towards the folder it is in, relative to ROOT
(base/csv/reader.cpp towards base/csv); a last line gives the whole. With
--lcov only the whole, in the three lines of `lcov --summary`
("  lines......: 86.2% (5757 of 6675 lines)").

The figures are counted from the file's records, as lcov and genhtml count
them, so that they are theirs to the digit: a line is a DA record (the
counts of one line given twice are added), a function is a name of an FN or
FNDA record (the counts of one name added), a branch is a BRDA record (one
per line, block and branch; "-" is a branch never reached). The totals
that a writer puts beside them (LF, LH, FNF, FNH, BRF, BRH) are not read:
llvm-cov's do not always match its own records. A rate has one decimal, and
is never shown as 0.0% when something was hit nor as 100.0% when something
was not.
"""
import collections
import os
import sys


class FileCounts:
    def __init__(self):
        self.lines = {}      # line -> count
        self.functions = {}  # name -> count
        self.branches = {}   # (line, block, branch) -> count; None: never reached

    def add(self, key, value):
        if key == "DA":
            line, count = value.split(",")[:2]
            self.lines[line] = self.lines.get(line, 0) + int(count)
        elif key == "FN":
            self.functions.setdefault(value.split(",", 1)[1], 0)
        elif key == "FNDA":
            count, name = value.split(",", 1)
            self.functions[name] = self.functions.get(name, 0) + int(count)
        elif key == "BRDA":
            line, block, branch, taken = value.split(",")
            old = self.branches.get((line, block, branch))
            if taken == "-":
                self.branches[(line, block, branch)] = old
            else:
                self.branches[(line, block, branch)] = (old or 0) + int(taken)

    def totals(self):
        """[lines hit, lines, functions hit, functions, branches hit, branches]"""
        return [
            sum(1 for c in self.lines.values() if c > 0), len(self.lines),
            sum(1 for c in self.functions.values() if c > 0), len(self.functions),
            sum(1 for c in self.branches.values() if c), len(self.branches),
        ]


def read(path):
    """The counts of each source file of an LCOV file, by path."""
    files = collections.defaultdict(FileCounts)
    current = None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(":")
            if key == "SF":
                current = files[value]
            elif key == "end_of_record":
                current = None
            elif current is not None:
                current.add(key, value)
    return files


def rate(hit, count):
    """The rate as lcov writes it: "86.2%"."""
    text = f"{100.0 * hit / count:.1f}"
    if float(text) == 0 and hit > 0:
        text = "0.1"
    elif float(text) == 100 and hit < count:
        text = "99.9"
    return text + "%"


def main():
    args = sys.argv[1:]
    as_lcov = args[:1] == ["--lcov"]
    root, path = args[1:] if as_lcov else args
    tally = collections.defaultdict(lambda: [0] * 6)
    for source, counts in read(path).items():
        folder = os.path.dirname(os.path.relpath(source, root)) or "."
        tally[folder] = [a + b for a, b in zip(tally[folder], counts.totals())]
    total = [sum(t[i] for t in tally.values()) for i in range(6)]
    if as_lcov:
        for i, (what, one) in enumerate((("lines", "line"), ("functions", "function"), ("branches", "branch"))):
            hit, count = total[2 * i], total[2 * i + 1]
            noun = one if count == 1 else what
            figure = f"{rate(hit, count)} ({hit} of {count} {noun})" if count else "no data found"
            print(f"  {what + '.' * (11 - len(what))}: {figure}")
        return

    def cell(hit, count):
        return f"{rate(hit, count):>7} {hit:>6}/{count:<6}" if count else f"{'-':>7} {'':>13}"

    print(f"{'folder':<16} {'lines':>21} {'functions':>21} {'branches':>21}")
    for name in sorted(tally) + ["all"]:
        t = total if name == "all" else tally[name]
        print(f"{name:<16} {cell(t[0], t[1])} {cell(t[2], t[3])} {cell(t[4], t[5])}")


if __name__ == "__main__":
    main()
