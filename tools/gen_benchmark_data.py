#!/usr/bin/env python3
"""Writes the benchmark data set: tally/testdata/benchmark/data_NN.csv.

Deterministic (fixed seed): running it again gives the same bytes. Each file
has the header of the test text and records shaped like it: an IPv4 address, a
request count (field 2, the benchmark's column) and a response time. Field 2
mixes whole numbers, decimals, negatives and a few exponent forms.

Usage: tools/gen_benchmark_data.py [output-dir]
"""
import os
import random
import sys

FILES = 20
RECORDS_PER_FILE = 14000
HEADER = "IP Address,Requests,Response Time\n"


def field2(rng):
    k = rng.random()
    if k < 0.55:
        return str(rng.randint(0, 99999))
    if k < 0.85:
        return "%d.%0*d" % (rng.randint(0, 9999), rng.randint(1, 3), rng.randint(0, 999))
    if k < 0.97:
        return "-%d.%02d" % (rng.randint(0, 999), rng.randint(0, 99))
    return "%d.%de%+d" % (rng.randint(1, 9), rng.randint(0, 99), rng.randint(-5, 5))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tally", "testdata", "benchmark")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261220)
    for n in range(FILES):
        lines = [HEADER]
        for _ in range(RECORDS_PER_FILE):
            ip = "192.168.%d.%d" % (rng.randint(0, 255), rng.randint(0, 255))
            lines.append("\t%s,%s,%d\n" % (ip, field2(rng), rng.randint(100, 400)))
        with open(os.path.join(out, "data_%02d.csv" % n), "w", newline="\n") as f:
            f.write("".join(lines))


if __name__ == "__main__":
    main()
