#!/usr/bin/env python3
"""BenchmarkRun against its read floor, in interleaved rounds.

Each round runs the suite's BenchmarkRun and bench/read_floor on the same data
set, one after the other (the order alternates between rounds), pinned to one
core. The ratio of a round is floor time / BenchmarkRun time: 1.0 would be a
parser that costs nothing beyond its reads. Prints every round, then the
median ratio and its spread (lowest and highest round).

The data set is a directory of *.csv files; it is laid out in a scratch
directory as testdata/benchmark, since both programs read
./testdata/benchmark/*.csv. The default is the committed set; the wide set is
made by tools/gen_benchmark_data.py --wide into a directory of its own.

Usage: bench/floor_ratio.py [--build DIR] [--data DIR] [--rounds N] [--cpu N]
                            [--benchtime SECONDS]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ns_per_op(output, name):
    m = re.search(r"^%s\s+\d+\s+([0-9.]+) ns/op" % name, output, re.M)
    if not m:
        sys.exit("floor_ratio: no %s line in:\n%s" % (name, output))
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--data", default=os.path.join(ROOT, "tally", "testdata", "benchmark"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpu", default="14")
    ap.add_argument("--benchtime", type=float, default=1.0)
    args = ap.parse_args()

    suite = os.path.join(os.path.abspath(args.build), "tally", "tally.test")
    floor = os.path.join(os.path.abspath(args.build), "bench", "read_floor")
    pin = ["taskset", "-c", args.cpu] if args.cpu else []
    run_cmd = pin + [suite, "-test.run=^$", "-test.bench=BenchmarkRun", "-test.benchmem",
                     "-test.benchtime=%gs" % args.benchtime]
    floor_cmd = pin + [floor, "-benchtime=%g" % args.benchtime]

    with tempfile.TemporaryDirectory(prefix="floor_ratio.") as scratch:
        os.makedirs(os.path.join(scratch, "testdata"))
        os.symlink(os.path.abspath(args.data), os.path.join(scratch, "testdata", "benchmark"))

        def timed(cmd, name):
            out = subprocess.run(cmd, cwd=scratch, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit("floor_ratio: %s failed:\n%s%s" % (cmd[len(pin)], out.stdout, out.stderr))
            return ns_per_op(out.stdout, name)

        ratios = []
        print("data: %s" % os.path.abspath(args.data))
        for r in range(args.rounds):
            if r % 2 == 0:
                run = timed(run_cmd, "BenchmarkRun")
                fl = timed(floor_cmd, "BenchmarkReadFloor")
            else:
                fl = timed(floor_cmd, "BenchmarkReadFloor")
                run = timed(run_cmd, "BenchmarkRun")
            ratios.append(fl / run)
            print("round %d: BenchmarkRun %.0f ns/op, floor %.0f ns/op, ratio %.3f" % (r + 1, run, fl, fl / run))
        print("ratio to the floor: median %.3f, spread %.3f-%.3f over %d rounds"
              % (statistics.median(ratios), min(ratios), max(ratios), len(ratios)))


if __name__ == "__main__":
    main()
