// The control side shared by the test peers (the relay here, and the stand-in
// add-in, which imports this file): a small JSON-over-HTTP server on loopback,
// an event log that tests can wait on, and the process plumbing both peers
// need (the readiness line, ending with the parent).
//
// Everything here runs on Node's one event loop; no locking is needed.

import http from 'node:http';
import { parseArgs } from 'node:util';

// Bodies larger than this are refused; requests that tests send are small, a
// 2 MiB call line is the largest anything here carries.
const maxBody = 8 * 1024 * 1024;

export class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A numbered record of what a peer saw and did. Tests read it with a cursor
// ("after") and may wait for the next matching entry, so that nobody polls in
// a loop with sleeps.
export class EventLog {
  constructor() {
    this.events = [];
    this.waiters = new Set();
  }

  get last() {
    return this.events.length;
  }

  push(kind, data = {}) {
    const event = { seq: this.events.length + 1, time: Date.now(), kind, ...data };
    this.events.push(event);
    for (const w of [...this.waiters]) {
      if (w.accepts(event)) {
        this.waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve();
      }
    }
    return event;
  }

  select(after, kinds) {
    return this.events.slice(Math.max(0, after)).filter((e) => !kinds || kinds.has(e.kind));
  }

  // Resolves with the matching events after `after`, waiting up to `ms` for
  // the first one when there is none yet (an empty list after the wait).
  async wait(after, kinds, ms) {
    let found = this.select(after, kinds);
    if (found.length || !(ms > 0)) return found;
    await new Promise((resolve) => {
      const w = { resolve, accepts: (e) => e.seq > after && (!kinds || kinds.has(e.kind)) };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        resolve();
      }, ms);
      this.waiters.add(w);
    });
    return this.select(after, kinds);
  }

  // GET /events?after=N&kind=a,b&wait=MS. The wait stays below the 30 s
  // read time-out of the tests' control client.
  async route({ query }) {
    const after = intParam(query, 'after', 0);
    const wait = Math.min(intParam(query, 'wait', 0), 25000);
    const kinds = query.get('kind') ? new Set(query.get('kind').split(',').filter(Boolean)) : null;
    const events = await this.wait(after, kinds, wait);
    return { events, last: this.last };
  }

  close() {
    for (const w of this.waiters) {
      clearTimeout(w.timer);
      w.resolve();
    }
    this.waiters.clear();
  }
}

export function intParam(query, name, fallback) {
  const text = query.get(name);
  if (text === null || text === '') return fallback;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) throw new HttpError(400, `${name} must be a whole number`);
  return n;
}

// Reads a duration in milliseconds from a JSON body member.
export function msField(body, name, fallback, max = 600000) {
  const v = body[name];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0 || v > max) {
    throw new HttpError(400, `${name} must be a number of milliseconds from 0 to ${max}`);
  }
  return v;
}

// Starts the control server on loopback. `routes` maps "METHOD /path" to an
// async function of {query, body, path} that gives the JSON answer; a failure
// is an HttpError with its status.
export function startControl({ host = '127.0.0.1', port = 0, routes }) {
  const server = http.createServer((req, res) => {
    handle(req, res, routes).catch((err) => {
      send(res, 500, { error: String(err && err.message ? err.message : err) });
    });
  });
  // Long-polls and calls that wait for answers may take a while.
  server.requestTimeout = 0;
  server.headersTimeout = 60000;
  server.keepAliveTimeout = 5000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

async function handle(req, res, routes) {
  const url = new URL(req.url, 'http://control');
  const method = req.method === 'HEAD' ? 'GET' : req.method;
  const fn = routes[`${method} ${url.pathname}`];
  if (!fn) {
    const known = Object.keys(routes).some((k) => k.split(' ')[1] === url.pathname);
    send(res, known ? 405 : 404, { error: known ? 'method not allowed' : 'no such route' });
    return;
  }
  let body = {};
  try {
    body = await readBody(req);
  } catch (err) {
    send(res, err.status || 400, { error: err.message });
    return;
  }
  try {
    const answer = await fn({ query: url.searchParams, body, path: url.pathname });
    send(res, 200, answer === undefined ? { ok: true } : answer);
  } catch (err) {
    if (err instanceof HttpError) {
      send(res, err.status, { error: err.message, ...err.extra });
    } else {
      send(res, 500, { error: String(err && err.message ? err.message : err) });
    }
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > maxBody) {
        reject(new HttpError(413, 'body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('error', reject);
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8').trim();
      if (!text) return resolve({});
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        return reject(new HttpError(400, 'body is not valid JSON'));
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        return reject(new HttpError(400, 'body must be a JSON object'));
      }
      resolve(value);
    });
  });
}

function send(res, status, value) {
  if (res.headersSent) return;
  const text = JSON.stringify(value) + '\n';
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// The one line on standard output that tells whoever started the peer where
// it listens.
export function announce(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

// Ends the process when the process that started it is gone, so that a test
// that crashed does not leave peers running.
export function exitWithParent(stop) {
  const parent = process.ppid;
  const timer = setInterval(() => {
    let alive = process.ppid === parent;
    if (alive) {
      try {
        process.kill(parent, 0);
      } catch {
        alive = false;
      }
    }
    if (!alive) {
      clearInterval(timer);
      stop();
    }
  }, 500);
  timer.unref();
}

// SIGINT and SIGTERM end the peer cleanly.
export function stopOnSignals(stop) {
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, stop);
}

export function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(2);
}

export function portOption(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) fail(`${name} must be a port from 0 to 65535`);
  return n;
}

// Reads the command line with parseArgs: a bad option ends the process with
// the usage text, --help prints it; gives the options, or null after --help.
export function readOptions(options, usage) {
  let values;
  try {
    ({ values } = parseArgs({ options: { ...options, help: { type: 'boolean', default: false } } }));
  } catch (err) {
    fail(`${err.message}\n\n${usage}`);
  }
  if (values.help) {
    process.stdout.write(usage + '\n');
    return null;
  }
  return values;
}

// Once a peer listens: its readiness line, and its end on SIGINT, SIGTERM
// and, when asked, the end of the process that started it.
export function serveUntilStopped(ready, stopPeer, withParent) {
  announce(ready);
  const stop = () => stopPeer().then(() => process.exit(0));
  stopOnSignals(stop);
  if (withParent) exitWithParent(stop);
}
