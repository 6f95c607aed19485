#!/usr/bin/env node
// The stand-in CAD add-in: joins the helper's hub on loopback TCP as the
// add-in of one CAD program would (bridge file, auth line, hello), and answers
// the calls the hub sends with behaviour chosen per tool or per call: at once,
// late, with another id, out of order, never, by closing, or with an
// over-long line. It records every call it received, and takes commands and
// new behaviour through an HTTP control port (see README.md).

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import {
  EventLog,
  HttpError,
  announce,
  exitWithParent,
  fail,
  portOption,
  sleep,
  startControl,
  stopOnSignals,
} from '../relay/control.mjs';
import { AppNames, Results, ToolNames } from './results.mjs';

const usage = `usage: node addin.mjs [options]

A stand-in for a CAD program's add-in, for tests. Connects to the helper's hub
and answers its calls as scripted. Prints one JSON line {"control":PORT} on
standard output once the control port listens (see README.md).

where the hub is (the first that applies):
  --host HOST --port N --token TOKEN
                          connect there (host 127.0.0.1 when not given)
  --bridge-file FILE      read "host", "port" and "token" from this file
  --relay URL --relay-token T
                          take the helper's place on this relay (ws:// on
                          loopback) and answer its calls directly
  --state-base DIR        look for bridge.json in DIR/Ombix App, DIR/Ombix Arvel
                          and DIR/Ombix CAD, as the add-ins do (default: the
                          LOCALAPPDATA folder, else ~/AppData/Local)

what it says:
  --app NAME              sketchup, rhino, autocad or revit (sketchup)
  --platform NAME         windows or macos (windows)
  --app-version TEXT      the CAD program's version
  --bridge-version TEXT   the add-in's version (0.9.0); the hub sends batches
                          from 0.5.1 (sketchup) or 0.5.2 (others) on, never to
                          revit
  --role ROLE             put this role in the auth line (the add-ins send none)
  --tools A,B,...         mark only these tools supported
  --unsupported A,B,...   mark these tools unsupported
  --hello JSON            members to change in the hello; null removes one, and
                          "capabilities" is changed tool by tool

how it answers:
  --script FILE           a JSON file {"rules":[...]} (see README.md)
  --rule JSON             one more rule, after those of the script (repeatable)
  --schema FILE           the protocol schema; success results are then the
                          smallest ones each tool's result schema admits

running:
  --control-port N        control port, 0 for any free one (0)
  --retry-ms N            wait between connection attempts (3000)
  --no-reconnect          connect once; do not try again when it ends
  --exit-with-parent      end when the process that started it ends
  --verbose               log connections on standard error
  --help                  this text`;

// The longest line either side may send, without its line feed.
const maxLine = 2 * 1024 * 1024;

const replyKinds = new Set(['ok', 'fail', 'wrong-id', 'invalid', 'raw', 'hang', 'close', 'long-line', 'out-of-order']);
const itemKinds = new Set(['ok', 'fail', 'wrong-id', 'invalid', 'hang', 'close']);

function validId(id) {
  return typeof id === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(id);
}

// Splits a byte stream into lines at line feeds, dropping a carriage return
// before one; a line longer than `maxLine` without its end is an error.
class LineReader {
  constructor(onLine, onTooLong) {
    this.onLine = onLine;
    this.onTooLong = onTooLong;
    this.parts = [];
    this.size = 0;
    this.dead = false;
  }

  tooLong() {
    this.dead = true;
    this.parts = [];
    this.onTooLong();
  }

  push(chunk) {
    let start = 0;
    while (!this.dead) {
      const lf = chunk.indexOf(0x0a, start);
      const piece = chunk.subarray(start, lf < 0 ? chunk.length : lf);
      this.size += piece.length;
      // One byte more than the limit may still be the carriage return.
      if (this.size > maxLine + 1) return this.tooLong();
      if (piece.length) this.parts.push(piece);
      if (lf < 0) return;
      let line = Buffer.concat(this.parts);
      this.parts = [];
      this.size = 0;
      if (line.length && line[line.length - 1] === 0x0d) line = line.subarray(0, line.length - 1);
      if (line.length > maxLine) return this.tooLong();
      start = lf + 1;
      this.onLine(line.toString('utf8'));
    }
  }
}

function list(text) {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

function parseJSONOption(text, name) {
  try {
    return JSON.parse(text);
  } catch {
    fail(`${name} is not valid JSON`);
  }
}

// Copies `over` onto `base`: members given as null are removed.
function merge(base, over) {
  const out = { ...base };
  for (const [k, v] of Object.entries(over || {})) {
    if (v === null) delete out[k];
    else out[k] = v;
  }
  return out;
}

// Checks one rule of the script and gives it back with its use counter.
function checkRule(rule, where) {
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) throw new Error(`${where}: a rule is an object`);
  const reply = rule.reply === undefined ? 'ok' : rule.reply;
  if (!replyKinds.has(reply)) throw new Error(`${where}: unknown reply ${JSON.stringify(reply)}`);
  if (rule.tool !== undefined) {
    const tools = Array.isArray(rule.tool) ? rule.tool : [rule.tool];
    for (const t of tools) if (typeof t !== 'string') throw new Error(`${where}: tool is a name or a list of names`);
  }
  if (rule.id !== undefined && typeof rule.id !== 'string') throw new Error(`${where}: id is a text`);
  if (rule.batch !== undefined && typeof rule.batch !== 'boolean') throw new Error(`${where}: batch is true or false`);
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0)) {
    throw new Error(`${where}: times is a whole number above 0`);
  }
  if (rule.delay !== undefined && !(typeof rule.delay === 'number' && rule.delay >= 0)) {
    throw new Error(`${where}: delay is a number of milliseconds`);
  }
  if (reply === 'raw' && typeof rule.line !== 'string') throw new Error(`${where}: raw needs a line`);
  if (rule.bytes !== undefined && !(Number.isInteger(rule.bytes) && rule.bytes > 0 && rule.bytes <= 8 * maxLine)) {
    throw new Error(`${where}: bytes is a whole number of bytes`);
  }
  if (rule.error !== undefined && (typeof rule.error !== 'object' || rule.error === null)) {
    throw new Error(`${where}: error is an object with code, message and details`);
  }
  if (rule.override !== undefined && (typeof rule.override !== 'object' || rule.override === null)) {
    throw new Error(`${where}: override is an object`);
  }
  const out = { ...rule, reply, used: 0 };
  if (rule.then !== undefined) out.then = checkRule(rule.then, `${where}.then`);
  return out;
}

function checkScript(rules, where) {
  if (!Array.isArray(rules)) throw new Error(`${where}: rules is a list`);
  return rules.map((r, i) => checkRule(r, `${where}[${i}]`));
}

class Addin {
  constructor(o) {
    this.o = o;
    this.events = new EventLog();
    this.rules = o.rules;
    this.results = o.results;
    this.requests = [];
    this.lines = [];
    this.held = new Map(); // line number -> {conn, reqs, batch}
    this.state = 'starting';
    this.refusal = null;
    this.conn = null;
    this.connections = 0;
    this.enabled = true;
    this.stopped = false;
    this.wakeup = null;
    this.hello = this.buildHello();
  }

  log(text) {
    if (this.o.verbose) process.stderr.write(`addin ${this.o.app}: ${text}\n`);
  }

  buildHello() {
    const caps = {};
    for (const t of ToolNames) {
      let supported = !this.o.tools || this.o.tools.includes(t);
      if (this.o.unsupported.includes(t)) supported = false;
      caps[t] = { supported };
    }
    const base = {
      type: 'hello',
      v: 1,
      app: this.o.app,
      platform: this.o.platform,
      appVersion: this.o.appVersion,
      bridgeVersion: this.o.bridgeVersion,
      capabilities: caps,
    };
    const { capabilities: extraCaps, ...extra } = this.o.hello || {};
    const out = merge(base, extra);
    if (extraCaps === null) delete out.capabilities;
    else if (extraCaps && typeof extraCaps === 'object' && !Array.isArray(extraCaps)) out.capabilities = merge(caps, extraCaps);
    else if (extraCaps !== undefined) out.capabilities = extraCaps;
    return out;
  }

  supports(tool) {
    const caps = this.hello.capabilities;
    return Boolean(caps && caps[tool] && caps[tool].supported === true);
  }

  setState(state, extra = {}) {
    this.state = state;
    this.events.push('state', { state, ...extra });
    this.log(state);
  }

  async start() {
    this.control = await startControl({ port: this.o.controlPort, routes: this.routes() });
    this.run();
    return this.control.address().port;
  }

  async stop() {
    this.stopped = true;
    this.poke();
    if (this.relayWs) this.relayWs.terminate();
    else if (this.conn) this.conn.socket.destroy();
    this.events.close();
    await new Promise((r) => {
      this.control.closeAllConnections();
      this.control.close(r);
    });
  }

  poke() {
    if (this.wakeup) this.wakeup();
  }

  // Waits `ms`, or until a command asks for a connection now.
  pause(ms) {
    return new Promise((resolve) => {
      const t = setTimeout(done, ms);
      function done() {
        clearTimeout(t);
        resolve();
      }
      this.wakeup = () => {
        this.wakeup = null;
        done();
      };
    });
  }

  async run() {
    if (this.o.relay) return this.runRelay();
    while (!this.stopped) {
      if (!this.enabled) {
        await this.pause(2 ** 31 - 1);
        continue;
      }
      const outcome = await this.attempt();
      if (this.stopped) break;
      // The hub said another copy of this CAD program took this one's
      // place: stop until told to connect again, as the add-ins do.
      if (outcome === 'replaced' || !this.o.reconnect) this.enabled = false;
      if (this.enabled) await this.pause(this.o.retryMs);
    }
  }

  // Relay mode: the stand-in takes the helper's place on the relay itself
  // and answers the platform's calls directly, with the same rules and
  // results as on the hub. Benchmarks compare the helper's road with it.
  // Connects once.
  runRelay() {
    this.setState('connecting', { relay: this.o.relay });
    return new Promise((resolve) => {
      const ws = new WebSocket(this.o.relay, { headers: { Authorization: `Bearer ${this.o.relayToken}` } });
      const conn = { n: ++this.connections, phase: 'serving', queue: Promise.resolve(), closed: false, requests: 0 };
      // One queue per app the relay names: each CAD program serves one call
      // at a time, as on the hub, and the programs side by side.
      const queues = new Map();
      ws.on('open', () => {
        this.conn = conn;
        this.setState('connected', { conn: conn.n });
      });
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        let msg;
        try {
          msg = JSON.parse(data.toString('utf8'));
        } catch {
          return;
        }
        if (!msg || typeof msg !== 'object' || typeof msg.id !== 'string' || !msg.id || !('request' in msg)) return;
        // Each request gets a connection of its own whose one reply becomes
        // the relay answer to that message.
        const reply = {
          ...conn,
          socket: {
            write: (text) => ws.send(`{"id":${JSON.stringify(msg.id)},"response":${text.trimEnd()}}`),
            destroy: () => ws.terminate(),
          },
        };
        Object.defineProperty(reply, 'closed', { get: () => conn.closed });
        const line = JSON.stringify(msg.request);
        const lineNo = this.lines.length + 1;
        this.lines.push({ n: lineNo, conn: conn.n, time: Date.now(), text: line });
        conn.requests++;
        const app = typeof msg.app === 'string' ? msg.app : '';
        const queue = (queues.get(app) || Promise.resolve()).then(() => this.serve(reply, lineNo, line, msg.request)).catch((err) => {
          this.events.push('script-error', { message: String(err && err.message) });
        });
        queues.set(app, queue);
        conn.queue = queue;
      });
      ws.on('error', (err) => this.log(`relay: ${err.message}`));
      ws.on('close', () => {
        conn.closed = true;
        if (this.conn === conn) this.conn = null;
        this.events.push('closed', { conn: conn.n, outcome: 'ended' });
        this.setState('disconnected');
        resolve('ended');
      });
      this.relayWs = ws;
    });
  }

  // Where the hub is: from the command line, or from the bridge file read
  // again on every attempt (a restarted helper has a new port and token).
  endpoint() {
    if (this.o.port !== undefined) return { host: this.o.host || '127.0.0.1', port: this.o.port, token: this.o.token };
    let file = this.o.bridgeFile;
    if (!file) {
      const dirs = ['Ombix App', 'Ombix Arvel', 'Ombix CAD'].map((d) => path.join(this.o.stateBase, d, 'bridge.json'));
      file = dirs.find((f) => fs.existsSync(f)) || dirs[0];
    }
    let doc;
    try {
      doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (err) {
      return { missing: err.code === 'ENOENT', problem: `${file}: ${err.code === 'ENOENT' ? 'not found' : err.message}` };
    }
    if (!doc || typeof doc !== 'object') return { problem: `${file}: not a JSON object` };
    if (doc.host !== '127.0.0.1' && doc.host !== 'localhost') return { problem: `${file}: not for loopback` };
    if (!Number.isInteger(doc.port) || doc.port <= 0 || doc.port > 65535 || typeof doc.token !== 'string' || !doc.token) {
      return { problem: `${file}: no port and token` };
    }
    return { host: '127.0.0.1', port: doc.port, token: doc.token, file };
  }

  // One connection, from the auth line to its end; gives how it ended.
  attempt() {
    const ep = this.endpoint();
    if (ep.problem) {
      this.setState(ep.missing ? 'helper not running' : 'bad bridge file', { reason: ep.problem });
      return Promise.resolve('no-hub');
    }
    this.setState('connecting', { port: ep.port });
    return new Promise((resolve) => {
      const socket = net.connect({ host: ep.host, port: ep.port });
      const conn = { n: ++this.connections, socket, phase: 'connect', endpoint: ep, queue: Promise.resolve(), closed: false };
      let outcome = 'ended';
      let timer = setTimeout(() => {
        outcome = 'timeout';
        this.setState('refused', { reason: `no answer from the hub in time (${conn.phase})` });
        socket.destroy();
      }, 5000);
      socket.setNoDelay(true);
      const reader = new LineReader(
        (line) => {
          const r = this.onLine(conn, line);
          if (r) outcome = r;
          if (conn.phase !== 'auth' && timer) {
            clearTimeout(timer);
            timer = null;
          }
        },
        () => {
          this.events.push('line-too-long', { conn: conn.n });
          this.log('the hub sent a line over 2 MiB; closing');
          outcome = 'line-too-long';
          socket.destroy();
        },
      );
      socket.on('connect', () => {
        conn.phase = 'auth';
        const auth = { type: 'auth', token: ep.token };
        if (this.o.role !== undefined) auth.role = this.o.role;
        socket.write(JSON.stringify(auth) + '\n');
      });
      socket.on('data', (chunk) => reader.push(chunk));
      socket.on('error', (err) => {
        if (conn.phase === 'connect') {
          outcome = 'unreachable';
          this.setState('helper not running', { reason: err.message });
        }
      });
      socket.on('close', () => {
        if (timer) clearTimeout(timer);
        conn.closed = true;
        if (this.conn === conn) this.conn = null;
        for (const [k, h] of this.held) if (h.conn === conn) this.held.delete(k);
        this.events.push('closed', { conn: conn.n, outcome });
        if (this.state === 'connected') this.setState('disconnected');
        resolve(outcome);
      });
    });
  }

  onLine(conn, line) {
    if (conn.phase === 'auth') {
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        answer = null;
      }
      if (!answer || answer.type !== 'ok') {
        this.refusal = { line, code: answer && answer.code };
        this.setState('refused', { line });
        conn.socket.destroy();
        return 'refused';
      }
      conn.phase = 'serving';
      conn.requests = 0;
      this.conn = conn;
      this.refusal = null;
      conn.socket.write(JSON.stringify(this.hello) + '\n');
      this.setState('connected', { conn: conn.n });
      return null;
    }
    const lineNo = this.lines.length + 1;
    this.lines.push({ n: lineNo, conn: conn.n, time: Date.now(), text: line });
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      msg = undefined;
    }
    // Error lines from the hub: its refusal of the hello, or the word that
    // another add-in for this app took over.
    if (msg && typeof msg === 'object' && !Array.isArray(msg) && msg.type === 'error') {
      this.events.push('error-line', { conn: conn.n, code: msg.code, message: msg.message });
      if (msg.code === 'replaced') {
        this.setState('replaced', { message: msg.message });
        return 'replaced';
      }
      if (!conn.requests) {
        this.refusal = { code: msg.code, message: msg.message, line };
        this.setState('refused', { code: msg.code, message: msg.message });
        return 'refused';
      }
      return null;
    }
    conn.requests++;
    // Calls run one after another in the order they came, as on a CAD
    // program's main thread.
    conn.queue = conn.queue.then(() => this.serve(conn, lineNo, line, msg)).catch((err) => {
      this.events.push('script-error', { message: String(err && err.message) });
      this.log(`script error: ${err && err.message}`);
    });
    return null;
  }

  record(conn, lineNo, req, batch, index, size) {
    const r = {
      seq: this.requests.length + 1,
      line: lineNo,
      conn: conn.n,
      time: Date.now(),
      id: req && typeof req === 'object' ? req.id : undefined,
      app: req && typeof req === 'object' ? req.app : undefined,
      tool: req && typeof req === 'object' ? req.tool : undefined,
      confirmed: Boolean(req && req.confirmed === true),
      args: req && typeof req === 'object' ? req.args : undefined,
      batch: batch ? lineNo : null,
      index: batch ? index : null,
      size: batch ? size : null,
      request: req,
    };
    this.requests.push(r);
    this.events.push('request', { seq: r.seq, line: lineNo, id: r.id, tool: r.tool, confirmed: r.confirmed, batch: r.batch });
    return r;
  }

  // The first rule that fits, counting its use. A batch as a whole is
  // matched only by rules with "batch": true (by any of its tools or ids);
  // "batch": false keeps a rule to calls sent alone.
  match(req, { batchLevel = false, inBatch = false, tools } = {}) {
    for (const rule of this.rules) {
      if (batchLevel ? rule.batch !== true : rule.batch === true) continue;
      if (rule.batch === false && inBatch) continue;
      if (rule.tool !== undefined) {
        const want = Array.isArray(rule.tool) ? rule.tool : [rule.tool];
        const have = batchLevel ? tools : [req.tool];
        if (!have.some((t) => want.includes(t))) continue;
      }
      if (rule.id !== undefined) {
        const have = batchLevel ? req.map((r) => r && r.id) : [req.id];
        if (!have.includes(rule.id)) continue;
      }
      if (rule.times !== undefined && rule.used >= rule.times) continue;
      rule.used++;
      return rule;
    }
    return { reply: 'ok' };
  }

  async serve(conn, lineNo, line, msg) {
    if (Array.isArray(msg) && msg.length >= 1 && msg.length <= 16) {
      msg.forEach((req, i) => this.record(conn, lineNo, req, true, i, msg.length));
      await this.serveBatch(conn, lineNo, msg);
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.tool !== 'string') {
      // Never leave a line without a reply, even one that is no call.
      this.record(conn, lineNo, msg === undefined ? null : msg, false);
      const id = msg && typeof msg === 'object' && validId(msg.id) ? msg.id : 'unknown';
      this.write(conn, this.failure({ id }, 'invalid_request', 'the add-in could not read this request'));
      return;
    }
    this.record(conn, lineNo, msg, false);
    if (!this.supports(msg.tool)) {
      this.write(conn, this.failure(msg, 'unsupported_tool', `${msg.tool} is not available in this app`));
      return;
    }
    await this.perform(conn, lineNo, msg, this.match(msg));
  }

  async perform(conn, lineNo, req, rule) {
    if (rule.delay) await sleep(rule.delay);
    if (conn.closed) return;
    const kind = rule.reply;
    switch (kind) {
      case 'hang':
        this.held.set(lineNo, { conn, line: lineNo, reqs: [req], batch: false });
        this.events.push('held', { line: lineNo, ids: [req.id] });
        return;
      case 'close':
        this.events.push('reply', { line: lineNo, kind, ids: [req.id] });
        conn.socket.destroy();
        return;
      case 'raw':
        this.write(conn, rule.line, kind, [req.id], lineNo);
        break;
      case 'long-line':
        this.write(conn, pad(JSON.stringify(this.answer(req, rule, 'ok')), rule.bytes || maxLine + 1), kind, [req.id], lineNo);
        break;
      default:
        this.write(conn, JSON.stringify(this.answer(req, rule, kind)), kind, [req.id], lineNo);
    }
    if (rule.then) await this.perform(conn, lineNo, req, rule.then);
  }

  // A batch: each call is answered by its own rule, in order; then a batch
  // rule (one with "batch": true) may shape the whole reply.
  async serveBatch(conn, lineNo, reqs) {
    const tools = reqs.map((r) => (r && typeof r === 'object' ? r.tool : undefined));
    const answers = [];
    for (const req of reqs) {
      if (!req || typeof req !== 'object' || typeof req.tool !== 'string') {
        answers.push(this.failure({ id: req && validId(req.id) ? req.id : 'unknown' }, 'invalid_request', 'the add-in could not read this request', true));
        continue;
      }
      if (!this.supports(req.tool)) {
        answers.push(this.failure(req, 'unsupported_tool', `${req.tool} is not available in this app`, true));
        continue;
      }
      const rule = this.match(req, { inBatch: true });
      if (rule.delay) await sleep(rule.delay);
      if (conn.closed) return;
      const kind = itemKinds.has(rule.reply) ? rule.reply : 'ok';
      if (kind === 'hang') {
        this.held.set(lineNo, { conn, line: lineNo, reqs, batch: true });
        this.events.push('held', { line: lineNo, ids: reqs.map((r) => r && r.id) });
        return;
      }
      if (kind === 'close') {
        this.events.push('reply', { line: lineNo, kind, ids: reqs.map((r) => r && r.id) });
        conn.socket.destroy();
        return;
      }
      answers.push(this.answer(req, rule, kind));
    }
    await this.performBatch(conn, lineNo, reqs, answers, this.match(reqs, { batchLevel: true, tools }));
  }

  async performBatch(conn, lineNo, reqs, answers, rule) {
    if (rule.delay) await sleep(rule.delay);
    if (conn.closed) return;
    const ids = reqs.map((r) => r && r.id);
    let out = answers;
    switch (rule.reply) {
      case 'hang':
        this.held.set(lineNo, { conn, line: lineNo, reqs, batch: true, answers });
        this.events.push('held', { line: lineNo, ids });
        return;
      case 'close':
        this.events.push('reply', { line: lineNo, kind: 'close', ids });
        conn.socket.destroy();
        return;
      case 'raw':
        this.write(conn, rule.line, 'raw', ids, lineNo);
        if (rule.then) await this.performBatch(conn, lineNo, reqs, answers, rule.then);
        return;
      case 'out-of-order':
        out = [...answers].reverse();
        break;
      case 'wrong-id':
        out = answers.map((a) => ({ ...a, id: otherId(a.id) }));
        break;
      case 'invalid':
        out = answers.slice(0, -1);
        break;
      case 'fail':
        out = answers.map((a, i) => this.answer(reqs[i], rule, 'fail'));
        break;
      default:
        break;
    }
    let text = JSON.stringify(out);
    if (rule.reply === 'long-line') text = pad(text, rule.bytes || maxLine + 1);
    this.write(conn, text, rule.reply, ids, lineNo);
    if (rule.then) await this.performBatch(conn, lineNo, reqs, answers, rule.then);
  }

  answer(req, rule, kind) {
    let a;
    if (kind === 'fail') {
      const e = rule.error || {};
      a = this.failure(
        req,
        typeof e.code === 'string' ? e.code : 'geometry_failed',
        typeof e.message === 'string' ? e.message : 'the CAD program could not build this',
        true,
        e.details,
      );
    } else {
      a = { v: 1, id: req.id, ok: true, tool: req.tool };
      a.result = rule.result !== undefined ? rule.result : this.results.for(req.tool, req.args);
      if (rule.summary !== undefined) a.summary = rule.summary;
      if (kind === 'wrong-id') a.id = rule.answerId !== undefined ? rule.answerId : otherId(req.id);
      if (kind === 'invalid') delete a.result;
    }
    return rule.override ? merge(a, rule.override) : a;
  }

  failure(req, code, message, asObject = false, details) {
    const a = { v: 1, id: validId(req.id) ? req.id : 'unknown', ok: false };
    if (ToolNames.includes(req.tool)) a.tool = req.tool;
    a.error = { code, message };
    if (details && typeof details === 'object') a.error.details = details;
    return asObject ? a : JSON.stringify(a);
  }

  write(conn, text, kind = 'reply', ids = [], lineNo = null) {
    if (conn.closed) return false;
    conn.socket.write(text + '\n');
    this.events.push('reply', { line: lineNo, kind, ids, bytes: Buffer.byteLength(text) });
    return true;
  }

  async release(body) {
    const picked = [...this.held.values()].filter(
      (h) =>
        (body.line === undefined || h.line === body.line) &&
        (body.id === undefined || h.reqs.some((r) => r && r.id === body.id)),
    );
    if (!picked.length) throw new HttpError(404, 'no call is held');
    // "line" and "id" pick the held calls; the rest is the reply, with a raw
    // line given as "text".
    const { line, id, text, ...reply } = body;
    if (typeof text === 'string') reply.line = text;
    let rule;
    try {
      rule = checkRule(reply, 'release');
    } catch (err) {
      throw new HttpError(400, err.message);
    }
    if (rule.reply === 'hang') throw new HttpError(400, 'a released call needs another reply than hang');
    for (const h of picked) {
      this.held.delete(h.line);
      if (h.batch) {
        const answers = h.answers || h.reqs.map((r) => this.answer(r, { reply: 'ok' }, 'ok'));
        await this.performBatch(h.conn, h.line, h.reqs, answers, rule);
      } else {
        await this.perform(h.conn, h.line, h.reqs[0], rule);
      }
    }
    return { released: picked.map((h) => h.line) };
  }

  routes() {
    return {
      'GET /state': async () => ({
        state: this.state,
        app: this.o.app,
        bridgeVersion: this.hello.bridgeVersion,
        connected: Boolean(this.conn),
        connection: this.conn ? this.conn.n : null,
        port: this.conn ? this.conn.endpoint.port : null,
        connections: this.connections,
        refusal: this.refusal,
        requests: this.requests.length,
        held: [...this.held.keys()],
        events: this.events.last,
      }),
      'GET /hello': async () => this.hello,
      'GET /requests': async ({ query }) => {
        const id = query.get('id');
        const tool = query.get('tool');
        return { requests: this.requests.filter((r) => (id === null || r.id === id) && (tool === null || r.tool === tool)) };
      },
      'GET /lines': async () => ({ lines: this.lines }),
      'GET /events': (req) => this.events.route(req),
      'GET /script': async () => ({ rules: this.rules }),
      'POST /script': async ({ body }) => {
        try {
          this.rules = checkScript(body.rules, 'rules');
        } catch (err) {
          throw new HttpError(400, err.message);
        }
        return { rules: this.rules.length };
      },
      'POST /release': ({ body }) => this.release(body),
      'POST /send': async ({ body }) => {
        if (!this.conn) throw new HttpError(409, 'not connected');
        let text;
        if (typeof body.text === 'string') text = body.text;
        else if ('message' in body) text = JSON.stringify(body.message);
        else throw new HttpError(400, 'message or text is required');
        this.write(this.conn, text, 'sent');
        return { connection: this.conn.n };
      },
      'POST /disconnect': async () => {
        this.enabled = false;
        const c = this.conn;
        if (c) {
          const closed = this.events.wait(this.events.last, new Set(['closed']), 2000);
          c.socket.destroy();
          await closed;
        }
        return { state: this.state };
      },
      'POST /connect': async () => {
        this.enabled = true;
        this.poke();
        return { state: this.state };
      },
    };
  }
}

function otherId(id) {
  return `${typeof id === 'string' ? id.slice(0, 58) : 'x'}-other`;
}

// Makes a JSON line exactly `bytes` long by adding blanks before its last
// character: the value stays the same, only the line grows.
function pad(text, bytes) {
  const have = Buffer.byteLength(text);
  if (have >= bytes) return text;
  return text.slice(0, -1) + ' '.repeat(bytes - have) + text.slice(-1);
}

function main() {
  let v;
  try {
    ({ values: v } = parseArgs({
      options: {
        host: { type: 'string' },
        port: { type: 'string' },
        token: { type: 'string' },
        'bridge-file': { type: 'string' },
        relay: { type: 'string' },
        'relay-token': { type: 'string' },
        'state-base': { type: 'string' },
        app: { type: 'string', default: 'sketchup' },
        platform: { type: 'string', default: 'windows' },
        'app-version': { type: 'string' },
        'bridge-version': { type: 'string', default: '0.9.0' },
        role: { type: 'string' },
        tools: { type: 'string' },
        unsupported: { type: 'string', default: '' },
        hello: { type: 'string' },
        script: { type: 'string' },
        rule: { type: 'string', multiple: true, default: [] },
        schema: { type: 'string' },
        'control-port': { type: 'string', default: '0' },
        'retry-ms': { type: 'string', default: '3000' },
        'no-reconnect': { type: 'boolean', default: false },
        'exit-with-parent': { type: 'boolean', default: false },
        verbose: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (err) {
    fail(`${err.message}\n\n${usage}`);
  }
  if (v.help) {
    process.stdout.write(usage + '\n');
    return;
  }
  if (!AppNames.includes(v.app)) fail(`--app must be one of ${AppNames.join(', ')}`);
  if (v.port !== undefined && v.token === undefined) fail('--port needs --token');
  if (v.relay !== undefined && v['relay-token'] === undefined) fail('--relay needs --relay-token');
  if (v.relay !== undefined && !/^ws:\/\/(127\.0\.0\.1|localhost|\[::1\])[:/]/.test(v.relay)) {
    fail('--relay must be a ws:// address on loopback');
  }
  if (v.host !== undefined && v.host !== '127.0.0.1' && v.host !== 'localhost' && v.host !== '::1') {
    fail('--host must be a loopback address');
  }
  const retryMs = Number(v['retry-ms']);
  if (!Number.isInteger(retryMs) || retryMs < 0) fail('--retry-ms must be a whole number');
  const tools = v.tools === undefined ? null : list(v.tools);
  const unsupported = list(v.unsupported);
  for (const t of [...(tools || []), ...unsupported]) if (!ToolNames.includes(t)) fail(`unknown tool ${t}`);

  let rules = [];
  try {
    if (v.script) {
      const doc = JSON.parse(fs.readFileSync(v.script, 'utf8'));
      rules = checkScript(doc.rules, `${v.script}: rules`);
    }
    rules = rules.concat(v.rule.map((r, i) => checkRule(parseJSONOption(r, '--rule'), `--rule ${i + 1}`)));
  } catch (err) {
    fail(err.message);
  }
  let schema = null;
  if (v.schema) {
    try {
      schema = JSON.parse(fs.readFileSync(v.schema, 'utf8'));
    } catch (err) {
      fail(`--schema: ${err.message}`);
    }
  }
  const hello = v.hello === undefined ? null : parseJSONOption(v.hello, '--hello');
  if (hello !== null && (typeof hello !== 'object' || Array.isArray(hello))) fail('--hello must be a JSON object');
  const appVersions = { sketchup: '24.0.484', rhino: '8.9.24194', autocad: '24.3', revit: '2024.2' };
  const addin = new Addin({
    host: v.host,
    port: v.port === undefined ? undefined : portOption(v.port, '--port'),
    token: v.token,
    bridgeFile: v['bridge-file'],
    relay: v.relay,
    relayToken: v['relay-token'],
    stateBase: v['state-base'] || process.env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local'),
    app: v.app,
    platform: v.platform,
    appVersion: v['app-version'] ?? appVersions[v.app],
    bridgeVersion: v['bridge-version'],
    role: v.role,
    tools,
    unsupported,
    hello,
    rules,
    results: new Results(schema),
    controlPort: portOption(v['control-port'], '--control-port'),
    retryMs,
    reconnect: !v['no-reconnect'],
    verbose: v.verbose,
  });
  addin
    .start()
    .then((control) => {
      announce({ control });
      const stop = () => addin.stop().then(() => process.exit(0));
      stopOnSignals(stop);
      if (v['exit-with-parent']) exitWithParent(stop);
    })
    .catch((err) => fail(`addin: ${err.message}`));
}

main();
