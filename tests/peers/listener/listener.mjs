#!/usr/bin/env node
// The stand-in AutoLISP listener: plays the listener inside AutoCAD against
// the helper's AutoCAD bridge through the IPC folder. Each turn of its loop
// writes the heartbeat alive.txt, takes the inbox's request files in sorted
// order (running one only when its own delete of the file succeeded, so a
// request the bridge withdrew never runs), writes one answer per call through
// a ".tmp" file and a rename, and ends when the file "stop" appears. What it
// answers, and how its heartbeat looks, is chosen per tool or per call
// through rules and an HTTP control port (see README.md).

import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  EventLog,
  HttpError,
  announce,
  exitWithParent,
  fail,
  msField,
  portOption,
  sleep,
  startControl,
  stopOnSignals,
} from '../relay/control.mjs';
import { Results } from '../addin/results.mjs';

const usage = `usage: node listener.mjs --ipc DIR [options]

A stand-in for the AutoLISP listener inside AutoCAD, for tests. Trades
request and answer files with the helper's AutoCAD bridge in DIR. Prints one
JSON line {"control":PORT} on standard output once the control port listens
(see README.md).

  --ipc DIR               the IPC folder (inbox, outbox, alive.txt, stop)
  --turn-ms N             the wait between two turns of the loop (250)
  --acadver TEXT          AutoCAD's ACADVER, line 2 of alive.txt (R24.3 (LMS Tech))
  --product TEXT          AutoCAD's PRODUCT; one holding "LT" lists only
                          "takeoff classify" as newer tools (AutoCAD)
  --version TEXT          line 4 of alive.txt ("0.9.0"); "" writes three lines,
                          as listeners before 0.7.2 do
  --script FILE           a JSON file {"rules":[...]} (see README.md)
  --rule JSON             one more rule, after those of the script (repeatable)
  --schema FILE           the protocol schema; success results are then the
                          smallest ones each tool's result schema admits
  --control-port N        control port, 0 for any free one (0)
  --exit-with-parent      end when the process that started it ends
  --verbose               log on standard error
  --help                  this text`;

// The tools the listener runs; any other gets unsupported_tool.
const listenerTools = new Set([
  'create_level', 'create_wall', 'add_opening', 'create_room', 'add_dimension', 'list_entities',
  'get_geometry_summary', 'undo', 'export', 'finish_model', 'create_layer', 'draw_polyline', 'draw_circle',
  'add_text', 'add_hatch', 'query_drawing', 'modify_entities', 'delete_entities', 'takeoff', 'classify',
  'create_column', 'create_beam', 'create_footing',
]);
// The changing tools: each keeps one undo snapshot.
const changing = new Set([
  'create_level', 'create_wall', 'add_opening', 'create_room', 'add_dimension', 'finish_model', 'create_layer',
  'draw_polyline', 'draw_circle', 'add_text', 'add_hatch', 'modify_entities', 'delete_entities', 'classify',
  'create_column', 'create_beam', 'create_footing',
]);
// What the state counts as entities.
const counted = new Set([
  'create_level', 'create_wall', 'add_opening', 'create_room', 'add_dimension', 'create_column', 'create_beam',
  'create_footing',
]);
const replyKinds = new Set(['ok', 'fail', 'raw', 'never-take', 'hang']);

let opts;
try {
  opts = parseArgs({
    options: {
      ipc: { type: 'string' },
      'turn-ms': { type: 'string', default: '250' },
      acadver: { type: 'string', default: 'R24.3 (LMS Tech)' },
      product: { type: 'string', default: 'AutoCAD' },
      version: { type: 'string', default: '0.9.0' },
      script: { type: 'string' },
      rule: { type: 'string', multiple: true, default: [] },
      schema: { type: 'string' },
      'control-port': { type: 'string', default: '0' },
      'exit-with-parent': { type: 'boolean', default: false },
      verbose: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }).values;
} catch (err) {
  fail(`${err.message}\n${usage}`);
}
if (opts.help) {
  process.stdout.write(`${usage}\n`);
  process.exit(0);
}
if (!opts.ipc) fail(`--ipc is required\n${usage}`);
const turnMs = Number(opts['turn-ms']);
if (!Number.isInteger(turnMs) || turnMs < 0 || turnMs > 60000) fail('--turn-ms must be 0 to 60000');

const ipc = path.resolve(opts.ipc);
const inbox = path.join(ipc, 'inbox');
const outbox = path.join(ipc, 'outbox');
const alivePath = path.join(ipc, 'alive.txt');
const stopPath = path.join(ipc, 'stop');
const verbose = (msg) => opts.verbose && process.stderr.write(`listener: ${msg}\n`);

const events = new EventLog();
const results = new Results(opts.schema ? JSON.parse(fs.readFileSync(opts.schema, 'utf8')) : null);

function checkRule(rule) {
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) throw new HttpError(400, 'a rule is an object');
  if (rule.reply !== undefined && !replyKinds.has(rule.reply)) throw new HttpError(400, `unknown reply ${rule.reply}`);
  msField(rule, 'delay', 0);
  return rule;
}

function readRules() {
  const rules = [];
  if (opts.script) {
    const doc = JSON.parse(fs.readFileSync(opts.script, 'utf8'));
    for (const r of doc.rules || []) rules.push(checkRule(r));
  }
  for (const text of opts.rule) rules.push(checkRule(JSON.parse(text)));
  return rules;
}

let rules;
try {
  rules = readRules();
} catch (err) {
  fail(`bad rules: ${err.message}`);
}

const heartbeat = {
  acadver: opts.acadver,
  product: opts.product,
  version: opts.version,
  paused: false, // no alive.txt writes while paused, as if the loop hung
};

const state = {
  state: 'starting',
  turns: 0,
  requests: [], // every request taken
  snapshots: 0, // undo steps available
  entities: 0,
  loop: null,
};

function setState(s) {
  state.state = s;
  events.push('state', { state: s });
  verbose(s);
}

function aliveText() {
  const newer = /lt/i.test(heartbeat.product)
    ? 'takeoff classify'
    : 'takeoff classify create_column create_beam create_footing';
  // DATE as a decimal day number with 8 places.
  const date = (Date.now() / 86400000 + 2440587.5).toFixed(8);
  const lines = [date, heartbeat.acadver, newer];
  if (heartbeat.version !== '' && heartbeat.version !== null) lines.push(heartbeat.version);
  return lines.map((l) => `${l}\n`).join('');
}

function removeQuiet(file) {
  try {
    fs.unlinkSync(file);
  } catch {
    // gone already
  }
}

function ruleFor(tool, id) {
  for (const r of rules) {
    if (r.times !== undefined && r.times <= 0) continue;
    if (r.tool !== undefined && (Array.isArray(r.tool) ? !r.tool.includes(tool) : r.tool !== tool)) continue;
    if (r.id !== undefined && r.id !== id) continue;
    if (r.times !== undefined) r.times--;
    return r;
  }
  return {};
}

function writeAnswer(name, text) {
  const tmp = path.join(outbox, `${name}.tmp`);
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, path.join(outbox, `${name}.json`));
}

function error(code, message) {
  return { ok: false, error: { code, message } };
}

function safeName(text) {
  // eslint-disable-next-line no-control-regex
  const kept = String(text).replace(/[^\x20-\x7e]/g, '').replace(/[<>/\\":;?*|,=`]/g, '');
  return kept || 'model';
}

function runExport(req) {
  const args = req.args || {};
  const format = typeof args.format === 'string' ? args.format : '';
  if (format !== 'dwg' && format !== 'dxf') return error('invalid_args', `AutoCAD exports dwg and dxf here, not ${format}`);
  let dir = typeof req.exportDir === 'string' ? req.exportDir : '';
  if (dir === '' || dir.includes('\\U+')) dir = path.join(ipc, 'export');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${safeName(typeof args.filename === 'string' ? args.filename : 'model')}.${format}`);
  if (fs.existsSync(file) && req.confirmed !== true) return error('confirmation_required', 'the file already exists');
  removeQuiet(file);
  fs.writeFileSync(file, `stand-in ${format} drawing ${req.id}\n`);
  return { ok: true, result: { format, path: file, bytes: fs.statSync(file).size } };
}

function run(req, rule) {
  const tool = typeof req.tool === 'string' ? req.tool : '';
  if (!listenerTools.has(tool)) return error('unsupported_tool', tool);
  if (rule.reply === 'fail') {
    const e = rule.error || {};
    return error(e.code || 'geometry_failed', e.message || 'the stand-in was told to fail');
  }
  const args = req.args && typeof req.args === 'object' ? req.args : {};
  let answer;
  if (tool === 'export') {
    answer = runExport(req);
  } else if (tool === 'delete_entities' && req.confirmed !== true) {
    answer = error('confirmation_required', 'deleting needs confirmation');
  } else if (tool === 'undo') {
    const n = Number.isInteger(args.steps) && args.steps >= 1 ? args.steps : 1;
    if (n > state.snapshots) return error('geometry_failed', `only ${state.snapshots} operation(s) can be undone`);
    state.snapshots -= n;
    answer = { ok: true, result: { undone: n } };
  } else {
    answer = { ok: true, result: rule.result !== undefined ? rule.result : results.for(tool, args) };
  }
  if (answer.ok) {
    if (changing.has(tool)) state.snapshots++;
    if (counted.has(tool)) state.entities++;
    answer.summary = rule.summary !== undefined ? rule.summary : { entityCount: state.entities };
  }
  return answer;
}

const left = new Map();

async function processInbox() {
  let names;
  try {
    names = fs.readdirSync(inbox).filter((n) => n.endsWith('.json')).sort();
  } catch {
    return;
  }
  for (const file of [...left.keys()]) if (!names.includes(file)) left.delete(file);
  for (const file of names) {
    const name = file.slice(0, -'.json'.length);
    const full = path.join(inbox, file);
    let text;
    try {
      text = fs.readFileSync(full, 'utf8');
    } catch {
      continue; // withdrawn meanwhile
    }
    let req = null;
    try {
      req = JSON.parse(text.split(/\r?\n/).join(' '));
    } catch {
      req = null;
    }
    const tool = req && typeof req.tool === 'string' ? req.tool : '';
    // A file left in the inbox keeps the rule it met first.
    let rule = left.get(file);
    if (!rule) {
      rule = ruleFor(tool, name);
      if (rule.reply === 'never-take') {
        left.set(file, rule);
        events.push('left', { id: name, tool });
      }
    }
    if (rule.reply === 'never-take') continue;
    // The delete decides: a request the bridge withdrew first never runs.
    try {
      fs.unlinkSync(full);
    } catch {
      events.push('lost', { id: name, tool });
      continue;
    }
    const record = {
      seq: state.requests.length + 1,
      time: Date.now(),
      id: name,
      tool,
      args: req && req.args,
      confirmed: req && req.confirmed,
      exportDir: req && req.exportDir,
      text,
    };
    state.requests.push(record);
    events.push('request', { id: name, tool, request: record.seq });
    // The call holds the loop, so no heartbeat is written meanwhile.
    if (rule.delay) await sleep(rule.delay);
    if (rule.reply === 'hang') {
      events.push('held', { id: name, tool });
      continue;
    }
    let answerText;
    if (rule.reply === 'raw') {
      answerText = typeof rule.text === 'string' ? rule.text : JSON.stringify(rule.text);
    } else if (!req || typeof req !== 'object' || Array.isArray(req)) {
      answerText = JSON.stringify(error('invalid_request', 'the request could not be read'));
    } else {
      let answer;
      try {
        answer = run(req, rule);
      } catch (err) {
        answer = error('internal', String(err && err.message ? err.message : err).slice(0, 300));
      }
      answerText = `${JSON.stringify(answer)}\n`;
    }
    try {
      writeAnswer(name, answerText);
      events.push('answer', { id: name, tool, text: answerText });
    } catch (err) {
      events.push('error', { id: name, message: String(err.message) });
    }
  }
}

async function loop() {
  fs.mkdirSync(inbox, { recursive: true });
  fs.mkdirSync(outbox, { recursive: true });
  removeQuiet(stopPath);
  setState('running');
  while (state.state === 'running') {
    state.turns++;
    if (!heartbeat.paused) {
      try {
        fs.writeFileSync(alivePath, aliveText());
      } catch (err) {
        verbose(`alive.txt: ${err.message}`);
      }
    }
    try {
      await processInbox();
    } catch (err) {
      verbose(`inbox: ${err.message}`);
    }
    if (fs.existsSync(stopPath)) break;
    await sleep(turnMs);
  }
  removeQuiet(stopPath);
  removeQuiet(alivePath);
  setState('stopped');
}

function start() {
  if (state.state === 'running') return;
  state.loop = loop().catch((err) => {
    verbose(`loop: ${err.message}`);
    setState('stopped');
  });
}

async function stopLoop(limitMs) {
  if (state.state !== 'running') return;
  fs.writeFileSync(stopPath, '');
  const until = Date.now() + limitMs;
  while (state.state === 'running' && Date.now() < until) await sleep(10);
}

const routes = {
  'GET /state': async () => ({
    state: state.state,
    turns: state.turns,
    requests: state.requests.length,
    heartbeat,
    snapshots: state.snapshots,
    ipc,
  }),
  'GET /requests': async ({ query }) => {
    const id = query.get('id');
    const tool = query.get('tool');
    return {
      requests: state.requests.filter((r) => (!id || r.id === id) && (!tool || r.tool === tool)),
    };
  },
  'GET /events': (req) => events.route(req),
  'GET /script': async () => ({ rules }),
  'POST /script': async ({ body }) => {
    const next = Array.isArray(body.rules) ? body.rules.map(checkRule) : null;
    if (!next) throw new HttpError(400, 'rules must be a list');
    rules = next;
    return { rules };
  },
  'POST /heartbeat': async ({ body }) => {
    for (const k of ['acadver', 'product']) {
      if (body[k] !== undefined) {
        if (typeof body[k] !== 'string') throw new HttpError(400, `${k} must be a text`);
        heartbeat[k] = body[k];
      }
    }
    if (body.version !== undefined) {
      if (body.version !== null && typeof body.version !== 'string') throw new HttpError(400, 'version must be a text or null');
      heartbeat.version = body.version === null ? '' : body.version;
    }
    if (body.paused !== undefined) heartbeat.paused = body.paused === true;
    return heartbeat;
  },
  'POST /stop': async ({ body }) => {
    await stopLoop(msField(body, 'timeoutMs', 10000));
    return { state: state.state };
  },
  'POST /start': async () => {
    start();
    return { state: state.state };
  },
};

const server = await startControl({ port: portOption(opts['control-port'], '--control-port'), routes });
const shutdown = () => {
  events.close();
  // The loop's end removes alive.txt, as the listener does when it stops.
  removeQuiet(alivePath);
  server.close();
  process.exit(0);
};
stopOnSignals(shutdown);
if (opts['exit-with-parent']) exitWithParent(shutdown);
start();
announce({ control: server.address().port });
