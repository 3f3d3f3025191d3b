// Reads a -test.tap stream with npm's tap-parser, in strict mode (a line
// that is not TAP is a failure of the stream).
//
//   node tap_summary.cjs NODE_MODULES FILE
//
// prints each test point as the parser read it, indented by two spaces per
// subtest level ("ok 1 TestA/Sub", "not ok 2 TestB", "ok 3 TestC # SKIP
// why"), with its YAML block on the same line: " ---", " duration_ms" when
// it gives a duration, each message as " kind file:line TEXT" and any other
// key as " key=VALUE", texts and values in JSON. Comments come as they are
// ("# goos: linux"), but for those that open a subtest. Last the parser's
// verdict on the whole stream: "complete ok=... count=... pass=... fail=...
// skip=... plan=1..N bailout=...", without the plan after a bail out (the
// parser reads nothing after it). Parse errors go to standard error, and
// the exit status is then 1. tap_summary.pl prints the same for what Perl's
// TAP::Parser reads.
const fs = require("fs");
const path = require("path");
const { Parser } = require(path.resolve(process.argv[2], "tap-parser"));

let out = "";
let problems = [];

// tap-parser takes duration_ms out of the block, as the point's `time`.
function block(a) {
  if (a.diag === null && a.time === null) return "";
  let s = " ---";
  const rest = Object.assign({}, a.diag || {});
  if (typeof a.time === "number" && a.time >= 0) s += " duration_ms";
  else if (a.time !== null) s += " duration_ms=" + JSON.stringify(a.time);
  const messages = rest.messages;
  delete rest.messages;
  if (Array.isArray(messages)) {
    for (const m of messages) {
      s += ` ${m.kind ?? "?"} ${m.file ?? "?"}:${m.line ?? "?"} ` + JSON.stringify(m.text);
    }
  }
  const keys = Object.keys(rest).filter((k) => k !== "got" && k !== "want").sort();
  for (const k of ["got", "want", ...keys]) {
    if (k in rest) s += ` ${k}=` + JSON.stringify(rest[k]);
  }
  return s;
}

function watch(parser, depth) {
  parser.on("assert", (a) => {
    let line = "  ".repeat(depth) + (a.ok ? "ok " : "not ok ") + a.id + " " + a.name;
    if (a.skip !== false) line += " # SKIP" + (a.skip === true || a.skip === "" ? "" : " " + a.skip);
    out += line + block(a) + "\n";
  });
  parser.on("comment", (c) => {
    if (!c.startsWith("# Subtest:")) out += "  ".repeat(depth) + c.trimEnd() + "\n";
  });
  parser.on("child", (child) => watch(child, depth + 1));
  parser.on("parseError", (e) => problems.push("parse error: " + JSON.stringify(e)));
}

const parser = new Parser({ strict: true }, (results) => {
  for (const f of results.failures) {
    if (f.tapError) problems.push("tap error: " + f.tapError + " " + JSON.stringify(f));
  }
  const plan = results.plan && results.plan.start !== null ? results.plan.start + ".." + results.plan.end : "none";
  const bailout = results.bailout === false ? "no" : JSON.stringify(results.bailout);
  out += `complete ok=${results.ok} count=${results.count} pass=${results.pass} fail=${results.fail} ` +
         `skip=${results.skip}` + (results.bailout === false ? ` plan=${plan}` : "") + ` bailout=${bailout}\n`;
  process.stdout.write(out);
  for (const p of problems) process.stderr.write(p + "\n");
  process.exitCode = problems.length ? 1 : 0;
});
watch(parser, 0);
parser.end(fs.readFileSync(process.argv[3]));
