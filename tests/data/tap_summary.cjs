// Reads a -test.tap stream with npm's tap-parser (TAP version 14, strict:
// a line that is not TAP is a failure of the stream).
//
//   node tap_summary.cjs NODE_MODULES FILE
//
// prints each test point as the parser read it, indented by two spaces per
// subtest level ("ok 1 TestA/Sub", "not ok 2 TestB", "ok 3 TestC # SKIP
// why"), then the parser's verdict on the whole stream: "complete ok=...
// count=... pass=... fail=... skip=... plan=1..N bailout=...". Parse errors
// go to standard error, and the exit status is then 1.
const fs = require("fs");
const path = require("path");
const { Parser } = require(path.resolve(process.argv[2], "tap-parser"));

let out = "";
let problems = [];

function watch(parser, depth) {
  parser.on("assert", (a) => {
    let line = "  ".repeat(depth) + (a.ok ? "ok " : "not ok ") + a.id + " " + a.name;
    if (a.skip !== false) line += " # SKIP" + (a.skip === true || a.skip === "" ? "" : " " + a.skip);
    out += line + "\n";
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
         `skip=${results.skip} plan=${plan} bailout=${bailout}\n`;
  process.stdout.write(out);
  for (const p of problems) process.stderr.write(p + "\n");
  process.exitCode = problems.length ? 1 : 0;
});
watch(parser, 0);
parser.end(fs.readFileSync(process.argv[3]));
