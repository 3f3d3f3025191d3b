"""Reads a -test.json event stream with Python's json module.

  json_events.py FILE          the "output" texts, concatenated, with their
                               exact bytes (lone surrogates turn back into
                               the bytes they stand for)
  json_events.py FILE events   one line per event: its kind and test, and
                               for "bench" "procs=N" and the iteration count

Every line is checked: one JSON object of the known fields with values of
the right types; "start" first, the run's outcome and "end" last; every
test that starts ends once, and nothing is said about it afterwards.
Problems go to standard error, and the exit status is then 1.
"""
import json
import re
import sys
from datetime import datetime

EVENTS = {"start", "run", "output", "pass", "fail", "skip", "bench", "end"}
FIELDS = {"time", "event", "test", "elapsed", "output", "procs", "n", "ns_per_op", "bytes_per_op", "allocs_per_op"}
BENCH = ("procs", "n", "ns_per_op", "bytes_per_op", "allocs_per_op")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0


def check_line(no, e, problems):
    def bad(what):
        problems.append("line %d: %s: %r" % (no, what, e))

    if not isinstance(e, dict):
        return bad("not an object")
    if set(e) - FIELDS:
        bad("unknown fields %s" % sorted(set(e) - FIELDS))
    kind = e.get("event")
    if kind not in EVENTS:
        bad("event")
    if not isinstance(e.get("time"), str) or not TIME.fullmatch(e["time"]):
        bad("time")
    else:
        datetime.strptime(e["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    if "test" in e and (not isinstance(e["test"], str) or not e["test"]):
        bad("test")
    if ("elapsed" in e) != (kind in ("pass", "fail", "skip", "end")) or ("elapsed" in e and not number(e["elapsed"])):
        bad("elapsed")
    if ("output" in e) != (kind == "output") or ("output" in e and not isinstance(e["output"], str)):
        bad("output")
    if kind == "bench" and not all(number(e.get(k)) for k in BENCH):
        bad("bench fields")
    if kind != "bench" and any(k in e for k in BENCH):
        bad("bench fields outside bench")
    if kind in ("run", "bench") and "test" not in e:
        bad("no test")
    if kind in ("start", "end") and "test" in e:
        bad("a test on a run event")


def check_stream(events, problems):
    if not events or events[0].get("event") != "start":
        problems.append("the first event is not start")
    if len(events) < 2 or events[-1].get("event") != "end" or events[-2].get("event") not in ("pass", "fail") \
            or "test" in events[-2]:
        problems.append("the stream does not close with the run's outcome and end")
    running = {}  # test -> how many times it is running
    for e in events:
        test, kind = e.get("test"), e.get("event")
        if test is None:
            continue
        if kind == "run":
            running[test] = running.get(test, 0) + 1
        elif kind in ("pass", "fail", "skip"):
            if running.get(test, 0) == 0:
                problems.append("%s of %s, which is not running" % (kind, test))
            else:
                running[test] -= 1
        elif kind in ("output", "bench") and running.get(test, 0) == 0:
            problems.append("output about %s, which is not running: %r" % (test, e["output"]))
    problems.extend("%s never ended" % t for t, n in running.items() if n)


def main(argv):
    with open(argv[1], "rb") as f:
        raw = f.read().decode("utf-8")
    problems = []
    events = []
    for no, line in enumerate(raw.split("\n"), 1):
        if not line and no == raw.count("\n") + 1:
            break
        try:
            e = json.loads(line)
        except ValueError as err:
            problems.append("line %d: %s: %r" % (no, err, line))
            continue
        check_line(no, e, problems)
        events.append(e)
    check_stream(events, problems)
    for p in problems:
        print(p, file=sys.stderr)

    if len(argv) > 2 and argv[2] == "events":
        out = ""
        for e in events:
            procs = "procs=%d" % e["procs"] if "procs" in e else None
            out += " ".join(str(x) for x in (e.get("event"), e.get("test"), procs, e.get("n")) if x is not None) + "\n"
        sys.stdout.write(out)
    else:
        text = "".join(e["output"] for e in events if isinstance(e, dict) and e.get("event") == "output")
        sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
