// The test relay, driven through its control port while a small WebSocket
// client plays the helper.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WebSocket, openSession, startPeer } from './peers.mjs';

let relay;
let ctl;
let port;

before(async () => {
  relay = await startPeer('relay/relay.mjs', ['--token', 'tok-main', '--channel', 'beta']);
  ({ ctl } = relay);
  port = relay.info.listening;
});

after(() => relay.stop());

async function token(extra = {}) {
  const { status, body } = await ctl.post('/tokens', extra);
  assert.equal(status, 200);
  return body.token;
}

// A session that the relay accepted, with its "paired" message read.
async function online(tok, headers = {}) {
  const s = openSession(port, `Bearer ${tok}`, headers);
  await s.opened;
  s.paired = await s.next();
  return s;
}

test('a known token is paired with its release line, and the helper\'s headers and app lists are recorded', async () => {
  assert.equal(typeof port, 'number');
  const s = await online('tok-main', { 'X-Ombix-Helper-Version': '0.9.21', 'X-Ombix-Helper-Instance': 'ab'.repeat(16) });
  assert.deepEqual(s.paired, { type: 'paired', channel: 'beta' });
  const plain = await online(await token({ channel: '' }));
  assert.deepEqual(plain.paired, { type: 'paired' });

  const apps = [{ app: 'sketchup', appVersion: '24.0', batchSize: 16, capabilities: { undo: { supported: true } } }];
  s.send({ apps, helperVersion: '0.9.21', platform: 'windows', type: 'apps' });
  await ctl.event('apps');
  const { body: state } = await ctl.get('/state');
  assert.deepEqual(state.apps, apps);
  assert.equal(state.helperVersion, '0.9.21');
  assert.equal(state.platform, 'windows');
  assert.equal(state.online, true);

  const { body } = await ctl.get('/connections');
  const rec = body.connections.find((c) => c.token === 'tok-main' && c.open);
  assert.equal(rec.kind, 'session');
  assert.equal(rec.path, '/cad-relay/ws');
  assert.equal(rec.headers.authorization, 'Bearer tok-main');
  assert.equal(rec.headers['x-ombix-helper-version'], '0.9.21');
  assert.equal(rec.headers['x-ombix-helper-instance'], 'ab'.repeat(16));
  s.ws.close();
  plain.ws.close();
  await Promise.all([s.closed, plain.closed]);
});

test('a call is sent as {id, app, request} and its answer comes back from /send and /answers', async () => {
  const s = await online(await token());
  const request = { v: 1, id: 'w-1', app: 'sketchup', tool: 'undo', args: {} };
  const pending = ctl.post('/send', { app: 'sketchup', request, id: 'm-1' });
  const msg = await s.next();
  assert.deepEqual(msg, { id: 'm-1', app: 'sketchup', request });
  const response = { v: 1, id: 'w-1', ok: true, tool: 'undo', result: {} };
  s.send({ id: 'm-1', response });
  const { status, body } = await pending;
  assert.equal(status, 200);
  assert.deepEqual(body.response, response);

  // Without waiting, the answer is collected for later.
  const { body: sent } = await ctl.post('/send', { app: 'sketchup', request: [request], wait: false });
  const batch = await s.next();
  assert.equal(batch.id, sent.id);
  s.send({ id: sent.id, response: [response] });
  await ctl.event('answer', (e) => e.id === sent.id);
  const { body: answers } = await ctl.get(`/answers?id=${sent.id}`);
  assert.equal(answers.answers.length, 1);
  assert.deepEqual(answers.answers[0].response, [response]);

  // No answer in time, and a session that ends before answering.
  const late = await ctl.post('/send', { app: 'sketchup', request, timeoutMs: 200 });
  assert.equal(late.status, 504);
  await s.next();
  const cut = ctl.post('/send', { app: 'sketchup', request });
  await s.next();
  s.ws.terminate();
  assert.equal((await cut).status, 502);
  assert.equal((await ctl.post('/send', { app: 'sketchup', request, timeoutMs: 100 })).status, 409);
});

test('credentials the relay does not take are refused the way the helper reads them', async () => {
  const revoked = await token();
  const live = await online(revoked);
  const { body } = await ctl.post('/tokens/revoke', { token: revoked });
  assert.deepEqual(body.closed.length, 1);
  assert.equal((await live.closed).code, 1008);

  const busy = await token({ close: { code: 1011, reason: 'account service down' } });
  const cases = [
    { auth: 'Bearer nobody-knows-this', code: 4401 },
    { auth: `Bearer ${revoked}`, code: 1008 },
    { auth: `Bearer ${busy}`, code: 1011, reason: 'account service down' },
    { auth: 'Pairing 000000', code: 1008 },
  ];
  for (const c of cases) {
    const s = openSession(port, c.auth);
    const closed = await s.closed;
    assert.equal(closed.code, c.code, c.auth);
    if (c.reason) assert.equal(closed.reason, c.reason);
    else assert.notEqual(closed.reason, '', `${c.auth} closes with a reason`);
  }
  for (const [auth, status] of [
    [null, 401],
    ['Basic abc', 401],
    ['Bearer', 401],
  ]) {
    const s = openSession(port, auth);
    await assert.rejects(s.opened, (err) => err.status === status);
  }
  const wrong = new WebSocket(`ws://127.0.0.1:${port}/other`, {
    headers: { Authorization: 'Bearer tok-main' },
  });
  await assert.rejects(
    new Promise((resolve, reject) => {
      wrong.once('open', resolve);
      wrong.once('unexpected-response', (req, res) => reject(Object.assign(new Error('refused'), { status: res.statusCode })));
    }),
    (err) => err.status === 404,
  );
});

test('a pairing code is redeemed once for a token that then opens a session', async () => {
  const { body: code } = await ctl.post('/pairing-codes', { code: '482913' });
  assert.equal(code.code, '482913');
  const p = openSession(port, 'Pairing 482913');
  assert.deepEqual(await p.next(), { type: 'paired', token: code.token });
  await p.closed;
  const { body } = await ctl.get('/connections');
  const rec = body.connections.find((c) => c.kind === 'pairing' && c.code === '482913');
  assert.equal(rec.headers.authorization, 'Pairing 482913');

  const again = openSession(port, 'Pairing 482913');
  assert.equal((await again.closed).code, 1008);
  const s = await online(code.token);
  assert.equal(s.paired.type, 'paired');
  s.ws.close();
  await s.closed;
});

test('closes on command with the platform\'s codes, "replaced" first as a message, and drops without a close frame', async () => {
  for (const c of [
    { code: 1008, reason: 'signed out' },
    { code: 1011, reason: 'try later' },
    { code: 4401, reason: 'who are you' },
  ]) {
    const s = await online(await token());
    const { body } = await ctl.post('/close', c);
    assert.equal(body.closed.length, 1);
    assert.deepEqual(await s.closed, c);
  }
  const r = await online(await token());
  await ctl.post('/close', { code: 'replaced' });
  assert.deepEqual(await r.next(), { type: 'replaced' });
  assert.equal((await r.closed).code, 1000);

  const d = await online(await token());
  const { body } = await ctl.post('/drop');
  assert.equal(body.dropped.length, 1);
  assert.equal((await d.closed).code, 1006);
  assert.equal((await ctl.post('/close', { code: 1005 })).status, 400);
  assert.equal((await ctl.post('/drop')).status, 409);
});

test('a newer session of the same token replaces the older one', async () => {
  const tok = await token();
  const first = await online(tok);
  const second = await online(tok);
  assert.deepEqual(await first.next(), { type: 'replaced' });
  await first.closed;
  // The relay notes the close on its own side a moment after the client sees it.
  let mine;
  for (let i = 0; i < 100; i++) {
    mine = (await ctl.get('/connections')).body.connections.filter((c) => c.token === tok);
    if (!mine[0].open) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(mine.map((c) => c.open), [false, true]);
  assert.equal(mine[0].close.reason, 'replaced');
  second.ws.close();
  await second.closed;
});

test('a call cut off by a dropped session is sent again after the reconnect, on command or by itself', async () => {
  const tok = await token();
  const request = { v: 1, id: 'w-7', app: 'rhino', tool: 'create_wall', args: {} };
  const answer = (s, msg) => s.send({ id: msg.id, response: { v: 1, id: 'w-7', ok: true, tool: 'create_wall', result: {} } });

  // On command: /resend waits for a session newer than the dropped one.
  let s = await online(tok);
  await ctl.post('/send', { app: 'rhino', request, id: 'm-7', wait: false });
  assert.equal((await s.next()).id, 'm-7');
  await ctl.post('/drop');
  const resent = ctl.post('/resend', { id: 'm-7' });
  s = await online(tok);
  const repeat = await s.next();
  assert.deepEqual(repeat, { id: 'm-7', app: 'rhino', request });
  answer(s, repeat);
  assert.equal((await resent).body.response.id, 'w-7');

  // By itself: a call marked "resend" goes out again on the next session.
  const pending = ctl.post('/send', { app: 'rhino', request, id: 'm-8', resend: true });
  assert.equal((await s.next()).id, 'm-8');
  await ctl.post('/drop');
  s = await online(tok);
  const again = await s.next();
  assert.equal(again.id, 'm-8');
  answer(s, again);
  const { body } = await pending;
  assert.equal(body.connection, (await ctl.get('/state')).body.session);
  s.ws.close();
  await s.closed;
});

test('agent messages go both ways', async () => {
  const s = await online(await token());
  const msg = { op: 'session.start', id: 'k1' };
  assert.equal((await ctl.post('/kx', { msg })).status, 200);
  assert.deepEqual(await s.next(), { type: 'kx', msg });
  s.send({ msg: { error: 'kx: refused', id: 'k1', ok: false }, type: 'kx' });
  await ctl.event('kx');
  const { body } = await ctl.get('/kx');
  assert.deepEqual(body.messages.pop().msg, { error: 'kx: refused', id: 'k1', ok: false });
  s.ws.close();
  await s.closed;
});

test('serves wss:// with a given certificate', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const made = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ]);
  if (made.error || made.status !== 0) {
    t.skip('openssl is not available');
    return;
  }
  const secure = await startPeer('relay/relay.mjs', ['--token', 'tls-tok', '--cert', cert, '--key', key]);
  t.after(() => secure.stop());
  const ws = new WebSocket(`wss://127.0.0.1:${secure.info.listening}/cad-relay/ws`, {
    headers: { Authorization: 'Bearer tls-tok' },
    ca: fs.readFileSync(cert),
  });
  const first = await new Promise((resolve, reject) => {
    ws.once('message', (d) => resolve(JSON.parse(d.toString())));
    ws.once('error', reject);
  });
  assert.deepEqual(first, { type: 'paired' });
  ws.close();
});
