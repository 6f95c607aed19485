// Side by side over the same request corpus: the helper's ParseRequest
// (bench_protocol_parse, Google Benchmark) and JSON.parse plus an ajv
// validator compiled from the same protocol document, in one run. Prints
// both rates and their ratio.
//   node bench/protocol_parse_compare.mjs build/default/src/protocol/bench_protocol_parse
import { spawnSync } from "node:child_process";
import { corpus, doc, newAjv } from "../tests/e2e/protocol/reference.mjs";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node bench/protocol_parse_compare.mjs <bench_protocol_parse>");
  process.exit(2);
}
const texts = corpus("requests").map((f) => f.text);

// Node: JSON.parse and the compiled request schema per request.
const validate = newAjv().compile(doc.request);
function pass() {
  let ok = 0;
  for (const t of texts) if (validate(JSON.parse(t))) ok++;
  return ok;
}
if (pass() !== texts.length) {
  console.error("ajv refuses part of the corpus");
  process.exit(1);
}
for (let i = 0; i < 2000; i++) pass();  // warm the JIT
let rounds = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < 3e9) {
  for (let i = 0; i < 100; i++) pass();
  rounds += 100;
  elapsed = Number(process.hrtime.bigint() - start);
}
const nodeRate = (rounds * texts.length) / (elapsed / 1e9);

// The helper.
const run = spawnSync(binary, ["--benchmark_filter=BM_ParseRequest$", "--benchmark_format=json",
                               "--benchmark_min_time=3", "--benchmark_repetitions=1"],
                      { encoding: "utf8", env: process.env });
if (run.status !== 0) {
  console.error(run.stderr || run.stdout);
  process.exit(1);
}
const bench = JSON.parse(run.stdout).benchmarks.find((b) => b.name === "BM_ParseRequest");
const ourRate = bench.items_per_second;

const f = (n) => Math.round(n).toLocaleString("en-US");
console.log(`corpus: ${texts.length} requests, ${texts.reduce((n, t) => n + Buffer.byteLength(t), 0)} bytes`);
console.log(`ParseRequest (C++):      ${f(ourRate)} requests/s`);
console.log(`JSON.parse + ajv (Node): ${f(nodeRate)} requests/s`);
console.log(`ratio: ${(ourRate / nodeRate).toFixed(2)}x`);
