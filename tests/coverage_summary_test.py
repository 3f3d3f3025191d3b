#!/usr/bin/env python3
"""scripts/coverage_summary.py against lcov's own count (lcov --summary).

    coverage_summary_test.py

For each small LCOV file of the table below: the whole (--lcov) equals
`lcov --summary --rc lcov_branch_coverage=1` line for line, and each
folder's row of the table has the figures that lcov gives for that
folder's records alone. Needs lcov (scripts/bootstrap installs it).
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "..", "scripts", "coverage_summary.py")
ROOT = "/src"


def record(path, *lines):
    return "SF:" + ROOT + "/" + path + "\n" + "".join(l + "\n" for l in lines) + "end_of_record\n"


def lines(hit, count):
    return [f"DA:{i + 1},{1 if i < hit else 0}" for i in range(count)]


def branches(hit, count):
    return [f"BRDA:1,0,{i},{1 if i < hit else 0}" for i in range(count)]


# Each: what it shows, the LCOV text.
CASES = [
    ("the totals a writer puts beside the records are not read; a line, a function or a branch given twice "
     "counts once, with the counts added; FNDA without FN is a function; '-' is a branch never reached",
     record("a/x.cpp", "FN:1,f", "FN:9,f", "FN:5,g", "FNDA:0,f", "FNDA:3,f", "FNDA:0,g", "FNDA:2,h",
            "FNF:99", "FNH:99", "DA:1,0", "DA:2,4", "DA:2,0", "DA:3,0", "DA:3,0", "DA:4,1", "LF:99", "LH:99",
            "BRDA:2,0,0,-", "BRDA:2,0,1,-", "BRDA:2,0,0,5", "BRDA:3,0,0,0", "BRDA:3,0,1,-", "BRDA:4,1,0,2",
            "BRF:99", "BRH:99")
     + record("a/y.cpp", "DA:1,1", "FN:1,f", "FNDA:0,f")),
    ("a folder's row holds its own files, not those of the folders below it; one with no functions or branches",
     record("base/x.cpp", *lines(3, 7), *branches(1, 3)) + record("base/csv/y.cpp", *lines(5, 5))
     + record("base/csv/z.hpp", *lines(0, 2), "FN:1,z", "FNDA:0,z") + record("tally/main.cpp", *lines(1, 1))),
    ("rates: never 100.0% short of all, nor 0.0% above none; halves rounded as lcov rounds them",
     record("a/x.cpp", *lines(9999, 10000), *branches(1, 10000)) + record("b/y.cpp", *lines(1, 16), *branches(1, 8))
     + record("c/z.cpp", *lines(3, 16), *branches(1999, 2000))),
    ("nothing but lines", record("a/x.cpp", *lines(2, 3))),
    ("one of each: lcov's nouns in the singular", record("a/x.cpp", "DA:1,1", "FN:1,f", "FNDA:1,f", "BRDA:1,0,0,1")),
]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False)


def lcov_summary(path):
    r = run("lcov", "--summary", path, "--rc", "lcov_branch_coverage=1")
    return "".join(l + "\n" for l in (r.stdout + r.stderr).splitlines()
                   if re.match(r"  (lines|functions|branches)\.", l))


# "86.2% (5757 of 6675 lines)" and the table's "86.2%   5757/6675" as one form.
def figures_of_lcov(text):
    return re.findall(r": (?:([0-9.]+%) \(([0-9]+) of ([0-9]+) \w+\)|no data found)", text)


def figures_of_row(row):
    cells = re.findall(r"([0-9.]+%) +([0-9]+)/([0-9]+)|( -)", row)
    return [("", "", "") if dash else (r, h, c) for r, h, c, dash in cells]


def main():
    if run("lcov", "--version").returncode != 0:
        print("lcov is missing: install it (scripts/bootstrap)")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for what, text in CASES:
            path = os.path.join(tmp, "case.info")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            ours = run(sys.executable, SUMMARY, "--lcov", ROOT, path).stdout
            theirs = lcov_summary(path)
            if ours != theirs:
                failed += 1
                print(f"FAIL: {what}\nthe whole:\n{ours}lcov --summary:\n{theirs}")
            # Each folder's records alone, as lcov counts them.
            table = run(sys.executable, SUMMARY, ROOT, path).stdout.splitlines()
            folders = {}
            for rec in re.findall(r"SF:[^\n]*\n.*?end_of_record\n", text, re.S):
                folder = os.path.dirname(os.path.relpath(rec[3:rec.index("\n")], ROOT))
                folders[folder] = folders.get(folder, "") + rec
            rows = {row.split()[0]: row for row in table[1:]}
            for folder, records in sorted(folders.items()):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(records)
                want = figures_of_lcov(lcov_summary(path))
                got = figures_of_row(rows.get(folder, ""))
                if got != want:
                    failed += 1
                    print(f"FAIL: {what}\nrow {folder!r}: {rows.get(folder)!r}\nlcov: {want}")
    print("FAIL" if failed else "ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
