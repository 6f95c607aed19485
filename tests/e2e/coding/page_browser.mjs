#!/usr/bin/env node
// The Coding tools page in Chromium (headless, through playwright-core): the
// page program (page_main.cc) serves the real page with the stand-in setup
// tool and the fake site; each view, each change and its lines, the site
// choice with its polling, pages of other sites and a rebound name that get
// nothing done, texts with markup shown as text, and screenshots of the
// three views in light and dark.
//
//   node page_browser.mjs --server coding_page_server --standin ombix-setup.exe --screenshots DIR

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '..', '..', 'peers');
const require = createRequire(path.join(peers, 'package.json'));
const { chromium } = require('playwright-core');

const { values: opts } = parseArgs({
  options: { server: { type: 'string' }, standin: { type: 'string' }, screenshots: { type: 'string' } },
  allowPositionals: true,
});
const TOKEN = 'pairing-token-page-7';
const MAIN = 'https://ombix.com';
const SECOND = 'https://chat.delvoran.com';
const REBOUND = 'rebind.test';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombix-page-'));
const state = path.join(work, 'state');
const home = path.join(work, 'home');
const tool = path.join(state, 'components', 'ombix-setup', '1.0.0');
const procs = [];
let site, server, browser, evil;

function startProc(cmd, args, env = {}) {
  const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  procs.push(p);
  const lines = readline.createInterface({ input: p.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve({ proc: p, info: JSON.parse(l) }));
    p.once('exit', (code) => reject(new Error(`${cmd} ended with ${code}`)));
  });
}

async function json(port, pathName, body) {
  const res = await fetch(`http://127.0.0.1:${port}${pathName}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const t = await res.text();
  if (!res.ok) throw new Error(`${pathName}: ${res.status} ${t}`);
  return t ? JSON.parse(t) : {};
}
const ctl = (p, b) => json(server.info.control, p, b);
const siteCtl = (p, b) => json(site.info.control, p, b);

function standin(cfg) {
  fs.writeFileSync(path.join(tool, 'standin.json'), JSON.stringify(cfg));
}
// The runs that change something, without the status runs between them.
function changes() {
  return runs().filter((r) => !(r.args.length === 1 && r.args[0] === '--status'));
}
function runs() {
  const f = path.join(tool, 'runs.jsonl');
  if (!fs.existsSync(f)) return [];
  return fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
function toolsOn(ids, model) {
  const harnesses = Object.fromEntries(ids.map((id) => [id, { base: 'x' }]));
  fs.mkdirSync(path.join(home, '.ombix'), { recursive: true });
  const s = { harnesses };
  if (model) s.model = model;
  fs.writeFileSync(path.join(home, '.ombix', 'setup-state.json'), JSON.stringify(s));
}
async function address() {
  return (await ctl('/state')).address;
}
const portOf = (a) => Number(new URL(a).port);

// A page of the test's own in a fresh profile; dialogs are accepted.
async function openPage(url, { colorScheme = 'light', clipboard = false, refuseClipboard = false, wait = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 760, height: 900 }, colorScheme });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  // This Chromium lets a click write without a grant; a browser that
  // refuses is played by a clipboard that says no.
  if (refuseClipboard) {
    await context.addInitScript(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
    });
  }
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  page.seen = [];
  page.on('request', (r) => page.seen.push({ url: r.url(), method: r.method() }));
  page.on('dialog', (d) => d.accept());
  await page.addInitScript(() => {
    // Calls of the page counted until the page has read and drawn their
    // answers, so that a test knows when the page has settled.
    if (location.hostname === '127.0.0.1') {
      const plain = window.fetch.bind(window);
      window.__inflight = 0;
      window.fetch = async (...args) => {
        window.__inflight++;
        try {
          const r = await plain(...args);
          const body = await r.text();
          return new Response(body, { status: r.status, statusText: r.statusText, headers: r.headers });
        } finally {
          setTimeout(() => { window.__inflight--; }, 50);
        }
      };
    }
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  await page.goto(url, { waitUntil: 'load' });
  if (wait) await settled(page);
  return page;
}
// Waits until one view shows and no call is in flight.
async function settled(page) {
  await page.waitForFunction(() => {
    const shown = ['wait', 'chooser', 'tools'].filter((id) => document.getElementById(id) && !document.getElementById(id).hidden);
    return shown.length === 1 && (shown[0] !== 'tools' || document.getElementById('summary').textContent !== '');
  });
  await page.waitForLoadState('networkidle');
  if (new URL(page.url()).hostname === '127.0.0.1') await idle(page);
}
const view = (page) =>
  page.evaluate(() => ['wait', 'chooser', 'tools'].filter((id) => !document.getElementById(id).hidden));
const textOf = (page, sel) => page.locator(sel).innerText();
// The change's line, once the status after it has loaded.
async function resultIs(page, line) {
  await page.waitForFunction((l) => document.getElementById('result-text').textContent === l, line);
  await settled(page);
}
// No call of the page is in flight (a poll loop's pause aside).
async function idle(page) {
  await page.waitForFunction(() => window.__inflight === 0);
}
const apiCalls = (page) => page.seen.filter((r) => r.url.includes('/api/'));

async function reset() {
  standin({});
  toolsOn([]);
  await ctl('/set', { sites: [MAIN, SECOND], site: MAIN, account: 'ana@example.com', update: 'fixes', hold: false });
}

before(async () => {
  fs.mkdirSync(tool, { recursive: true });
  fs.copyFileSync(opts.standin, path.join(tool, 'ombix-setup.exe'));
  fs.chmodSync(path.join(tool, 'ombix-setup.exe'), 0o755);
  fs.writeFileSync(path.join(state, 'components', 'ombix-setup', 'current'), '1.0.0\n');
  fs.mkdirSync(home, { recursive: true });
  site = await startProc('node', [path.join(peers, 'site', 'site.mjs'), '--exit-with-parent']);
  await siteCtl('/settings', { pairingTokens: [TOKEN] });
  server = await startProc(opts.server, ['--state', state, '--site', `http://127.0.0.1:${site.info.listening}`, '--token', TOKEN], {
    USERPROFILE: home,
  });
  browser = await chromium.launch({
    executablePath: process.env.OMBIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`],
  });
  // Another site in the same browser: a page on 127.0.0.2 that tries
  // everything a page may try against the Coding tools page.
  evil = http.createServer((req, res) => {
    const target = new URL(req.url, 'http://x').searchParams.get('target');
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!DOCTYPE html><html><body>
<form id="f" method="POST" action="${target}api/action" enctype="text/plain" target="sink"><input name='{"op":"uninstall","x":"' value='"}'></form>
<iframe name="sink"></iframe><iframe id="framed" src="${target}"></iframe>
<script>
window.results = {};
async function attempt(name, fn) {
  try { const r = await fn(); window.results[name] = { status: r.status, type: r.type, body: await r.text() }; }
  catch (e) { window.results[name] = { error: String(e) }; }
}
window.go = async () => {
  const t = ${JSON.stringify(target)};
  document.getElementById('f').submit();
  await attempt('fetch with the header', () => fetch(t + 'api/action', { method: 'POST', headers: { 'X-Ombix-Page': 'guess', 'Content-Type': 'application/json' }, body: '{"op":"uninstall"}' }));
  await attempt('fetch without it', () => fetch(t + 'api/status'));
  await attempt('no-cors get', () => fetch(t + 'api/status', { mode: 'no-cors' }));
  await attempt('no-cors post', () => fetch(t + 'api/action', { method: 'POST', mode: 'no-cors', body: '{"op":"uninstall"}' }));
  await attempt('no-cors site', () => fetch(t + 'api/site', { method: 'POST', mode: 'no-cors', body: '{"site":"${SECOND}"}' }));
  await new Promise((r) => setTimeout(r, 800));
  for (const name of ['framed', 'sink']) {
    let seen = 'blocked';
    try { const d = document.getElementsByName(name)[0] || document.getElementById(name); seen = d.contentDocument ? 'readable' : 'blocked'; } catch { seen = 'blocked'; }
    window.results[name] = seen;
  }
  return window.results;
};
</script></body></html>`);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.2', r));
  await reset();
});

after(async () => {
  await browser?.close();
  evil?.close();
  for (const p of procs) p.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
});

test('the fragment leaves the address bar, a reload still works, a new tab and an old secret get the wait card', async () => {
  await reset();
  const a = await address();
  const page = await openPage(a);
  assert.deepEqual(await view(page), ['tools']);
  assert.equal(page.url(), a.slice(0, a.indexOf('#')));
  assert.equal(await page.title(), 'Ombix · Coding tools');
  await page.reload({ waitUntil: 'load' });
  await settled(page);
  assert.deepEqual(await view(page), ['tools']);
  assert.ok(!page.url().includes('#'));

  const tab = await page.context().newPage();
  tab.seen = [];
  tab.on('request', (r) => tab.seen.push({ url: r.url() }));
  await tab.goto(page.url(), { waitUntil: 'networkidle' });
  assert.equal(await textOf(tab, '#wait-title'), 'Open this page from the Ombix app');
  assert.equal(await textOf(tab, '#wait-text'), 'Its icon › Coding tools.');
  assert.deepEqual(apiCalls(tab), []);

  // The helper's page server starts again: the old secret is refused.
  const fresh = await ctl('/restart', {});
  const stale = await openPage(`http://127.0.0.1:${portOf(fresh.address)}/#${a.slice(a.indexOf('#') + 1)}`);
  assert.deepEqual(await view(stale), ['wait']);
  assert.equal(await textOf(stale, '#wait-title'), 'Open this page from the Ombix app');
  assert.equal(await textOf(stale, '#wait-text'), "open this page from the Ombix app's menu");
  assert.equal(await stale.locator('#retry').isVisible(), true);
  await page.context().close();
  await stale.context().close();
});

test('the wait card for each answer of an out-of-date setup tool, and Try again', async () => {
  await reset();
  const cases = [
    { update: 'noop', title: "Ombix's setup tool needs attention", text: /^Ombix could not update its setup tool on this computer\. Reinstall the app from https?:\/\/.+\.$/ },
    { update: 'off', title: "Ombix's setup tool needs attention", text: /automatic updates are off\. Turn on Update automatically/ },
    { update: 'fail', title: "Ombix's setup tool needs attention", text: /^Ombix could not update its setup tool just now\. Check the connection, then press Try again\.$/ },
  ];
  for (const c of cases) {
    standin({ old: true });
    await ctl('/set', { update: c.update });
    const page = await openPage(await address());
    assert.deepEqual(await view(page), ['wait'], c.update);
    assert.equal(await textOf(page, '#wait-title'), c.title);
    assert.match(await textOf(page, '#wait-text'), c.text);
    assert.equal(await page.locator('#spinner').isVisible(), false, c.update);
    await page.context().close();
  }
  // The update brings a tool that runs: Try again shows the tools.
  const page = await openPage(await address());
  await ctl('/set', { update: 'fixes' });
  await page.click('#retry');
  await page.waitForFunction(() => !document.getElementById('tools').hidden);
  assert.equal(fs.existsSync(path.join(tool, 'standin.json')) && JSON.parse(fs.readFileSync(path.join(tool, 'standin.json'))).old, undefined);

  for (const cfg of [{ fail: { code: 2, stderr: 'state is locked' } }, { status: [1, 2] }]) {
    standin(cfg);
    await page.reload({ waitUntil: 'load' });
    await settled(page);
    assert.equal(await textOf(page, '#wait-title'), 'Could not read your coding tools', JSON.stringify(cfg));
    assert.equal(await textOf(page, '#wait-text'), 'Could not read the coding tools on this computer.');
  }
  await page.context().close();
});

test('the tool list: cards, summary, switches, the own-key warning and its two steps, mode, copy', async () => {
  await reset();
  standin({
    toolIds: ['claude', 'kx', 'codex', 'pi'],
    toolPatch: { claude: { name: 'Claude Code' }, codex: { name: 'Codex', keyOurs: false }, pi: { name: 'Pi', installed: false } },
  });
  toolsOn(['kx', 'claude', 'codex']);
  const page = await openPage(await address(), { clipboard: true });
  const cards = page.locator('#cards .card');
  assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.tool)), ['kx', 'claude', 'codex', 'pi']);
  assert.equal(await textOf(page, '#summary'), 'kx and Claude Code use your Ombix account. Codex uses its own key.');
  const kx = page.locator('#cards [data-tool="kx"]');
  assert.match(await kx.innerText(), /Recommended/);
  assert.match(await kx.innerText(), /Ombix's own coding agent\. Comes with the app\./);
  assert.match(await page.locator('#cards [data-tool="pi"]').innerText(), /Not on this computer yet\. You can turn it on now; it works once you install it\./);
  assert.equal(await page.locator('#cards [data-tool="pi"] .logo').innerText(), 'π');
  assert.match(await page.locator('#cards [data-tool="claude"] .desc').innerText(), /^On this computer$/);
  assert.match(await page.locator('#cards [data-tool="codex"]').innerText(), /This tool is using a key you put in yourself\./);
  assert.equal(await page.locator('#cards [data-tool="kx"] .use-key').count(), 0);
  assert.equal(await page.locator('#cards [data-tool="claude"] code').innerText(), 'claude');
  assert.match(await page.locator('#cards [data-tool="claude"]').innerText(), /Ombix replaces your own account here\. Turn off to get it back\./);
  assert.match(await textOf(page, '#versions'), /^Ombix app 0\.9\.21 · kx 1\.4\.0 · setup 1\.0\.0$/);
  assert.match(await textOf(page, '#who'), /ana@example\.com · ombix\.com/);

  await page.click('#cards [data-tool="kx"] .copy');
  // The label changes once the clipboard has taken the text, and goes back
  // after a while: wait for it rather than read it once.
  await page.waitForFunction(() => document.querySelector('#cards [data-tool="kx"] .copy').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kx');

  // On: the change runs with the key; the state reads "Turning on…" meanwhile.
  standin({ toolIds: ['claude', 'kx', 'codex', 'pi'], toolPatch: { pi: { name: 'Pi', installed: false } }, sleepMs: 700 });
  const before = changes().length;
  await page.click('#cards [data-tool="pi"] .switch');
  await page.waitForFunction(() => document.querySelector('#cards [data-tool="pi"] .state').textContent === 'Turning on…');
  assert.equal(await page.locator('#cards [data-tool="kx"] .switch').isDisabled(), true);
  await resultIs(page, 'Pi is on.');
  const on = changes().slice(before).map((r) => r.args);
  assert.deepEqual(on[0], ['--yes', '--only=pi']);
  assert.ok(changes().slice(before)[0].env.some((e) => e.startsWith('OMBIX_API_KEY=') && e.length > 20));
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.focus === 'switch:pi');
  assert.equal(await page.locator('#result-details').isVisible(), true);

  // Off asks first, then resets.
  standin({ toolIds: ['claude', 'kx', 'codex', 'pi'] });
  await page.click('#cards [data-tool="claude"] .switch');
  await resultIs(page, 'claude is off.');
  assert.deepEqual(changes().at(-1).args, ['--uninstall', '--only=claude']);

  // "Use my Ombix key": the reset works, the set-up fails.
  toolsOn(['kx', 'codex']);
  standin({ toolIds: ['kx', 'codex'], toolPatch: { codex: { name: 'Codex', keyOurs: false } }, failArg: '--yes', fail: { code: 1, stderr: 'the gateway refused the key' } });
  await page.reload({ waitUntil: 'load' });
  await settled(page);
  await page.click('#cards [data-tool="codex"] .use-key');
  await page.waitForFunction(() => document.getElementById('result').classList.contains('bad'));
  await settled(page);
  assert.equal(await textOf(page, '#result-text'),
    'Codex was turned off and your own key removed, but it could not be turned back on with your Ombix key: the gateway refused the key. Turn it on again when the problem is fixed.');
  assert.deepEqual(changes().slice(-2).map((r) => r.args), [['--uninstall', '--only=codex'], ['--yes', '--only=codex']]);

  // The main sign-in switch of a tool that asks for a mode.
  toolsOn(['claude']);
  standin({});
  await page.reload({ waitUntil: 'load' });
  await settled(page);
  await page.click('#cards [data-tool="claude"] .main-switch');
  await resultIs(page, 'Your own sign-in is the main one in claude again.');
  assert.deepEqual(changes().at(-1).args, ['--only=claude', '--mode=beside']);
  await page.context().close();

  // A clipboard that refuses: the button says to copy by hand.
  const bare = await openPage(await address(), { refuseClipboard: true });
  await bare.click('#cards [data-tool="claude"] .copy');
  await bare.waitForFunction(() => document.querySelector('#cards [data-tool="claude"] .copy').textContent === 'Select and copy');
  assert.equal(await bare.evaluate(() => String(window.getSelection())), 'claude');
  await bare.context().close();
});

test('the default model: a model no longer offered, Use it everywhere, Fix it, Turn all off', async () => {
  await reset();
  toolsOn(['kx'], 'retired-model-3');
  const page = await openPage(await address());
  await page.click('#options summary');
  const options = await page.locator('#model option').evaluateAll((els) => els.map((o) => [o.value, o.textContent, o.disabled]));
  assert.deepEqual(options[0], ['catalog', 'Let Ombix pick (recommended)', false]);
  assert.deepEqual(options.at(-1), ['retired-model-3', 'retired-model-3 (no longer available)', true]);
  assert.ok(options.some(([v]) => v === 'claude-sonnet-4'));
  assert.equal(await page.locator('#model').inputValue(), 'retired-model-3');
  assert.equal(await page.locator('#use-model').isDisabled(), true);
  await page.selectOption('#model', 'catalog');
  assert.equal(await page.locator('#use-model').isDisabled(), false);
  await page.click('#use-model');
  await resultIs(page, 'Ombix picks the model again.');
  assert.deepEqual(changes().at(-1).args, ['--yes', '--only=kx', '--model=catalog']);
  await page.click('#fix');
  await resultIs(page, 'Everything is refreshed.');
  await page.click('#alloff');
  await resultIs(page, 'Everything is turned off.');
  assert.deepEqual(changes().at(-1).args, ['--uninstall']);
  assert.equal(await textOf(page, '#summary'), 'Nothing is on yet. Turn on kx to start.');
  assert.equal(await page.locator('#fix').isDisabled(), true);
  await page.context().close();

  // Signed out of the site: the model list says so, and the warning shows.
  await siteCtl('/settings', { pairingTokens: [] });
  const out = await openPage(await address());
  await out.click('#options summary');
  assert.equal(await out.locator('#model option').first().innerText(), 'Sign in to the Ombix app to pick a model');
  assert.equal(await out.locator('#signin-warn').isVisible(), true);
  await siteCtl('/settings', { pairingTokens: [TOKEN] });
  await out.context().close();
});

test('signed out: the site chooser with the tools that are on, and a choice polled until it ends', async () => {
  await reset();
  toolsOn(['kx']);
  await ctl('/set', { site: '', account: '', hold: true });
  const page = await openPage(await address());
  assert.deepEqual(await view(page), ['chooser']);
  assert.match(await textOf(page, '#chooser'), /Where do you log in to Ombix\?/);
  const sites = await page.locator('#chooser-sites .site').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.host').textContent, e.querySelector('.sdesc').textContent]));
  assert.deepEqual(sites, [['ombix.com', 'Personal accounts and teams'], ['chat.delvoran.com', "Delvoran's workspace"]]);
  assert.equal(await page.locator('#signedout').isVisible(), true);
  assert.equal(await page.locator('#signedout [data-tool="kx"] .switch').isDisabled(), false);
  assert.equal(await page.locator('#signedout [data-tool="codex"] .switch').isDisabled(), true);
  assert.match(await page.locator('#signedout [data-tool="codex"]').innerText(), /Sign in to turn this on/);

  await page.click('#chooser-sites .site >> nth=1');
  await page.waitForFunction(() => document.getElementById('siteline').textContent === 'Finish signing in in your browser.');
  assert.equal(await page.locator('#chooser-sites .site >> nth=0').isDisabled(), true);
  for (let i = 0; i < 100 && !(await ctl('/state')).waiting; i++) await new Promise((r) => setTimeout(r, 50));
  const polls = () => page.seen.filter((r) => r.url.endsWith('/api/site') && r.method === 'GET').length;
  const first = polls();
  await new Promise((r) => setTimeout(r, 3300));
  assert.ok(polls() >= first + 2, `polled ${polls() - first} times`);
  await ctl('/release', { account: 'ana@delvoran.example' });
  await page.waitForFunction(() => !document.getElementById('tools').hidden);
  assert.match(await textOf(page, '#who'), /ana@delvoran\.example · chat\.delvoran\.com/);
  assert.equal(await page.locator('#brand .with').innerText(), 'with');
  assert.equal(await page.locator('#siteline').isVisible(), false);
  assert.deepEqual((await ctl('/state')).chosen.at(-1), SECOND);

  // A switch box; choosing while a tool change runs is refused in the page.
  standin({ sleepMs: 1500 });
  await page.click('#switch-open');
  assert.match(await textOf(page, '#switch-who'), /^Signed in as ana@delvoran\.example on chat\.delvoran\.com\.$/);
  const chosen = (await ctl('/state')).chosen.length;
  await page.click('#cards [data-tool="codex"] .switch');
  const posts = page.seen.filter((r) => r.url.endsWith('/api/site') && r.method === 'POST').length;
  await page.click('#switch-sites button');
  assert.equal(await textOf(page, '#siteline'), 'Another change is still running. Wait for it to finish, then choose again.');
  assert.equal(page.seen.filter((r) => r.url.endsWith('/api/site') && r.method === 'POST').length, posts);
  assert.equal((await ctl('/state')).chosen.length, chosen);
  await page.waitForFunction(() => document.getElementById('result-text').textContent.endsWith(' is on.'));

  // A failed sign-in shows the session's words.
  standin({});
  await ctl('/set', { hold: true });
  if (!(await page.locator('#switchbox').isVisible())) await page.click('#switch-open');
  await page.click('#switch-sites button');
  for (let i = 0; i < 100 && !(await ctl('/state')).waiting; i++) await new Promise((r) => setTimeout(r, 50));
  await ctl('/release', { error: 'sign-in was cancelled in the browser' });
  await page.waitForFunction(() => document.getElementById('siteline').textContent === 'sign-in was cancelled in the browser');
  await page.context().close();
});

test('another site in the same browser and a rebound name get nothing done', async () => {
  await reset();
  toolsOn(['kx']);
  const a = await address();
  const origin = a.slice(0, a.indexOf('#'));
  const keys = (await ctl('/state')).keys;
  const before = runs().length;
  const chosen = (await ctl('/state')).chosen.length;

  const page = await openPage(`http://127.0.0.2:${evil.address().port}/?target=${encodeURIComponent(origin)}`, { wait: false });
  const results = await page.evaluate(() => window.go());
  assert.match(results['fetch with the header'].error, /TypeError/);
  assert.match(results['fetch without it'].error, /TypeError/);
  for (const name of ['no-cors get', 'no-cors post', 'no-cors site']) {
    assert.equal(results[name].type, 'opaque', name);
    assert.equal(results[name].body, '', name);
  }
  assert.equal(results.framed, 'blocked');
  assert.equal(results.sink, 'blocked');
  // The page itself is never drawn inside the other site's frame.
  for (const f of page.frames().slice(1)) {
    const title = await f.evaluate(() => document.title).catch(() => '');
    assert.notEqual(title, 'Ombix · Coding tools', f.url());
  }

  // The name of another site mapped onto this computer.
  const rebound = await openPage(`http://${REBOUND}:${portOf(a)}/`, { wait: false });
  assert.equal(await rebound.evaluate(() => document.body.innerText.trim()), 'wrong host');
  const status = await rebound.evaluate(async () => {
    const r = await fetch('/api/status', { headers: { 'X-Ombix-Page': 'guess' } });
    return [r.status, await r.text()];
  });
  assert.deepEqual(status, [421, 'wrong host\n']);

  // The page's address opened from the other site, without its secret.
  await page.evaluate((u) => { window.location.href = u; }, origin);
  await page.waitForURL(origin);
  await settled(page).catch(async (e) => { throw new Error(`${e.message} at ${page.url()}: ${(await page.content()).slice(0, 3000)}`); });
  assert.equal(await textOf(page, '#wait-title'), 'Open this page from the Ombix app');

  await new Promise((r) => setTimeout(r, 300));
  assert.equal(runs().length, before, 'no run');
  const s = await ctl('/state');
  assert.equal(s.keys, keys, 'no key fetched');
  assert.equal(s.chosen.length, chosen, 'no site chosen');
  await page.context().close();
  await rebound.context().close();
});

test('texts from the server with markup show as text, run no script, and the key shows nowhere', async () => {
  await reset();
  const bad = ['<img src=x onerror="window.__pwned=1">', '</script><script>window.__pwned=2</script>', '"><svg onload="window.__pwned=3">'];
  standin({
    toolIds: ['kx', 'claude', bad[0]],
    toolPatch: { kx: { name: bad[1] }, claude: { name: bad[2], keyOurs: false } },
    actionStdout: bad.join(' ') + '\n',
  });
  toolsOn(['kx', 'claude']);
  await ctl('/set', { account: bad[0], sites: [MAIN, `https://x${bad[2]}`] });
  const page = await openPage(await address());
  const count = () => page.evaluate(() => ({
    img: document.querySelectorAll('img').length,
    svgOnload: document.querySelectorAll('[onload],[onerror]').length,
    scripts: document.scripts.length,
  }));
  const start = await count();
  assert.match(await textOf(page, '#cards'), /<\/script><script>window\.__pwned=2<\/script>/);
  assert.match(await textOf(page, '#cards'), /"><svg onload="window\.__pwned=3">/);
  assert.equal(await page.locator(`#cards [data-tool="${bad[0].replace(/"/g, '\\"')}"] .logo`).innerText(), '<');
  assert.match(await textOf(page, '#who'), /<img src=x onerror="window\.__pwned=1"> · ombix\.com/);

  await page.click('#switch-open');
  assert.match(await textOf(page, '#switchbox'), /Switch to /);
  await page.click('#cards [data-tool="kx"] .switch'); // off: the output holds the markup
  await page.waitForFunction(() => document.getElementById('result').classList.contains('good'));
  await settled(page);
  await settled(page);
  standin({ toolIds: ['kx', 'claude'], actionStdout: bad[0] + '\n', failArg: '--refresh', fail: { code: 1, stderr: bad[1] } });
  await page.click('#options summary');
  await page.click('#fix');
  await page.waitForFunction(() => document.getElementById('result').classList.contains('bad'));
  await settled(page);
  assert.equal(await textOf(page, '#result-text'), bad[1]);
  await page.click('#result-details summary');
  assert.match(await textOf(page, '#result-output'), /<img src=x onerror=/);

  assert.deepEqual(await count(), start);
  assert.equal(start.img, 0);
  assert.equal(start.svgOnload, 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  const html = await page.content();
  const handedOut = (await siteCtl('/state')).codingKeys;
  assert.ok(handedOut.length > 0);
  for (const k of handedOut) assert.ok(!html.includes(k), 'a coding key in the page');
  await page.context().close();
});

test('screenshots of the three views, light and dark', async () => {
  await reset();
  fs.mkdirSync(opts.screenshots, { recursive: true });
  const shots = [];
  for (const colorScheme of ['light', 'dark']) {
    toolsOn(['kx', 'claude']);
    standin({ toolPatch: { claude: { name: 'Claude Code' }, codex: { name: 'Codex' } } });
    await ctl('/set', { site: MAIN, account: 'ana@example.com' });
    let page = await openPage(await address(), { colorScheme });
    await page.click('#options summary');
    shots.push(await page.screenshot({ path: path.join(opts.screenshots, `tools-${colorScheme}.png`), fullPage: true }));
    await page.context().close();

    await ctl('/set', { site: '', account: '' });
    page = await openPage(await address(), { colorScheme });
    assert.deepEqual(await view(page), ['chooser']);
    shots.push(await page.screenshot({ path: path.join(opts.screenshots, `chooser-${colorScheme}.png`), fullPage: true }));
    await page.context().close();

    standin({ old: true });
    await ctl('/set', { update: 'fail' });
    page = await openPage(await address(), { colorScheme });
    assert.deepEqual(await view(page), ['wait']);
    shots.push(await page.screenshot({ path: path.join(opts.screenshots, `wait-${colorScheme}.png`), fullPage: true }));
    await page.context().close();
    await ctl('/set', { update: 'fixes' });
  }
  assert.equal(shots.length, 6);
});
