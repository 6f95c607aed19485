// The stand-in add-in against a hub in miniature: its joining, its scripted
// answers, what it records, and how it takes refusals and over-long lines.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fakeHub, requirePeer, startPeer } from './peers.mjs';

const Ajv = requirePeer('ajv');
const ajv = new Ajv({ strict: false });

const tools = [
  'create_level', 'create_wall', 'add_opening', 'create_room', 'add_dimension', 'list_entities',
  'get_geometry_summary', 'undo', 'export', 'create_roof', 'create_stair', 'create_slab',
  'place_component', 'finish_model', 'apply_material', 'create_layer', 'draw_polyline', 'draw_circle',
  'add_text', 'add_hatch', 'query_drawing', 'modify_entities', 'delete_entities', 'render_scenes',
  'takeoff', 'classify', 'create_column', 'create_beam', 'create_footing',
];

// The answer envelope the hub accepts: a success or a failure answer, with
// no member beyond those the protocol lists.
const id = { type: 'string', pattern: '^[A-Za-z0-9_-]{1,64}$' };
const isAnswer = ajv.compile({
  anyOf: [
    {
      type: 'object',
      required: ['v', 'id', 'ok', 'tool', 'result'],
      additionalProperties: false,
      properties: { v: { const: 1 }, id, ok: { const: true }, tool: { enum: tools }, result: { type: 'object' }, summary: { type: 'object' } },
    },
    {
      type: 'object',
      required: ['v', 'id', 'ok', 'error'],
      additionalProperties: false,
      properties: {
        v: { const: 1 },
        id,
        ok: { const: false },
        tool: { enum: tools },
        error: {
          type: 'object',
          required: ['code', 'message'],
          additionalProperties: false,
          properties: { code: { type: 'string' }, message: { type: 'string', maxLength: 2000 }, details: { type: 'object' } },
        },
      },
    },
  ],
});

let tmp;
let hub;
let peers = [];

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'addin-test-'));
});

after(() => fs.rmSync(tmp, { recursive: true, force: true }));

afterEach(async () => {
  await Promise.all(peers.map((p) => p.stop()));
  peers = [];
  if (hub) await hub.close();
  hub = null;
});

function bridgeFile(dir, port, token) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'bridge.json');
  fs.writeFileSync(file, JSON.stringify({ exportDir: '', host: '127.0.0.1', port, token, version: 1 }));
  return file;
}

async function addin(args) {
  const p = await startPeer('addin/addin.mjs', ['--retry-ms', '100', ...args]);
  peers.push(p);
  return p;
}

function request(tool, n, extra = {}) {
  return { v: 1, id: `c-${n}`, app: 'sketchup', tool, args: {}, ...extra };
}

// An add-in joined to a fresh hub, with the given rules.
async function joined(rules = [], args = []) {
  hub = await fakeHub();
  const file = bridgeFile(path.join(tmp, `b-${Date.now()}-${Math.random()}`), hub.port, 'tok');
  const p = await addin(['--bridge-file', file, ...args]);
  const c = await hub.accept();
  if (rules.length) assert.equal((await p.ctl.post('/script', { rules })).status, 200);
  return { p, c };
}

test('joins with the auth line and a hello that names every tool, from each way of finding the hub', async () => {
  hub = await fakeHub();
  const base = path.join(tmp, 'base');
  bridgeFile(path.join(base, 'Ombix Arvel'), hub.port, 'legacy-tok');
  const cases = [
    { args: ['--state-base', base], auth: { type: 'auth', token: 'legacy-tok' }, app: 'sketchup' },
    {
      args: ['--port', String(hub.port), '--token', 't2', '--role', 'bridge', '--app', 'rhino', '--unsupported', 'undo,takeoff'],
      auth: { type: 'auth', token: 't2', role: 'bridge' },
      app: 'rhino',
      off: ['undo', 'takeoff'],
    },
    {
      args: ['--port', String(hub.port), '--token', 't3', '--app', 'revit', '--tools', 'create_wall', '--bridge-version', '0.7.0'],
      auth: { type: 'auth', token: 't3' },
      app: 'revit',
      only: ['create_wall'],
      bridgeVersion: '0.7.0',
    },
  ];
  for (const k of cases) {
    const p = await addin(k.args);
    const c = await hub.accept();
    assert.deepEqual(c.auth, k.auth);
    const h = c.hello;
    assert.deepEqual(Object.keys(h), ['type', 'v', 'app', 'platform', 'appVersion', 'bridgeVersion', 'capabilities']);
    assert.equal(h.type, 'hello');
    assert.equal(h.v, 1);
    assert.equal(h.app, k.app);
    assert.equal(h.platform, 'windows');
    assert.ok(h.appVersion.length >= 1);
    assert.equal(h.bridgeVersion, k.bridgeVersion || '0.9.0');
    assert.deepEqual(Object.keys(h.capabilities), tools);
    for (const t of tools) {
      const on = k.only ? k.only.includes(t) : !(k.off || []).includes(t);
      assert.deepEqual(h.capabilities[t], { supported: on }, `${k.app} ${t}`);
    }
    await p.ctl.event('state', (e) => e.state === 'connected');
    assert.equal((await p.ctl.get('/state')).body.connected, true);
  }

  // The hello can be bent for the hub's own checks.
  const odd = await addin([
    '--port', String(hub.port), '--token', 't4',
    '--hello', JSON.stringify({ appVersion: null, capabilities: { export: null, make_coffee: { supported: true } } }),
  ]);
  const c = await hub.accept();
  assert.equal('appVersion' in c.hello, false);
  assert.equal('export' in c.hello.capabilities, false);
  assert.deepEqual(c.hello.capabilities.make_coffee, { supported: true });
  assert.equal((await odd.ctl.get('/hello')).body.capabilities.make_coffee.supported, true);
});

test('answers as scripted per tool and per call, and records what it received', async () => {
  const { p, c } = await joined([
    { tool: 'create_wall', result: { id: 'wall-A' }, summary: { entityCount: 1 } },
    { tool: 'create_level', reply: 'fail', error: { code: 'conflict', message: 'level exists', details: { outcomeUnknown: false } } },
    { id: 'c-3', reply: 'wrong-id', then: { delay: 50, reply: 'ok' } },
    { tool: 'export', reply: 'invalid' },
    { tool: 'add_text', delay: 300, times: 1 },
  ]);
  const undo = request('undo', 9, { confirmed: true, args: { steps: 2 } });
  c.write(request('create_wall', 1));
  let a = await c.json();
  assert.ok(isAnswer(a), JSON.stringify(a));
  assert.deepEqual(a, { v: 1, id: 'c-1', ok: true, tool: 'create_wall', result: { id: 'wall-A' }, summary: { entityCount: 1 } });

  c.write(request('create_level', 2));
  a = await c.json();
  assert.ok(isAnswer(a));
  assert.deepEqual(a.error, { code: 'conflict', message: 'level exists', details: { outcomeUnknown: false } });

  c.write(request('get_geometry_summary', 3));
  const wrong = await c.json();
  assert.notEqual(wrong.id, 'c-3');
  assert.equal((await c.json()).id, 'c-3');

  c.write(request('export', 4));
  a = await c.json();
  assert.equal(a.ok, true);
  assert.equal('result' in a, false);

  // Late once, then at once; calls are served in the order they came.
  const t0 = Date.now();
  c.write(request('add_text', 5));
  c.write(undo);
  assert.equal((await c.json()).id, 'c-5');
  assert.ok(Date.now() - t0 >= 280);
  a = await c.json();
  assert.ok(isAnswer(a));
  assert.equal(a.id, 'c-9');
  c.write(request('add_text', 6));
  assert.equal((await c.json()).id, 'c-6');

  // A line that is no call still gets a reply.
  c.write('{"not": "a call"');
  a = await c.json();
  assert.deepEqual([a.id, a.ok, a.error.code], ['unknown', false, 'invalid_request']);

  const { body } = await p.ctl.get('/requests');
  assert.deepEqual(body.requests.map((r) => r.id), ['c-1', 'c-2', 'c-3', 'c-4', 'c-5', 'c-9', 'c-6', undefined]);
  const u = (await p.ctl.get('/requests?id=c-9')).body.requests;
  assert.equal(u.length, 1);
  assert.equal(u[0].confirmed, true);
  assert.deepEqual(u[0].args, { steps: 2 });
  assert.equal(body.requests[0].confirmed, false);
  assert.equal((await p.ctl.get('/lines')).body.lines[0].text, JSON.stringify(request('create_wall', 1)));
});

test('answers a batch in order, out of order, or item by item', async () => {
  const { p, c } = await joined([
    { batch: true, id: 'b-2', reply: 'out-of-order' },
    { tool: 'create_room', reply: 'fail', error: { code: 'geometry_failed', message: 'open boundary' } },
  ]);
  const batch = (ids, tool = 'create_wall') => ids.map((n) => ({ v: 1, id: n, app: 'sketchup', tool, args: {} }));
  c.write(batch(['b-1', 'b-3']));
  let a = await c.json();
  assert.deepEqual(a.map((x) => x.id), ['b-1', 'b-3']);
  for (const x of a) assert.ok(isAnswer(x));

  c.write(batch(['b-2', 'b-4', 'b-5']));
  assert.deepEqual((await c.json()).map((x) => x.id), ['b-5', 'b-4', 'b-2']);

  c.write([...batch(['b-6']), ...batch(['b-7'], 'create_room')]);
  a = await c.json();
  assert.deepEqual(a.map((x) => x.ok), [true, false]);
  assert.equal(a[1].error.message, 'open boundary');

  const { body } = await p.ctl.get('/requests?id=b-7');
  assert.deepEqual([body.requests[0].index, body.requests[0].size], [1, 2]);
});

test('holds a call until released, closes mid-call, and sends a line of 2 MiB and one byte', async () => {
  const { p, c } = await joined([
    { tool: 'undo', reply: 'hang' },
    { tool: 'delete_entities', reply: 'close', times: 1 },
    { tool: 'takeoff', reply: 'long-line' },
    { tool: 'list_entities', reply: 'long-line', bytes: 2 * 1024 * 1024 },
  ]);
  c.write(request('undo', 1));
  await p.ctl.event('held');
  c.write(request('list_entities', 2));
  const line = await c.line();
  assert.equal(Buffer.byteLength(line), 2 * 1024 * 1024);
  assert.equal(JSON.parse(line).id, 'c-2');
  assert.equal((await p.ctl.post('/release', { id: 'c-1', reply: 'fail', error: { code: 'cancelled', message: 'user stopped' } })).status, 200);
  assert.deepEqual((await c.json()).error, { code: 'cancelled', message: 'user stopped' });
  assert.equal((await p.ctl.post('/release', {})).status, 404);

  c.write(request('takeoff', 3));
  const long = await c.line();
  assert.equal(Buffer.byteLength(long), 2 * 1024 * 1024 + 1);
  assert.ok(isAnswer(JSON.parse(long)));

  c.write(request('delete_entities', 4));
  await c.ended;
  const c2 = await hub.accept();
  assert.equal(c2.hello.app, 'sketchup');
  c2.write(request('delete_entities', 5));
  assert.equal((await c2.json()).id, 'c-5');
  assert.equal((await p.ctl.get('/requests?tool=delete_entities')).body.requests.length, 2);
});

test('a hub line over 2 MiB ends the connection; one of exactly 2 MiB is served', async () => {
  const { p, c } = await joined();
  const call = JSON.stringify(request('create_wall', 1));
  c.write(call.slice(0, -1) + ' '.repeat(2 * 1024 * 1024 - call.length) + '}');
  assert.equal((await c.json()).id, 'c-1');
  c.write('x'.repeat(2 * 1024 * 1024 + 1));
  await c.ended;
  await p.ctl.event('line-too-long');
});

test('a refused auth line is tried again with the bridge file read anew; "replaced" stops it', async () => {
  hub = await fakeHub();
  const dir = path.join(tmp, 'refused');
  const file = bridgeFile(dir, hub.port, 'old');
  const p = await addin(['--bridge-file', file]);
  const first = await hub.accept({ ok: false });
  assert.equal(first.auth.token, 'old');
  bridgeFile(dir, hub.port, 'new');
  first.write({ code: 'unauthorized', type: 'error' });
  await p.ctl.event('state', (e) => e.state === 'refused');
  const second = await hub.accept();
  assert.equal(second.auth.token, 'new');

  second.write({ code: 'invalid_request', message: 'malformed hello: capabilities.export: is required', type: 'error' });
  await p.ctl.event('state', (e) => e.state === 'refused');
  assert.equal((await p.ctl.get('/state')).body.refusal.code, 'invalid_request');
  second.socket.destroy();

  const third = await hub.accept();
  third.write(request('undo', 1, { confirmed: true }));
  await third.json();
  third.write({ code: 'replaced', message: 'another add-on for this app connected to the helper; this one stops', type: 'error' });
  third.socket.destroy();
  await p.ctl.event('state', (e) => e.state === 'replaced');
  await assert.rejects(hub.accept({ ms: 400 }));
  await p.ctl.post('/connect');
  assert.equal((await hub.accept()).auth.token, 'new');
});

test('with the protocol schema, a success result is the smallest one the tool\'s result schema admits', async () => {
  const results = {
    create_wall: {
      type: 'object',
      required: ['id', 'length'],
      additionalProperties: false,
      properties: { id: { type: 'string', pattern: '^[A-Za-z0-9_-]+$' }, length: { type: 'number', exclusiveMinimum: 0 } },
    },
    list_entities: {
      type: 'object',
      required: ['entities', 'total'],
      properties: {
        entities: {
          type: 'array',
          minItems: 1,
          items: {
            type: 'object',
            required: ['id', 'kind', 'layer'],
            properties: { id: { type: 'string', minLength: 3 }, kind: { enum: ['wall', 'room'] }, layer: { anyOf: [{ type: 'null' }, { type: 'string' }] } },
          },
        },
        total: { type: 'integer', minimum: 1, maximum: 5 },
      },
    },
    export: {
      type: 'object',
      required: ['sha256', 'format', 'color'],
      properties: {
        sha256: { type: 'string', pattern: '^[0-9a-f]{64}$' },
        format: { const: 'dwg' },
        color: { type: 'string', pattern: '^#[0-9A-Fa-f]{6}$' },
      },
    },
  };
  const doc = { protocolVersion: 1, units: 'mm', tools: Object.entries(results).map(([name, result]) => ({ name, result })) };
  const file = path.join(tmp, 'schema.json');
  fs.writeFileSync(file, JSON.stringify(doc));
  const { c } = await joined([], ['--schema', file]);
  let n = 0;
  for (const [tool, schema] of Object.entries(results)) {
    c.write(request(tool, ++n));
    const a = await c.json();
    assert.ok(isAnswer(a));
    assert.ok(ajv.validate(schema, a.result), `${tool}: ${JSON.stringify(a.result)} ${ajv.errorsText()}`);
  }
});
