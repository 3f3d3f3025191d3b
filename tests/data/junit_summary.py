"""Reads a JUnit XML report with junitparser and prints what a CI tool sees.

  junit_summary.py FILE            one line for the suite, its properties and
                                   each testcase (messages as JSON strings)
  junit_summary.py FILE body NAME  the text of testcase NAME's outcome
  junit_summary.py FILE system-out the suite's system-out (or system-err)

Texts are printed with their exact bytes. Attributes that a reader relies
on but whose values vary (timestamp, hostname, times) are checked here, and
a line starting with "bad:" says what is wrong.
"""
import json
import re
import sys

from junitparser import Error, Failure, JUnitXml, Skipped


def text_out(text):
    sys.stdout.buffer.write((text or "").encode("utf-8", "surrogateescape"))


def check(suite):
    problems = []
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", suite.timestamp or ""):
        problems.append("timestamp %r" % suite.timestamp)
    if not suite.hostname:
        problems.append("no hostname")
    times = [suite.time] + [case.time for case in suite]
    if any(t is None or t < 0 for t in times):
        problems.append("times %r" % times)
    return problems


def outcome(case):
    for result in case.result:
        for kind, word in ((Error, "error"), (Failure, "failure"), (Skipped, "skipped")):
            if isinstance(result, kind):
                return word, result
    return "passed", None


def summary(xml):
    lines = []
    for suite in xml:
        elem = suite._elem
        lines.append(
            "suite name=%s package=%s id=%s tests=%d failures=%d errors=%d skipped=%d"
            % (suite.name, elem.get("package"), elem.get("id"), suite.tests, suite.failures, suite.errors,
               suite.skipped))
        lines.extend("bad: " + p for p in check(suite))
        for prop in suite.properties():
            lines.append("property %s" % prop.name + ("=%s" % prop.value if prop.name == "pkg" else ""))
        for case in suite:
            word, result = outcome(case)
            line = "case %s classname=%s %s" % (case.name, case.classname, word)
            if result is not None and result.message is not None:
                line += " message=" + json.dumps(result.message)
            if result is not None and word != "skipped":
                line += " type=%s" % result.type
            lines.append(line)
    return "".join(line + "\n" for line in lines)


def main(argv):
    xml = JUnitXml.fromfile(argv[1])
    if len(argv) == 2:
        text_out(summary(xml))
        return 0
    for suite in xml:
        if argv[2] in ("system-out", "system-err"):
            text_out(suite._elem.find(argv[2]).text)
            return 0
        for case in suite:
            if case.name == argv[3]:
                text_out(outcome(case)[1].text)
                return 0
    print("no " + " ".join(argv[2:]), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
