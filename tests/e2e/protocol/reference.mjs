// The reference side shared by the differential test and the benchmark:
// the protocol document, ajv compiled from it, and the corpus.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

export const source = process.env.OMBIX_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const require = createRequire(path.join(source, "tests/peers/package.json"));
const Ajv = require("ajv");

export const documentText = fs.readFileSync(path.join(source, "src/protocol/protocol.schema.json"), "utf8");
export const doc = JSON.parse(documentText);

// strict mode: unknown keywords, bad patterns and misplaced keywords are
// compile errors, so the document must be a clean JSON Schema.
export function newAjv() {
  return new Ajv({ strict: true, strictTypes: false, allErrors: false });
}

export function corpus(kind) {
  const dir = path.join(source, "src/protocol/testdata", kind);
  return fs.readdirSync(dir).sort().map((name) => ({ name, text: fs.readFileSync(path.join(dir, name), "utf8") }));
}
