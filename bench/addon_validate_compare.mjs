// Side by side over the same request corpus, in one run: the helper's
// ParseRequest (bench_protocol_parse, Google Benchmark) and the add-ons'
// own check of a request under the interpreters of their CAD programs'
// stand-ins here: Debian's Ruby for SketchUp, Debian's Python for Rhino and
// Debian's Mono for Revit.
// Prints each rate, the time a request takes and the ratio to C++.
//   node bench/addon_validate_compare.mjs build/default/src/protocol/bench_protocol_parse
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node bench/addon_validate_compare.mjs <bench_protocol_parse>");
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const source = path.resolve(here, "..");
const env = { ...process.env, OMBIX_SOURCE_DIR: source };

const run = spawnSync(binary, ["--benchmark_filter=BM_ParseRequest$", "--benchmark_format=json",
                               "--benchmark_min_time=3", "--benchmark_repetitions=1"], { encoding: "utf8", env });
if (run.status !== 0) {
  console.error(run.stderr || run.stdout);
  process.exit(1);
}
const cpp = JSON.parse(run.stdout).benchmarks.find((b) => b.name === "BM_ParseRequest").items_per_second;

const f = (n) => Math.round(n).toLocaleString("en-US");
const count = fs.readdirSync(path.join(source, "src/protocol/testdata/requests")).length;
console.log(`corpus: ${count} requests`);
console.log(`ParseRequest (C++):          ${f(cpp)} requests/s, ${(1e6 / cpp).toFixed(1)} µs a request`);
const peers = [
  ["SketchUp add-on (Ruby 3.1)", "/usr/bin/ruby", path.join(here, "addon_validate.rb")],
  ["Rhino add-on (Python 3)", "/usr/bin/python3", path.join(here, "addon_validate.py")],
];
// The Revit add-in's bench program, built beside the protocol bench (tests/e2e/revit), runs under Mono.
const build = path.resolve(path.dirname(binary), "../..");
const revitBench = path.join(build, "tests/e2e/revit/addon_tools_revit.exe");
if (fs.existsSync(revitBench)) {
  env.MONO_PATH = [path.join(build, "revit-standin"), path.join(build, "bridges/revit/net48")].join(":");
  peers.push(["Revit add-in (Mono)", "/usr/bin/mono", revitBench]);
}
for (const [name, program, script] of peers) {
  if (!fs.existsSync(script)) continue;
  const r = spawnSync(program, [script], { encoding: "utf8", env });
  if (r.status !== 0) {
    console.error(`${name}: ${r.stderr || r.stdout}`);
    process.exit(1);
  }
  const out = JSON.parse(r.stdout.trim());
  const rate = out.rate;
  console.log(`${name.padEnd(28)} ${f(rate)} requests/s, ${(1e6 / rate).toFixed(1)} µs a request, ${(cpp / rate).toFixed(1)}x slower`);
  // Time per tool in the add-in's own layer on its stand-in model, when the add-on's script gives it.
  for (const [tool, us] of Object.entries(out.tools || {})) {
    console.log(`  ${tool.padEnd(26)} ${(us / 1000).toFixed(2)} ms a call`);
  }
}
