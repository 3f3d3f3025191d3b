#!/usr/bin/env python3
"""Writes the benchmark data set: tally/testdata/benchmark/data_NN.csv.

Deterministic (fixed seed): running it again gives the same bytes. Each file
has the header of the test text and records shaped like it: an IPv4 address, a
request count (field 2, the benchmark's column) and a response time. Field 2
mixes whole numbers, decimals, negatives and a few exponent forms.

With --wide it writes instead a data set of wide records, for measuring the
quoted path (not committed): 20 fields per record, quoted text holding
commas and doubled quotes, CR LF line ends, field 2 numeric as above.

Usage: tools/gen_benchmark_data.py [--wide] [--files N] [--records N] [output-dir]
"""
import os
import random
import sys

FILES = 20
RECORDS_PER_FILE = 14000
CHUNK = 65536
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


WORDS = ["alpha", "beta", "gamma", "delta", "north, south", "say \"\"hi\"\"", "x", "long text here"]


def narrow_record(rng):
    ip = "192.168.%d.%d" % (rng.randint(0, 255), rng.randint(0, 255))
    return "\t%s,%s,%d\n" % (ip, field2(rng), rng.randint(100, 400))


def wide_record(rng):
    fields = ['"host-%d"' % rng.randint(0, 999), field2(rng)]
    for i in range(18):
        if i % 3 == 0:
            fields.append(str(rng.randint(0, 100000)))
        else:
            fields.append('"%s %s"' % (rng.choice(WORDS), rng.choice(WORDS)))
    return ",".join(fields) + "\r\n"


def main():
    args = sys.argv[1:]
    wide = "--wide" in args
    files, records = FILES, RECORDS_PER_FILE
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--files":
            files = int(args[i + 1]); i += 2
        elif args[i] == "--records":
            records = int(args[i + 1]); i += 2
        elif args[i] == "--wide":
            i += 1
        elif args[i] in ("-h", "--help"):
            print(__doc__.strip())
            return
        elif args[i].startswith("-"):
            # An option it does not know is no directory to write into.
            sys.stderr.write("gen_benchmark_data: unknown option %s\n\n%s\n" % (args[i], __doc__.strip()))
            sys.exit(2)
        else:
            rest.append(args[i]); i += 1
    here = os.path.dirname(os.path.abspath(__file__))
    out = rest[0] if rest else os.path.join(here, "..", "tally", "testdata", "benchmark")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261220)
    for n in range(files):
        with open(os.path.join(out, "data_%02d.csv" % n), "w", newline="") as f:
            if wide:
                f.write(",".join("h%d" % k for k in range(20)) + "\r\n")
                make, count = wide_record, records // 5
            else:
                f.write(HEADER)
                make, count = narrow_record, records
            # In pieces, so that a file of any size is never held whole.
            for start in range(0, count, CHUNK):
                f.write("".join(make(rng) for _ in range(min(CHUNK, count - start))))


if __name__ == "__main__":
    main()
