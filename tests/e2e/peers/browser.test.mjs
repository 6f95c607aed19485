// The browser driver and the fake site together, the way the helper's
// process tests use them: xdg-open hands an address to the BROWSER script,
// the driver opens it in Chromium and acts on the site's device page as its
// plan says, and the site takes the typed code.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { peersDir, startPeer } from './peers.mjs';

let site;
let browser;

before(async () => {
  site = await startPeer('site/site.mjs');
  browser = await startPeer('browser/browser.mjs');
});

after(async () => {
  await browser?.stop();
  await site?.stop();
});

test('an address given to xdg-open reaches the driver, which types the code on the device page', async () => {
  const base = `http://127.0.0.1:${site.info.listening}`;
  const res = await fetch(`${base}/api/cad/oauth/device`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ client_id: 'ombix-zorbel', device_id: 'd' }),
  });
  const device = await res.json();
  assert.equal((await browser.ctl.post('/plan', { action: 'type', code: device.user_code })).status, 200);

  const open = spawnSync('xdg-open', [device.verification_uri], {
    env: {
      ...process.env,
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      BROWSER: path.join(peersDir, 'browser', 'browser.sh'),
      OMBIX_TEST_BROWSER_CONTROL: String(browser.info.control),
    },
    encoding: 'utf8',
  });
  assert.equal(open.status, 0, open.stderr);

  const { body } = await browser.ctl.get('/visits?after=0&wait=20000');
  assert.equal(body.visits.length, 1);
  const visit = body.visits[0];
  assert.equal(visit.error, undefined);
  assert.equal(visit.url, device.verification_uri);
  assert.equal(visit.action, 'type');
  assert.equal(visit.status, 200);
  assert.equal(visit.title, 'Computer connected');
  assert.deepEqual(
    visit.requests.map((r) => r.method),
    ['GET', 'POST'],
  );
  const state = await site.ctl.get('/state');
  assert.equal(state.body.devices[0].state, 'approved');
});

test('a wrong code leaves the device pending and the page says so', async () => {
  const base = `http://127.0.0.1:${site.info.listening}`;
  const { body: visit } = await browser.ctl.post('/open', { url: `${base}/cad/device`, action: 'type', code: 'NOPE-0000' });
  assert.equal(visit.status, 200);
  assert.match(visit.text, /That code is not valid\./);
  const { body } = await browser.ctl.post('/open', { url: 'ftp://x', action: 'none' });
  assert.match(body.error, /url must be an http/);
});
