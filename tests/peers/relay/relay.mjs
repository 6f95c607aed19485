#!/usr/bin/env node
// The test relay: the platform's side of the helper's relay WebSocket, run as
// a process by the end-to-end tests (and by hand, see README.md). It accepts
// sessions and pairing connections at /cad-relay/ws, answers them as the
// platform does, records what the helper sends (app lists, answers, agent
// messages, headers, close codes) and, on command through its HTTP control
// port, sends calls, repeats them after a reconnect, closes with the
// platform's codes or drops the connection.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';
import {
  EventLog,
  HttpError,
  announce,
  exitWithParent,
  fail,
  msField,
  portOption,
  startControl,
  stopOnSignals,
} from './control.mjs';

const usage = `usage: node relay.mjs [options]

The platform's side of the helper's relay protocol, for tests. Prints one JSON
line {"listening":PORT,"control":PORT} on standard output once both ports
listen; the control port takes JSON commands over HTTP (see README.md).

options:
  --host HOST             loopback address to listen on (127.0.0.1)
  --port N                WebSocket port, 0 for any free one (0)
  --control-port N        control port, 0 for any free one (0)
  --path PATH             where the upgrade is taken (/cad-relay/ws)
  --token TOKEN           accept this pairing token (repeatable)
  --channel NAME          release line named in "paired" for tokens given here
  --pairing-code CODE[=TOKEN]
                          accept this pairing code once; it is redeemed for
                          TOKEN, or for a fresh token (repeatable)
  --unknown-close CODE    close code for a token the relay does not know (4401)
  --no-replace            do not tell an older session of the same token that
                          it was replaced when a newer one connects
  --cert FILE --key FILE  serve wss:// with this certificate and key
  --exit-with-parent      end when the process that started the relay ends
  --verbose               log connections on standard error
  --help                  this text`;

// What the relay says when it refuses a credential; the helper shows the
// pairing reason to the user ("the code was not accepted: ...").
const reasons = {
  unknown: 'this sign-in is not known to the platform',
  revoked: 'this computer was signed out',
  badCode: 'the pairing code is not valid or has expired',
};

function main() {
  let opts;
  try {
    ({ values: opts } = parseArgs({
      options: {
        host: { type: 'string', default: '127.0.0.1' },
        port: { type: 'string', default: '0' },
        'control-port': { type: 'string', default: '0' },
        path: { type: 'string', default: '/cad-relay/ws' },
        token: { type: 'string', multiple: true, default: [] },
        channel: { type: 'string' },
        'pairing-code': { type: 'string', multiple: true, default: [] },
        'unknown-close': { type: 'string', default: '4401' },
        'no-replace': { type: 'boolean', default: false },
        cert: { type: 'string' },
        key: { type: 'string' },
        'exit-with-parent': { type: 'boolean', default: false },
        verbose: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (err) {
    fail(`${err.message}\n\n${usage}`);
  }
  if (opts.help) {
    process.stdout.write(usage + '\n');
    return;
  }
  if (!isLoopback(opts.host)) fail('--host must be a loopback address');
  if (Boolean(opts.cert) !== Boolean(opts.key)) fail('--cert and --key go together');
  if (!opts.path.startsWith('/')) fail('--path must begin with /');
  const unknownClose = Number(opts['unknown-close']);
  if (!validCloseCode(unknownClose)) fail('--unknown-close must be a close code a server may send');

  const relay = new Relay({
    channel: opts.channel,
    unknownClose,
    replace: !opts['no-replace'],
    verbose: opts.verbose,
    path: opts.path,
  });
  try {
    for (const t of opts.token) relay.addToken({ token: t });
    for (const given of opts['pairing-code']) {
      const eq = given.indexOf('=');
      relay.addCode(eq < 0 ? { code: given } : { code: given.slice(0, eq), token: given.slice(eq + 1) });
    }
  } catch (err) {
    fail(err.message);
  }
  const tls = opts.cert ? { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) } : null;
  relay
    .start({
      host: opts.host,
      port: portOption(opts.port, '--port'),
      controlPort: portOption(opts['control-port'], '--control-port'),
      tls,
    })
    .then(({ port, control }) => {
      announce({ listening: port, control });
      const stop = () => relay.stop().then(() => process.exit(0));
      stopOnSignals(stop);
      if (opts['exit-with-parent']) exitWithParent(stop);
    })
    .catch((err) => fail(`relay: ${err.message}`));
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Codes a server may put in a close frame (RFC 6455 7.4): 1004 to 1006 and
// 1015 are reserved for reporting.
function validCloseCode(code) {
  return (
    Number.isInteger(code) &&
    ((code >= 1000 && code <= 1014 && ![1004, 1005, 1006].includes(code)) || (code >= 3000 && code <= 4999))
  );
}

// A close code (and reason) given for a token or a pairing code: a number,
// or {"code","reason"}.
function closeOption(close) {
  if (close === undefined || close === null) return null;
  const code = typeof close === 'object' ? close.code : close;
  if (!validCloseCode(code)) throw new HttpError(400, 'close.code must be a close code a server may send');
  return { code, reason: typeof close === 'object' && typeof close.reason === 'string' ? close.reason : '' };
}

function randomToken() {
  return crypto.randomBytes(32).toString('hex');
}

function randomCode() {
  return String(crypto.randomInt(0, 1000000)).padStart(6, '0');
}

class Relay {
  constructor({ channel, unknownClose = 4401, replace = true, verbose = false, path = '/cad-relay/ws' }) {
    this.path = path;
    this.channel = channel || undefined;
    this.unknownClose = unknownClose;
    this.replace = replace;
    this.verbose = verbose;
    this.events = new EventLog();
    this.tokens = new Map(); // token -> {channel, close, revoked}
    this.codes = new Map(); // code -> {token, channel}
    this.conns = new Map(); // id -> connection record
    this.nextConn = 0;
    this.announcements = [];
    this.answers = [];
    this.kx = [];
    this.calls = new Map(); // call id -> {message, text, sends, resend, waiters}
    this.nextCall = 0;
  }

  log(text) {
    if (this.verbose) process.stderr.write(`relay: ${text}\n`);
  }

  addToken({ token, channel, close }) {
    const t = token === undefined || token === null ? randomToken() : token;
    if (typeof t !== 'string' || !t || /\s/.test(t)) throw new HttpError(400, 'token must be a text without blanks');
    const ch = channel === undefined ? this.channel : channel || undefined;
    if (ch !== undefined && typeof ch !== 'string') throw new HttpError(400, 'channel must be a text');
    const refuse = closeOption(close);
    this.tokens.set(t, { channel: ch, close: refuse, revoked: false });
    return { token: t, channel: ch ?? null, close: refuse };
  }

  // Marks a token as signed out: it is refused with 1008 from now on, and its
  // live sessions are closed the same way, as when the user signs the
  // computer out on the platform.
  revokeToken(token) {
    const entry = this.tokens.get(token);
    if (!entry) throw new HttpError(404, 'no such token');
    entry.revoked = true;
    const closed = [];
    for (const c of this.conns.values()) {
      if (c.kind === 'session' && c.open && c.token === token) {
        this.closeConn(c, 1008, reasons.revoked);
        closed.push(c.id);
      }
    }
    return this.settle(closed).then(() => ({ token, revoked: true, closed }));
  }

  addCode({ code, token, channel, close }) {
    const c = code === undefined || code === null ? randomCode() : code;
    if (typeof c !== 'string' || !c) throw new HttpError(400, 'code must be a text');
    const t = token === undefined || token === null ? randomToken() : token;
    if (typeof t !== 'string' || !t || /\s/.test(t)) throw new HttpError(400, 'token must be a text without blanks');
    const refuse = closeOption(close);
    this.codes.set(c, { token: t, channel: channel === undefined ? this.channel : channel || undefined, close: refuse });
    return { code: c, token: t, close: refuse };
  }

  async start({ host, port, controlPort, tls }) {
    this.wss = new WebSocketServer({ noServer: true, clientTracking: false });
    const onRequest = (req, res) => {
      res.writeHead(426, { 'Content-Type': 'text/plain' });
      res.end('this address takes WebSocket upgrades only\n');
    };
    this.server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    this.server.on('clientError', (err, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, resolve);
    });
    this.control = await startControl({ host, port: controlPort, routes: this.routes() });
    this.port = this.server.address().port;
    this.controlPort = this.control.address().port;
    return { port: this.port, control: this.controlPort };
  }

  async stop() {
    for (const c of this.conns.values()) if (c.open) c.ws.terminate();
    this.events.close();
    await Promise.all([
      new Promise((r) => (this.server ? this.server.close(r) : r())),
      new Promise((r) => {
        if (!this.control) return r();
        this.control.closeAllConnections();
        this.control.close(r);
      }),
    ]);
  }

  // The upgrade request: path and credential are checked before the
  // WebSocket exists; refusals of a known kind of credential are close codes
  // on an opened WebSocket, because that is what the helper reads.
  upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://relay');
    const rec = {
      id: ++this.nextConn,
      kind: 'rejected',
      path: url.pathname + url.search,
      headers: { ...req.headers },
      remote: socket.remoteAddress,
      openedAt: Date.now(),
      open: false,
    };
    const auth = req.headers.authorization || '';
    const m = /^(Bearer|Pairing) (\S+)$/.exec(auth);
    let status = 0;
    if (url.pathname !== this.path) status = 404;
    else if (!m) status = 401;
    if (status) {
      rec.status = status;
      this.conns.set(rec.id, rec);
      this.events.push('rejected', { conn: rec.id, status, path: rec.path });
      this.log(`refused an upgrade to ${rec.path} with ${status}`);
      const text = status === 404 ? 'Not Found' : 'Unauthorized';
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      rec.ws = ws;
      rec.open = true;
      rec.pings = 0;
      rec.paired = false;
      this.conns.set(rec.id, rec);
      ws.on('ping', () => rec.pings++);
      ws.on('message', (data, isBinary) => this.message(rec, data, isBinary));
      ws.on('error', () => {});
      ws.on('close', (code, reason) => this.closed(rec, code, reason.toString('utf8')));
      if (m[1] === 'Bearer') this.session(rec, m[2]);
      else this.pairing(rec, m[2]);
    });
  }

  session(rec, token) {
    rec.kind = 'session';
    rec.token = token;
    this.events.push('connect', { conn: rec.id, kind: 'session', headers: rec.headers });
    const entry = this.tokens.get(token);
    if (!entry) {
      this.log(`session ${rec.id}: unknown token`);
      this.closeConn(rec, this.unknownClose, reasons.unknown);
      return;
    }
    if (entry.revoked) {
      this.closeConn(rec, 1008, reasons.revoked);
      return;
    }
    if (entry.close) {
      this.closeConn(rec, entry.close.code, entry.close.reason);
      return;
    }
    if (this.replace) {
      for (const other of this.conns.values()) {
        if (other !== rec && other.kind === 'session' && other.open && other.token === token) {
          this.log(`session ${other.id} replaced by ${rec.id}`);
          this.sendJSON(other, { type: 'replaced' });
          this.closeConn(other, 1000, 'replaced');
        }
      }
    }
    const paired = { type: 'paired' };
    if (entry.channel) paired.channel = entry.channel;
    this.sendJSON(rec, paired);
    rec.paired = true;
    this.log(`session ${rec.id} paired`);
    this.events.push('paired', { conn: rec.id, channel: entry.channel ?? null });
    this.resendPending(rec);
  }

  pairing(rec, code) {
    rec.kind = 'pairing';
    rec.code = code;
    this.events.push('connect', { conn: rec.id, kind: 'pairing', headers: rec.headers });
    const entry = this.codes.get(code);
    if (!entry) {
      this.events.push('pairing', { conn: rec.id, code, accepted: false });
      this.closeConn(rec, 1008, reasons.badCode);
      return;
    }
    // A code is good for one redemption, as on the platform.
    this.codes.delete(code);
    if (entry.close) {
      this.events.push('pairing', { conn: rec.id, code, accepted: false, close: entry.close.code });
      this.closeConn(rec, entry.close.code, entry.close.reason);
      return;
    }
    if (!this.tokens.has(entry.token) || this.tokens.get(entry.token).revoked) {
      this.tokens.set(entry.token, { channel: entry.channel, close: null, revoked: false });
    }
    this.sendJSON(rec, { type: 'paired', token: entry.token });
    this.events.push('pairing', { conn: rec.id, code, accepted: true, token: entry.token });
    this.closeConn(rec, 1000, 'paired');
  }

  message(rec, data, isBinary) {
    const text = data.toString('utf8');
    if (isBinary) {
      this.events.push('message', { conn: rec.id, binary: true, bytes: data.length });
      return;
    }
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = undefined;
    }
    this.events.push('message', { conn: rec.id, text });
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    const time = Date.now();
    if (msg.type === 'apps') {
      const a = { conn: rec.id, time, apps: msg.apps, helperVersion: msg.helperVersion, platform: msg.platform };
      this.announcements.push(a);
      this.events.push('apps', { conn: rec.id, apps: msg.apps });
    } else if (msg.type === 'kx') {
      this.kx.push({ conn: rec.id, time, msg: msg.msg });
      this.events.push('kx', { conn: rec.id, msg: msg.msg });
    } else if (typeof msg.id === 'string' && 'response' in msg) {
      const answer = { conn: rec.id, time, id: msg.id, response: msg.response, text };
      this.answers.push(answer);
      this.events.push('answer', { conn: rec.id, id: msg.id });
      const call = this.calls.get(msg.id);
      if (call) {
        call.answered = true;
        for (const w of [...call.waiters]) w.done({ answer });
      }
    }
  }

  closed(rec, code, reason) {
    rec.open = false;
    rec.closedAt = Date.now();
    rec.close = { code, reason, by: rec.closing || 'helper' };
    this.log(`connection ${rec.id} closed (${code}) by ${rec.close.by}`);
    this.events.push('close', { conn: rec.id, code, reason, by: rec.close.by });
    for (const call of this.calls.values()) {
      for (const w of [...call.waiters]) if (w.conn === rec.id && !call.resend) w.done({ closed: rec.id });
    }
  }

  closeConn(rec, code, reason) {
    if (!rec.open) return;
    rec.closing = 'relay';
    rec.closeSent = { code, reason };
    rec.ws.close(code, reason);
  }

  dropConn(rec) {
    if (!rec.open) return;
    rec.closing = 'drop';
    rec.ws.terminate();
  }

  // Waits until the given connections have closed, at most two seconds (a
  // peer that never answers the close frame is cut off by the library later).
  async settle(ids) {
    const deadline = Date.now() + 2000;
    let seen = this.events.last;
    const open = () => ids.filter((id) => this.conns.get(id).open);
    while (open().length && Date.now() < deadline) {
      await this.events.wait(seen, new Set(['close']), deadline - Date.now());
      seen = this.events.last;
    }
  }

  sendJSON(rec, value) {
    this.sendText(rec, JSON.stringify(value));
  }

  sendText(rec, text) {
    rec.ws.send(text);
    this.events.push('sent', { conn: rec.id, text });
  }

  online() {
    let best = null;
    for (const c of this.conns.values()) if (c.kind === 'session' && c.open && c.paired) best = c;
    return best;
  }

  target(connection, accept = () => true) {
    if (connection === undefined || connection === null) {
      const c = this.online();
      return c && accept(c) ? c : null;
    }
    const c = this.conns.get(connection);
    if (!c) throw new HttpError(404, 'no such connection');
    return c.kind === 'session' && c.open && c.paired && accept(c) ? c : null;
  }

  // The online session to use, waiting until `deadline` for one to appear.
  async waitOnline(connection, deadline, accept) {
    let seen = this.events.last;
    for (;;) {
      const c = this.target(connection, accept);
      if (c) return c;
      const left = deadline - Date.now();
      if (left <= 0) throw new HttpError(409, 'no session is online');
      await this.events.wait(seen, new Set(['paired']), left);
      seen = this.events.last;
    }
  }

  // Sends one call and, unless told not to wait, waits for its answer. A call
  // marked "resend" is sent again on the next session when its session ends
  // before the answer came, as the platform does.
  async send(body) {
    if (!('request' in body)) throw new HttpError(400, 'request is required');
    const id = body.id === undefined ? `r-${++this.nextCall}` : body.id;
    if (typeof id !== 'string') throw new HttpError(400, 'id must be a text');
    if (body.app !== undefined && typeof body.app !== 'string') throw new HttpError(400, 'app must be a text');
    const message = {};
    if (typeof body.type === 'string') message.type = body.type;
    message.id = id;
    if (body.app !== undefined) message.app = body.app;
    message.request = body.request;
    const timeout = msField(body, 'timeoutMs', 10000);
    const deadline = Date.now() + timeout;
    const rec = await this.waitOnline(body.connection, deadline);
    let call = this.calls.get(id);
    if (!call) {
      call = { id, waiters: new Set(), sends: [] };
      this.calls.set(id, call);
    }
    call.message = message;
    call.text = JSON.stringify(message);
    call.resend = body.resend === true;
    call.answered = false;
    return this.deliver(call, rec, body.wait !== false, deadline);
  }

  // Sends many calls at once on the online session, each as /send would
  // without waiting, then waits (within timeoutMs) for all their answers.
  async sendMany(body) {
    if (!Array.isArray(body.calls) || !body.calls.length) throw new HttpError(400, 'calls must be a non-empty list');
    const timeout = msField(body, 'timeoutMs', 20000);
    const deadline = Date.now() + timeout;
    const rec = await this.waitOnline(body.connection, deadline);
    const pending = [];
    for (const c of body.calls) {
      if (c === null || typeof c !== 'object' || !('request' in c)) throw new HttpError(400, 'every call needs a request');
      if (c.id !== undefined && typeof c.id !== 'string') throw new HttpError(400, 'id must be a text');
      if (c.app !== undefined && typeof c.app !== 'string') throw new HttpError(400, 'app must be a text');
      const id = c.id === undefined ? `r-${++this.nextCall}` : c.id;
      const message = {};
      if (typeof c.type === 'string') message.type = c.type;
      message.id = id;
      if (c.app !== undefined) message.app = c.app;
      message.request = c.request;
      const call = this.calls.get(id) || { id, waiters: new Set(), sends: [] };
      this.calls.set(id, call);
      call.message = message;
      call.text = JSON.stringify(message);
      call.resend = body.resend === true;
      call.answered = false;
      pending.push(this.deliver(call, rec, true, deadline).catch((err) => ({ id, error: err.message })));
    }
    const results = await Promise.all(pending);
    return {
      connection: rec.id,
      answers: results.filter((r) => !r.error),
      missing: results.filter((r) => r.error).map((r) => r.id),
    };
  }

  // Sends a call again by its id: on a session that opened after the one it
  // last went out on (so "after a reconnect"), or on the current one when
  // anySession is true.
  async resend(body) {
    const call = this.calls.get(body.id);
    if (!call) throw new HttpError(404, 'no call with this id was sent');
    const deadline = Date.now() + msField(body, 'timeoutMs', 10000);
    const last = call.sends.length ? call.sends[call.sends.length - 1].conn : 0;
    const rec = await this.waitOnline(body.connection, deadline, (c) => body.anySession === true || c.id > last);
    call.answered = false;
    return this.deliver(call, rec, body.wait !== false, deadline);
  }

  async deliver(call, rec, wait, deadline) {
    let waiter = null;
    let result;
    if (wait) {
      // Registered before the frame leaves, so that no answer can slip by.
      waiter = { conn: rec.id };
      result = new Promise((resolve) => {
        waiter.done = (outcome) => {
          call.waiters.delete(waiter);
          clearTimeout(waiter.timer);
          resolve(outcome);
        };
        waiter.timer = setTimeout(() => waiter.done({ timeout: true }), Math.max(0, deadline - Date.now()));
      });
      call.waiters.add(waiter);
    }
    call.sends.push({ conn: rec.id, time: Date.now() });
    this.sendText(rec, call.text);
    this.events.push('send', { conn: rec.id, id: call.id });
    if (!wait) return { id: call.id, connection: rec.id };
    const outcome = await result;
    if (outcome.answer) {
      return { id: call.id, connection: outcome.answer.conn, response: outcome.answer.response };
    }
    if (outcome.timeout) call.resend = false;
    if (outcome.closed) {
      throw new HttpError(502, 'the session closed before the answer came', { id: call.id, connection: outcome.closed });
    }
    throw new HttpError(504, 'no answer in time', { id: call.id, connection: waiter.conn });
  }

  // Sends `count` calls made from one request template, each with an id of
  // its own (in the message and in the request), `concurrency` of them in
  // flight at a time, and gives every round trip in milliseconds, measured
  // here from the frame's send to its answer. For benchmarks: the calls are
  // not kept once answered.
  async bench(body) {
    const count = body.count === undefined ? 100 : body.count;
    const concurrency = body.concurrency === undefined ? 1 : body.concurrency;
    if (!Number.isInteger(count) || count < 1 || count > 1000000) throw new HttpError(400, 'count must be 1 to 1000000');
    if (!Number.isInteger(concurrency) || concurrency < 1 || concurrency > 256) {
      throw new HttpError(400, 'concurrency must be 1 to 256');
    }
    const template = body.request;
    if (!template || typeof template !== 'object' || Array.isArray(template)) {
      throw new HttpError(400, 'request must be an object');
    }
    if (typeof body.app !== 'string') throw new HttpError(400, 'app must be a text');
    const apps = body.apps === undefined ? [body.app] : body.apps;
    if (!Array.isArray(apps) || !apps.length || apps.some((a) => typeof a !== 'string')) {
      throw new HttpError(400, 'apps must be a non-empty list of texts');
    }
    const timeout = msField(body, 'timeoutMs', 10000);
    const rec = await this.waitOnline(body.connection, Date.now() + timeout);
    const run = ++this.nextCall;
    const latencies = [];
    let failures = 0;
    let next = 0;
    const worker = async () => {
      while (next < count) {
        const k = next++;
        const id = `bench-${run}-${k}`;
        const app = apps[k % apps.length];
        const call = { id, waiters: new Set(), sends: [], resend: false, answered: false };
        call.text = JSON.stringify({ id, app, request: { ...template, app, id } });
        this.calls.set(id, call);
        const t0 = process.hrtime.bigint();
        try {
          const r = await this.deliver(call, rec, true, Date.now() + timeout);
          latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
          if (!r.response || r.response.ok !== true) failures++;
        } finally {
          this.calls.delete(id);
        }
      }
    };
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: concurrency }, worker));
    const elapsedMs = Number(process.hrtime.bigint() - start) / 1e6;
    // What was recorded of these calls goes again, so that long runs do not
    // fill the relay's memory.
    const prefix = `bench-${run}-`;
    this.answers = this.answers.filter((a) => !a.id.startsWith(prefix));
    return { latencies, elapsedMs, failures };
  }

  resendPending(rec) {
    for (const call of this.calls.values()) {
      if (!call.resend || call.answered || !call.sends.length) continue;
      const last = this.conns.get(call.sends[call.sends.length - 1].conn);
      if (last.open) continue;
      for (const w of call.waiters) w.conn = rec.id;
      call.sends.push({ conn: rec.id, time: Date.now() });
      this.sendText(rec, call.text);
      this.events.push('send', { conn: rec.id, id: call.id, repeat: true });
    }
  }

  targets(connection) {
    if (connection !== undefined && connection !== null) {
      const c = this.conns.get(connection);
      if (!c) throw new HttpError(404, 'no such connection');
      if (!c.open) throw new HttpError(409, 'that connection is not open');
      return [c];
    }
    const open = [...this.conns.values()].filter((c) => c.open);
    if (!open.length) throw new HttpError(409, 'no connection is open');
    return open;
  }

  view(c) {
    const { ws, closing, ...rest } = c;
    return rest;
  }

  routes() {
    return {
      'GET /state': async () => {
        const on = this.online();
        const last = this.announcements[this.announcements.length - 1];
        return {
          listening: this.port,
          control: this.controlPort,
          online: Boolean(on),
          session: on ? on.id : null,
          open: [...this.conns.values()].filter((c) => c.open).length,
          connections: this.conns.size,
          apps: last ? last.apps : null,
          helperVersion: last ? last.helperVersion : null,
          platform: last ? last.platform : null,
          announcements: this.announcements.length,
          answers: this.answers.length,
          kx: this.kx.length,
          tokens: [...this.tokens].map(([token, e]) => ({ token, channel: e.channel ?? null, revoked: e.revoked })),
          codes: [...this.codes].map(([code, e]) => ({ code, token: e.token })),
          events: this.events.last,
        };
      },
      'GET /connections': async () => ({ connections: [...this.conns.values()].map((c) => this.view(c)) }),
      'GET /apps': async () => ({ announcements: this.announcements }),
      'GET /answers': async ({ query }) => {
        const id = query.get('id');
        return { answers: this.answers.filter((a) => id === null || a.id === id) };
      },
      'GET /kx': async () => ({ messages: this.kx }),
      'GET /events': (req) => this.events.route(req),
      'POST /tokens': async ({ body }) => this.addToken(body),
      'POST /tokens/revoke': async ({ body }) => this.revokeToken(body.token),
      'POST /pairing-codes': async ({ body }) => this.addCode(body),
      'POST /send': ({ body }) => this.send(body),
      'POST /send-many': ({ body }) => this.sendMany(body),
      'POST /resend': ({ body }) => this.resend(body),
      'POST /bench': ({ body }) => this.bench(body),
      'POST /kx': async ({ body }) => {
        if (!('msg' in body)) throw new HttpError(400, 'msg is required');
        const rec = this.target(body.connection);
        if (!rec) throw new HttpError(409, 'no session is online');
        this.sendJSON(rec, { type: 'kx', msg: body.msg });
        return { connection: rec.id };
      },
      'POST /message': async ({ body }) => {
        const rec = this.target(body.connection);
        if (!rec) throw new HttpError(409, 'no session is online');
        if (typeof body.text === 'string') this.sendText(rec, body.text);
        else if ('message' in body) this.sendJSON(rec, body.message);
        else throw new HttpError(400, 'message or text is required');
        return { connection: rec.id };
      },
      'POST /close': async ({ body }) => {
        const code = body.code === undefined ? 1000 : body.code;
        const reason = typeof body.reason === 'string' ? body.reason : '';
        if (code !== 'replaced' && !validCloseCode(code)) {
          throw new HttpError(400, 'code must be "replaced" or a close code a server may send');
        }
        if (Buffer.byteLength(reason) > 123) throw new HttpError(400, 'reason is longer than a close frame holds');
        const list = this.targets(body.connection);
        for (const c of list) {
          if (code === 'replaced') {
            this.sendJSON(c, { type: 'replaced' });
            this.closeConn(c, 1000, reason || 'replaced');
          } else {
            this.closeConn(c, code, reason);
          }
        }
        const ids = list.map((c) => c.id);
        await this.settle(ids);
        return { closed: ids };
      },
      'POST /drop': async ({ body }) => {
        const list = this.targets(body.connection);
        for (const c of list) this.dropConn(c);
        const ids = list.map((c) => c.id);
        await this.settle(ids);
        return { dropped: ids };
      },
    };
  }
}

main();
