// Differential test of the protocol schema: ajv (the reference validator)
// and the helper's engine must agree on every corpus message and on
// thousands of mutated ones. The add-ons' own validators take part as
// further checkers: each must print the very verdict lines of the helper's.
// Usage: node differential.mjs <protocol_schemacheck> [-- <checker> <args>...]...
import { spawnSync } from "node:child_process";
import { doc, newAjv, corpus, source } from "./reference.mjs";

const checker = process.argv[2];
const others = [];
for (const a of process.argv.slice(3)) {
  if (a === "--") others.push([]);
  else if (others.length) others[others.length - 1].push(a);
}
const ajv = newAjv();
let faults = 0;
const fault = (msg) => { faults++; if (faults <= 40) console.error(msg); };

// 1. The document is a well-formed schema: every message schema and every
//    tool's argument and result schema passes the meta-schema and compiles.
const schemas = { request: doc.request, response: doc.response, hello: doc.hello };
for (const t of doc.tools) {
  schemas[`${t.name}.args`] = t.args;
  schemas[`${t.name}.result`] = t.result;
}
for (const [name, s] of Object.entries(schemas)) {
  if (!ajv.validateSchema(s)) fault(`${name}: not a valid schema: ${ajv.errorsText(ajv.errors)}`);
  try { ajv.compile(s); } catch (e) { fault(`${name}: does not compile: ${e.message}`); }
}
if (doc.tools.length !== 29) fault(`the document lists ${doc.tools.length} tools`);

// 2. Mutations, from a seeded generator so a failure repeats.
let seed = 0x5eed;
const rand = () => {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const pick = (list) => list[Math.floor(rand() * list.length)];
const toolNames = doc.tools.map((t) => t.name);
const argNames = [...new Set(doc.tools.flatMap((t) => Object.keys(t.args.properties)))];

const replacements = [
  null, true, false, 0, -0.5, 1, 1.5, 3, 4.5, 99, 101, 250, 251, 256, 257, 1e7, 1e7 + 1, -1e7, -1e7 - 1, 2e7,
  "", "x", " ", "A-1", "a b", "a..b", "#A0522D", "#a0522", "oak", "Oak", "\u0007bell", "é", "😀", "x".repeat(65),
  "x".repeat(121), "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "export-h-1-2", "box",
  "cylinder", "flat", "gable", "move", "dwg", "sketchup", "windows", "hello", [], [1], {}, { x: 1, y: 2 },
  // Texts whose length in code points and in bytes fall on either side of a limit.
  "é".repeat(40), "é".repeat(61), "ب".repeat(120), "😀".repeat(30), "😀".repeat(300),
  { x: 1, y: 2, z: 3 }, { supported: true },
];

function clone(v) { return JSON.parse(JSON.stringify(v)); }

// Every container in v with its path, so a mutation can land anywhere.
function containers(v, out = []) {
  if (v && typeof v === "object") {
    out.push(v);
    for (const k of Object.keys(v)) containers(v[k], out);
  }
  return out;
}

function mutateNumber(n) {
  return pick([n + 1, n - 1, -n, n * 10, n / 3, 0, n + 0.5, Math.round(n) + 1e7]);
}

function mutateString(s) {
  return pick([s + " ", s + "é", s.toUpperCase(), "", s + s + s, [...s].slice(1).join(""), s + "\n", s.replace(/./u, "/"),
               s + "é".repeat(Math.max(0, 60 - s.length))]);
}

function mutate(msg) {
  const m = clone(msg);
  const steps = 1 + Math.floor(rand() * 2);
  for (let i = 0; i < steps; i++) {
    const c = pick(containers(m));
    const keys = Object.keys(c);
    const op = rand();
    if (Array.isArray(c)) {
      if (op < 0.2 && c.length) c.splice(Math.floor(rand() * c.length), 1);
      else if (op < 0.35 && c.length) c.push(clone(pick(c)));
      else if (op < 0.45 && c.length) while (c.length < 257) c.push(clone(c[0]));
      else if (c.length) {
        const k = Math.floor(rand() * c.length);
        c[k] = typeof c[k] === "number" ? mutateNumber(c[k]) : clone(pick(replacements));
      }
      continue;
    }
    if (op < 0.15 && keys.length) delete c[pick(keys)];
    else if (op < 0.25) c[pick([pick(argNames), "zz", "argsX"])] = clone(pick(replacements));
    else if (op < 0.32 && "tool" in c) c.tool = pick(toolNames);
    else if (keys.length) {
      const k = pick(keys);
      const v = c[k];
      if (typeof v === "number" && rand() < 0.7) c[k] = mutateNumber(v);
      else if (typeof v === "string" && rand() < 0.6) c[k] = mutateString(v);
      else c[k] = clone(pick(replacements));
    }
  }
  return m;
}

function run(kind, schemaName, messages, rounds, corpusPasses = true) {
  const validate = ajv.compile(doc[schemaName]);
  const cases = [];
  for (const m of messages) {
    cases.push(m);
    for (let i = 0; i < rounds; i++) cases.push(mutate(m));
  }
  const lines = cases.map((c) => JSON.stringify(c));
  const out = spawnSync(checker, [schemaName], { input: lines.join("\n") + "\n", encoding: "utf8", maxBuffer: 1 << 28 });
  if (out.status !== 0) { fault(`${checker} ${schemaName} failed: ${out.stderr}`); return; }
  const verdicts = out.stdout.trimEnd().split("\n");
  if (verdicts.length !== cases.length) { fault(`${schemaName}: ${verdicts.length} verdicts for ${cases.length} cases`); return; }
  for (const [program, ...args] of others) {
    const theirs = spawnSync(program, [...args, schemaName], { input: lines.join("\n") + "\n", encoding: "utf8", maxBuffer: 1 << 28 });
    const name = args[args.length - 1] || program;
    if (theirs.status !== 0) { fault(`${name} ${schemaName} failed: ${theirs.stderr}`); continue; }
    const said = theirs.stdout.trimEnd().split("\n");
    let differ = 0;
    cases.forEach((c, i) => {
      if (said[i] !== verdicts[i] && differ++ < 10) fault(`${schemaName}: the helper says ${verdicts[i]}, ${name} says ${said[i]}: ${lines[i].slice(0, 300)}`);
    });
    if (!differ) console.log(`${kind}: ${name} gives the helper's ${cases.length} verdicts`);
  }
  let passed = 0, failed = 0;
  cases.forEach((c, i) => {
    const ref = validate(c);
    const ours = verdicts[i];
    if (ours === "unreadable") { fault(`${schemaName}: the engine could not read ${lines[i]}`); return; }
    if (ref !== (ours === "pass")) fault(`${schemaName}: ajv ${ref ? "passes" : "fails"}, the engine says ${ours}: ${lines[i].slice(0, 400)}`);
    if (corpusPasses && i % (rounds + 1) === 0 && !ref) fault(`${schemaName}: corpus message ${i / (rounds + 1)} is refused by ajv`);
    ref ? passed++ : failed++;
  });
  console.log(`${kind}: ${cases.length} messages, ${passed} pass and ${failed} fail in both`);
  if (failed < cases.length / 4 || passed < messages.length) fault(`${kind}: the mutations are too tame to compare anything`);
}

const parse = (files) => files.map((f) => JSON.parse(f.text));
run("requests", "request", parse(corpus("requests")), 120);
// The stand-in add-in of the hub's tests answers with the smallest result
// each result schema admits; those answers must be good ones.
const { Results } = await import(`${source}/tests/peers/addin/results.mjs`);
const results = new Results(doc);
const standIn = doc.tools.map((t) => ({ v: 1, id: "s-1", ok: true, tool: t.name, result: results.for(t.name, {}) }));
run("responses", "response", [...parse(corpus("responses")), ...standIn], 150);
// A hello seed may name capabilities unknown to this protocol, which only
// ParseHello removes; the bare schema refuses those in both.
run("hellos", "hello", parse(corpus("hellos")), 400, false);

if (faults) {
  console.error(`${faults} disagreement(s) or fault(s)`);
  process.exit(1);
}
console.log("ajv and the engine agree");
