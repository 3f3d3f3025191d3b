#!/usr/bin/env python3
"""BenchmarkRun against its read floor, in interleaved rounds, on data sets of several shapes.

Each round runs the suite's BenchmarkRun and bench/read_floor on each data set, one after the
other (the order alternates between rounds), pinned to one core. The ratio of a round is floor
time / BenchmarkRun time: 1.0 would be a parser that costs nothing beyond its reads. Beside it:
the peak resident memory of the suite's process, the allocations per file of one run (from
-test.benchmem), and for a single file the bound its memory must keep (8 bytes per value, plus
10 %, plus 16 MiB). Prints every round, then per data set the median ratio and its spread.

A data set is a directory of *.csv files (--data), or a shape (--shape) that
tools/gen_benchmark_data.py makes, once, under --cache:
  committed   the committed set, tally/testdata/benchmark (20 files of 14,000 records)
  narrow50    50 files of 14,000 records        narrow200  200 such files
  wide50      50 wide files of 5,000 records    wide200    200 such files
  big         one file of 11 million narrow records (about 290 MB)
  big200      the same records in 200 files of 55,000
  tiny        20,000 files of 10 narrow records
Both programs read ./testdata/benchmark/*.csv, so each set is linked there in a scratch
directory of its own.

With --once each round runs one iteration of each in a process of its own: the cost a single
run meets, memory the process has never touched included, where a longer benchmark reuses what
its earlier iterations freed.

Usage: bench/floor_ratio.py [--build DIR] [--data DIR]... [--shape NAME]... [--cache DIR]
                            [--rounds N] [--cpu N] [--benchtime SECONDS] [--once]
                            [--compare A/B]...
  bench/floor_ratio.py --shape big --shape big200 --compare big/big200 --rounds 9 --cpu 14

--compare A/B prints, for two of the sets by their labels (a shape's name, or dataN for the N-th
--data), the median over the rounds of A's ratio over B's ratio in the same round.
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN = os.path.join(ROOT, "tools", "gen_benchmark_data.py")
COMMITTED = os.path.join(ROOT, "tally", "testdata", "benchmark")

# The arguments of tools/gen_benchmark_data.py for each shape.
SHAPES = {
    "committed": None,
    "narrow50": ["--files", "50"],
    "narrow200": ["--files", "200"],
    "wide50": ["--wide", "--files", "50", "--records", "25000"],
    "wide200": ["--wide", "--files", "200", "--records", "25000"],
    "big": ["--files", "1", "--records", "11000000"],
    "big200": ["--files", "200", "--records", "55000"],
    "tiny": ["--files", "20000", "--records", "10"],
}


def shape_dir(name, cache):
    """The directory of shape `name`, made first if it is not there (or was cut short)."""
    if SHAPES[name] is None:
        return COMMITTED
    out = os.path.join(cache, name)
    done = out + ".done"
    if not os.path.exists(done):
        print("making %s in %s" % (name, out), flush=True)
        subprocess.run([sys.executable, GEN] + SHAPES[name] + [out], check=True)
        open(done, "w").close()
    return out


def run_measured(cmd, cwd):
    """cmd's standard output and its peak resident memory in bytes."""
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read()
        if proc.returncode != 0:
            sys.exit("floor_ratio: %s failed:\n%s%s" % (" ".join(cmd), text, err.read()))
    return text, usage.ru_maxrss * 1024


def result_line(output, name):
    m = re.search(r"^%s\S*\s+\d+\s+([0-9.]+) ns/op(.*)$" % name, output, re.M)
    if not m:
        sys.exit("floor_ratio: no %s line in:\n%s" % (name, output))
    return float(m.group(1)), m.group(2)


class DataSet:
    def __init__(self, label, path, scratch):
        self.label = label
        self.path = os.path.abspath(path)
        self.files = len(glob.glob(os.path.join(self.path, "*.csv")))
        if self.files == 0:
            sys.exit("floor_ratio: no *.csv files in %s" % self.path)
        self.cwd = os.path.join(scratch, label)
        os.makedirs(os.path.join(self.cwd, "testdata"))
        os.symlink(self.path, os.path.join(self.cwd, "testdata", "benchmark"))
        self.ratios = []
        self.rss = []
        self.allocs = []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--data", action="append", default=[], help="a directory of *.csv files")
    ap.add_argument("--shape", action="append", default=[], choices=sorted(SHAPES))
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "tally-shapes"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpu", default="14")
    ap.add_argument("--benchtime", type=float, default=1.0)
    ap.add_argument("--once", action="store_true", help="one iteration per process")
    ap.add_argument("--compare", action="append", default=[], metavar="A/B",
                    help="A's ratio over B's, round by round")
    args = ap.parse_args()
    if not args.data and not args.shape:
        args.shape = ["committed"]
    labels = set(args.shape) | {"data%d" % i for i in range(len(args.data))}
    pairs = []
    for c in args.compare:
        a, _, b = c.partition("/")
        if a not in labels or b not in labels:
            ap.error("--compare %s: both sides must be data sets of this run (%s)" % (c, ", ".join(sorted(labels))))
        pairs.append((a, b))

    suite = os.path.join(os.path.abspath(args.build), "tally", "tally.test")
    floor = os.path.join(os.path.abspath(args.build), "bench", "read_floor")
    pin = ["taskset", "-c", args.cpu] if args.cpu else []
    run_cmd = pin + [suite, "-test.run=^$", "-test.bench=BenchmarkRun", "-test.benchmem",
                     "-test.benchtime=1x" if args.once else "-test.benchtime=%gs" % args.benchtime]
    floor_cmd = pin + [floor, "-benchtime=%g" % (0 if args.once else args.benchtime)]

    with tempfile.TemporaryDirectory(prefix="floor_ratio.") as scratch:
        sets = [DataSet(s, shape_dir(s, args.cache), scratch) for s in args.shape]
        sets += [DataSet("data%d" % i, d, scratch) for i, d in enumerate(args.data)]
        for ds in sets:
            print("%s: %s, %d files" % (ds.label, ds.path, ds.files))
        for r in range(args.rounds):
            for ds in sets:
                def run_suite():
                    out, rss = run_measured(run_cmd, ds.cwd)
                    ns, rest = result_line(out, "BenchmarkRun")
                    m = re.search(r"([0-9]+) allocs/op", rest)
                    return ns, rss, int(m.group(1)) if m else 0
                if r % 2 == 0:
                    run, rss, allocs = run_suite()
                    fl, lines = result_line(run_measured(floor_cmd, ds.cwd)[0], "BenchmarkReadFloor")
                else:
                    fl, lines = result_line(run_measured(floor_cmd, ds.cwd)[0], "BenchmarkReadFloor")
                    run, rss, allocs = run_suite()
                ds.ratios.append(fl / run)
                ds.rss.append(rss)
                ds.allocs.append(allocs / ds.files)
                bound = ""
                if ds.files == 1:
                    m = re.search(r"([0-9]+) lines/op", lines)
                    values = int(m.group(1)) - 1 if m else 0
                    bound = ", bound %.1f MiB" % ((8 * values * 1.1 + (16 << 20)) / 2**20)
                print("round %d %s: BenchmarkRun %.0f ns/op, floor %.0f ns/op, ratio %.3f, "
                      "peak RSS %.1f MiB%s, %.2f allocs/file"
                      % (r + 1, ds.label, run, fl, fl / run, rss / 2**20, bound, allocs / ds.files), flush=True)
        for ds in sets:
            print("%s: ratio to the floor: median %.3f, spread %.3f-%.3f over %d rounds; "
                  "peak RSS %.1f MiB; %.2f allocs/file"
                  % (ds.label, statistics.median(ds.ratios), min(ds.ratios), max(ds.ratios), len(ds.ratios),
                     max(ds.rss) / 2**20, statistics.median(ds.allocs)))
        by_label = {ds.label: ds for ds in sets}
        for a, b in pairs:
            quotients = [x / y for x, y in zip(by_label[a].ratios, by_label[b].ratios)]
            print("%s against %s: ratio over ratio, median %.3f, spread %.3f-%.3f over %d rounds"
                  % (a, b, statistics.median(quotients), min(quotients), max(quotients), len(quotients)))


if __name__ == "__main__":
    main()
