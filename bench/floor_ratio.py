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
                            [--compare A/B]... [--base DIR]
  bench/floor_ratio.py --shape big --shape big200 --compare big/big200 --rounds 9 --cpu 14

--compare A/B prints, for two of the sets by their labels (a shape's name, or dataN for the N-th
--data), the median over the rounds of A's ratio over B's ratio in the same round.
--base DIR runs a second build (say, of the revision before a change) in the same rounds, its
order against --build alternating too, and prints its figures and each set's ratio over the base's.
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
        # Per build (0: --build, 1: --base), a figure a round.
        self.ratios = ([], [])
        self.rss = ([], [])
        self.allocs = ([], [])


class Build:
    def __init__(self, path, args):
        path = os.path.abspath(path)
        pin = ["taskset", "-c", args.cpu] if args.cpu else []
        for exe in ("tally/tally.test", "bench/read_floor"):
            if not os.access(os.path.join(path, exe), os.X_OK):
                sys.exit("floor_ratio: no %s in %s" % (exe, path))
        self.run_cmd = pin + [os.path.join(path, "tally", "tally.test"), "-test.run=^$", "-test.bench=BenchmarkRun",
                              "-test.benchmem",
                              "-test.benchtime=1x" if args.once else "-test.benchtime=%gs" % args.benchtime]
        self.floor_cmd = pin + [os.path.join(path, "bench", "read_floor"),
                                "-benchtime=%g" % (0 if args.once else args.benchtime)]


def measure(build, ds, suite_first):
    """One round of `build` on `ds`: BenchmarkRun's and the floor's ns/op, peak RSS, allocations, lines."""
    def run_suite():
        out, rss = run_measured(build.run_cmd, ds.cwd)
        ns, rest = result_line(out, "BenchmarkRun")
        m = re.search(r"([0-9]+) allocs/op", rest)
        return ns, rss, int(m.group(1)) if m else 0
    if suite_first:
        run, rss, allocs = run_suite()
        fl, lines = result_line(run_measured(build.floor_cmd, ds.cwd)[0], "BenchmarkReadFloor")
    else:
        fl, lines = result_line(run_measured(build.floor_cmd, ds.cwd)[0], "BenchmarkReadFloor")
        run, rss, allocs = run_suite()
    return run, fl, rss, allocs, lines


def summary(ds, b, name):
    return ("%s%s: ratio to the floor: median %.3f, spread %.3f-%.3f over %d rounds; peak RSS %.1f MiB; "
            "%.2f allocs/file" % (ds.label, name, statistics.median(ds.ratios[b]), min(ds.ratios[b]),
                                  max(ds.ratios[b]), len(ds.ratios[b]), max(ds.rss[b]) / 2**20,
                                  statistics.median(ds.allocs[b])))


def quotient_line(what, xs, ys):
    q = [x / y for x, y in zip(xs, ys)]
    return "%s: ratio over ratio, median %.3f, spread %.3f-%.3f over %d rounds" % (
        what, statistics.median(q), min(q), max(q), len(q))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--base", help="a second build, run in the same rounds")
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
    builds = [Build(args.build, args)] + ([Build(args.base, args)] if args.base else [])
    names = ["", " (base)"] if args.base else [""]

    with tempfile.TemporaryDirectory(prefix="floor_ratio.") as scratch:
        sets = [DataSet(s, shape_dir(s, args.cache), scratch) for s in args.shape]
        sets += [DataSet("data%d" % i, d, scratch) for i, d in enumerate(args.data)]
        for ds in sets:
            print("%s: %s, %d files" % (ds.label, ds.path, ds.files))
        for r in range(args.rounds):
            for ds in sets:
                # The order alternates from round to round: the suite and the
                # floor, and the two builds.
                order = list(range(len(builds)))
                if r % 2:
                    order.reverse()
                for b in order:
                    run, fl, rss, allocs, lines = measure(builds[b], ds, r % 2 == 0)
                    ds.ratios[b].append(fl / run)
                    ds.rss[b].append(rss)
                    ds.allocs[b].append(allocs / ds.files)
                    bound = ""
                    if ds.files == 1:
                        m = re.search(r"([0-9]+) lines/op", lines)
                        values = int(m.group(1)) - 1 if m else 0
                        bound = ", bound %.1f MiB" % ((8 * values * 1.1 + (16 << 20)) / 2**20)
                    print("round %d %s%s: BenchmarkRun %.0f ns/op, floor %.0f ns/op, ratio %.3f, "
                          "peak RSS %.1f MiB%s, %.2f allocs/file"
                          % (r + 1, ds.label, names[b], run, fl, fl / run, rss / 2**20, bound, allocs / ds.files),
                          flush=True)
        by_label = {ds.label: ds for ds in sets}
        for b, name in enumerate(names):
            for ds in sets:
                print(summary(ds, b, name))
            for x, y in pairs:
                print(quotient_line("%s against %s%s" % (x, y, name), by_label[x].ratios[b], by_label[y].ratios[b]))
        if args.base:
            for ds in sets:
                print(quotient_line("%s against the base" % ds.label, ds.ratios[0], ds.ratios[1]))


if __name__ == "__main__":
    main()
