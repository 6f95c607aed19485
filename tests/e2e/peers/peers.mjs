// What the peers' self-tests share: starting a peer as a process, talking to
// its control port, and the helper's side of the two protocols in miniature
// (a WebSocket session, a loopback hub).

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const peersDir = path.resolve(here, '../../peers');

// The peers' npm packages live in tests/peers/node_modules.
export const requirePeer = createRequire(path.join(peersDir, 'package.json'));
export const WebSocket = requirePeer('ws');

// Starts a peer and resolves with its readiness line once it printed one.
export function startPeer(script, args = []) {
  const proc = spawn(process.execPath, [path.join(peersDir, script), '--exit-with-parent', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start: ${stderr}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const info = JSON.parse(out.slice(0, nl));
      resolve({
        info,
        proc,
        ctl: control(info.control),
        stderr: () => stderr,
        stop: () =>
          new Promise((r) => {
            if (proc.exitCode !== null) return r();
            proc.once('exit', r);
            proc.kill('SIGTERM');
          }),
      });
    });
    proc.once('exit', (code) => reject(new Error(`${script} ended with ${code}: ${stderr}`)));
  });
}

// A client of a peer's control port.
export function control(port) {
  const call = async (method, p, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${p}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };
  const ctl = {
    get: (p) => call('GET', p),
    post: (p, body = {}) => call('POST', p, body),
    // Waits for the first event of `kind` after `after` that `pred` accepts.
    async event(kind, pred = () => true, { after = 0, timeout = 15000 } = {}) {
      const deadline = Date.now() + timeout;
      let seen = after;
      for (;;) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no ${kind} event in time`);
        const { body } = await ctl.get(`/events?after=${seen}&kind=${kind}&wait=${left}`);
        const hit = body.events.find(pred);
        if (hit) return hit;
        if (body.events.length) seen = body.events[body.events.length - 1].seq;
      }
    },
  };
  return ctl;
}

// A queue of things that arrive, read in order with a time limit.
export class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }

  put(item) {
    const w = this.waiters.shift();
    if (w) w(item);
    else this.items.push(item);
  }

  next(ms = 15000, what = 'message') {
    if (this.items.length) return Promise.resolve(this.items.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(done), 1);
        reject(new Error(`no ${what} in time`));
      }, ms);
      const done = (item) => {
        clearTimeout(t);
        resolve(item);
      };
      this.waiters.push(done);
    });
  }
}

// The helper's WebSocket to the relay, with every message parsed.
export function openSession(port, auth, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/cad-relay/ws`, {
    headers: auth === null ? headers : { Authorization: auth, ...headers },
    perMessageDeflate: false,
  });
  const inbox = new Inbox();
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error('refused'), { status: res.statusCode })));
    ws.once('error', reject);
  });
  ws.on('message', (d) => inbox.put(JSON.parse(d.toString())));
  return {
    ws,
    opened,
    closed,
    next: (ms) => inbox.next(ms),
    send: (v) => ws.send(JSON.stringify(v)),
  };
}

// The helper's hub in miniature: a loopback listener whose connections give
// their lines one by one.
export async function fakeHub() {
  const conns = new Inbox();
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    const lines = new Inbox();
    let buf = '';
    const ended = new Promise((resolve) => socket.on('close', resolve));
    socket.on('data', (d) => {
      buf += d.toString('utf8');
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        lines.put(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
      }
    });
    socket.on('error', () => {});
    conns.put({
      socket,
      ended,
      line: (ms) => lines.next(ms, 'line'),
      json: async (ms) => JSON.parse(await lines.next(ms, 'line')),
      write: (v) => socket.write((typeof v === 'string' ? v : JSON.stringify(v)) + '\n'),
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    // The next connection, once its auth line came; `ok` answers it.
    async accept({ ok = true, ms = 5000 } = {}) {
      const c = await conns.next(ms, 'connection');
      c.auth = await c.json();
      if (ok) {
        c.write({ type: 'ok' });
        c.hello = await c.json();
      }
      return c;
    },
    close: () =>
      new Promise((r) => {
        server.close(r);
        for (const s of sockets) s.destroy();
      }),
  };
}
