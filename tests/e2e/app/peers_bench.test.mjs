// The peers' commands that the App's benchmark relies on: the relay's timed
// call runs (POST /bench) and the stand-in add-in taking the helper's place
// on the relay (--relay).

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { peersDir, startPeer } from '../peers/peers.mjs';

let relay;
let addin;

before(async () => {
  relay = await startPeer('relay/relay.mjs', ['--token', 'tok-bench']);
  const url = `ws://127.0.0.1:${relay.info.listening}/cad-relay/ws`;
  addin = await startPeer('addin/addin.mjs', [
    '--relay', url, '--relay-token', 'tok-bench',
    '--schema', path.join(peersDir, '../../src/protocol/protocol.schema.json'),
  ]);
  await addin.ctl.event('state', (e) => e.state === 'connected');
});

after(async () => {
  await addin.stop();
  await relay.stop();
});

const wall = {
  v: 1, app: 'sketchup', tool: 'create_wall',
  args: { start: { x: 0, y: 0 }, end: { x: 3000, y: 0 }, height: 2700, thickness: 150 },
};

test('a timed run sends each call under an id of its own and times every answer', async () => {
  const { status, body } = await relay.ctl.post('/bench', { app: 'sketchup', request: wall, count: 30, concurrency: 4 });
  assert.equal(status, 200, JSON.stringify(body));
  assert.equal(body.latencies.length, 30);
  assert.equal(body.failures, 0);
  assert.ok(body.latencies.every((ms) => ms > 0 && ms <= body.elapsedMs));

  const { body: got } = await addin.ctl.get('/requests');
  assert.equal(got.requests.length, 30);
  const ids = new Set(got.requests.map((r) => r.id));
  assert.equal(ids.size, 30);
  for (const r of got.requests) {
    assert.match(r.id, /^bench-\d+-\d+$/);
    assert.equal(r.tool, 'create_wall');
  }
  const { body: answers } = await relay.ctl.get('/answers');
  assert.equal(answers.answers.filter((a) => a.id.startsWith('bench-')).length, 0, 'not kept');
});

test('the stand-in in the helper\'s place answers with its rules', async () => {
  await addin.ctl.post('/script', { rules: [{ tool: 'create_wall', reply: 'fail', error: { code: 'conflict', message: 'no' } }] });
  const { body } = await relay.ctl.post('/send', { app: 'sketchup', request: { ...wall, id: 'w-9' } });
  assert.equal(body.response.ok, false);
  assert.equal(body.response.id, 'w-9');
  assert.equal(body.response.error.code, 'conflict');
  const run = await relay.ctl.post('/bench', { app: 'sketchup', request: wall, count: 3 });
  assert.equal(run.body.failures, 3);
  await addin.ctl.post('/script', { rules: [] });
});

test('a timed run checks what it is given', async () => {
  for (const bad of [{ app: 'sketchup', request: wall, count: 0 }, { app: 'sketchup', request: [wall] }, { request: wall }]) {
    const { status } = await relay.ctl.post('/bench', bad);
    assert.equal(status, 400, JSON.stringify(bad));
  }
});
