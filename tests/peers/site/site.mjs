#!/usr/bin/env node
// The fake site: the platform's web site as the helper's sign-in sees it, run
// as a process by the end-to-end tests (and by hand, see README.md). It
// answers the OAuth endpoints of helper sign-in (the probe, the code exchange
// with PKCE, the device authorization and its polls, revocation), serves the
// connect page with Allow and Deny and the device page where a code is typed,
// records every request it gets, and on command through its control port
// misbehaves per endpoint: another status or body, a delay, a redirect to a
// second listener that records what reaches it, a verification address on
// another host, an untrusted relay, a changed state. It also hands out the
// coding key of a signed-in computer and runs the coding gateway that the key
// is for (its model list), each recording the Authorization headers it gets.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import {
  EventLog,
  HttpError,
  fail,
  msField,
  portOption,
  readOptions,
  serveUntilStopped,
  sleep,
  startControl,
} from '../relay/control.mjs';

const usage = `usage: node site.mjs [options]

The platform's sign-in endpoints for the helper, for tests. Prints one JSON
line {"listening":PORT,"second":PORT,"gateway":PORT,"control":PORT} on standard output once
the ports listen; the control port takes JSON commands over HTTP (README.md).

options:
  --host HOST             loopback address to listen on (127.0.0.1)
  --port N                site port, 0 for any free one (0)
  --second-port N         the second listener's port (0)
  --gateway-port N        the coding gateway's port (0)
  --control-port N        control port (0)
  --relay-url URL         the relay address tokens name (none: no relay_url)
  --relay-control N       the test relay's control port: tokens issued are
                          added there, tokens revoked are revoked there
  --email TEXT            the account's e-mail in tokens (user@example.com)
  --name TEXT             the account's name in tokens (Test User)
  --cert FILE --key FILE  serve https:// with this certificate and key
  --exit-with-parent      end when the process that started the site ends
  --verbose               log requests on standard error
  --help                  this text`;

const clientId = 'ombix-zorbel';
const connectKeys = [
  'client_id',
  'code_challenge',
  'code_challenge_method',
  'device_id',
  'device_name',
  'platform',
  'redirect_uri',
  'response_type',
  'state',
  'v',
];
const endpoints = ['probe', 'token', 'device', 'revoke', 'connect', 'key', 'models'];
const defaultModels = ['claude-sonnet-4', 'gpt-5', 'text-embedding-3', 'via-claude', 'tts-1', 'harness_advisor'];
const maxBody = 1024 * 1024;

const b64url = (buf) => buf.toString('base64url');
const fresh = (n) => b64url(crypto.randomBytes(n));
const escapeHTML = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function main() {
  const opts = readOptions(
    {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '0' },
      'second-port': { type: 'string', default: '0' },
      'gateway-port': { type: 'string', default: '0' },
      'control-port': { type: 'string', default: '0' },
      'relay-url': { type: 'string', default: '' },
      'relay-control': { type: 'string', default: '' },
      email: { type: 'string', default: 'user@example.com' },
      name: { type: 'string', default: 'Test User' },
      cert: { type: 'string' },
      key: { type: 'string' },
      'exit-with-parent': { type: 'boolean', default: false },
      verbose: { type: 'boolean', default: false },
    },
    usage,
  );
  if (!opts) return;
  if (Boolean(opts.cert) !== Boolean(opts.key)) fail('--cert and --key go together');
  const tls = opts.cert ? { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) } : null;
  const site = new Site({
    host: opts.host,
    tls,
    relayURL: opts['relay-url'],
    relayControl: opts['relay-control'] ? portOption(opts['relay-control'], '--relay-control') : 0,
    account: { email: opts.email, name: opts.name },
    verbose: opts.verbose,
  });
  site
    .start(
      portOption(opts.port, '--port'),
      portOption(opts['second-port'], '--second-port'),
      portOption(opts['control-port'], '--control-port'),
      portOption(opts['gateway-port'], '--gateway-port'),
    )
    .then(({ port, second, gateway, control }) =>
      serveUntilStopped({ listening: port, second, gateway, control }, () => site.stop(), opts['exit-with-parent']),
    )
    .catch((err) => fail(`site: ${err.message}`));
}

class Site {
  constructor({ host, tls, relayURL, relayControl, account, verbose }) {
    this.host = host;
    this.tls = tls;
    this.verbose = verbose;
    this.relayControl = relayControl;
    this.log = new EventLog();
    this.requests = []; // {seq, listener, method, path, query, headers, body, time}
    this.overrides = {}; // endpoint -> {status, body, contentType, delayMs, redirect, redirectStatus, times}
    this.settings = {
      relayURL,
      untrustedRelay: false,
      account,
      tokenType: 'Bearer',
      device: {},
      connect: {},
      pairingTokens: [], // accepted by the key endpoint beside the tokens issued here
      models: defaultModels,
      modelsPad: 0, // bytes of padding after the model list, for answers past the reader's limit
    };
    this.codingKeys = []; // every coding key handed out
    this.pending = new Map(); // connect request id -> its query
    this.codes = new Map(); // code -> {challenge, redirectUri, used, deviceId}
    this.devices = []; // {deviceCode, userCode, state, queue, polls, body}
    this.tokens = []; // {token, via, revoked}
    this.exchanges = 0;
  }

  get scheme() {
    return this.tls ? 'https' : 'http';
  }

  base() {
    return `${this.scheme}://${this.host}:${this.port}`;
  }

  gatewayBase() {
    return `http://${this.host}:${this.gatewayPort}`;
  }

  async start(port, secondPort, controlPort, gatewayPort = 0) {
    const make = (fn) => (this.tls ? https.createServer(this.tls, fn) : http.createServer(fn));
    this.server = make((req, res) => this.take('site', req, res, (r) => this.route(r, res)));
    this.second = http.createServer((req, res) =>
      this.take('second', req, res, () => {
        // What a token endpoint elsewhere would answer: a request followed
        // here is plainly visible in what the helper then does.
        const text = JSON.stringify({ access_token: 'token-from-elsewhere', token_type: 'Bearer' });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(text);
      }),
    );
    this.gateway = http.createServer((req, res) => this.take('gateway', req, res, (r) => this.gatewayRoute(r, res)));
    for (const s of [this.server, this.second, this.gateway]) {
      s.headersTimeout = 20000;
      s.requestTimeout = 0;
      s.keepAliveTimeout = 2000;
    }
    await listen(this.server, port, this.host);
    await listen(this.second, secondPort, this.host);
    this.port = this.server.address().port;
    this.secondPort = this.second.address().port;
    await listen(this.gateway, gatewayPort, this.host);
    this.gatewayPort = this.gateway.address().port;
    this.control = await startControl({ host: this.host, port: controlPort, routes: this.routes() });
    return { port: this.port, second: this.secondPort, gateway: this.gatewayPort, control: this.control.address().port };
  }

  async stop() {
    this.log.close();
    for (const s of [this.server, this.second, this.gateway, this.control]) {
      if (!s) continue;
      s.closeAllConnections?.();
      await new Promise((r) => s.close(() => r()));
    }
  }

  // Reads a request whole, records it, then hands it on.
  take(listener, req, res, next) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= maxBody) chunks.push(c);
    });
    req.on('end', () => {
      const url = new URL(req.url, 'http://site');
      const body = Buffer.concat(chunks).toString('utf8');
      const entry = {
        listener,
        method: req.method,
        path: url.pathname,
        query: url.search,
        headers: req.headers,
        body,
      };
      const event = this.log.push('request', entry);
      this.requests.push({ seq: event.seq, time: event.time, ...entry });
      if (this.verbose) process.stderr.write(`site: ${listener} ${req.method} ${req.url}\n`);
      Promise.resolve(next({ req, url, body }))
        .catch((err) => {
          if (!res.headersSent) sendJSON(res, 500, { error: 'server_error', error_description: String(err.message) });
        });
    });
  }

  // The override of an endpoint that applies to this request, counted down.
  override(name) {
    const o = this.overrides[name];
    if (!o) return null;
    if (o.times !== undefined) {
      if (o.times <= 0) return null;
      o.times -= 1;
    }
    return o;
  }

  // Answers as told by an override; true when it did.
  async applied(name, req, url, res) {
    const o = this.override(name);
    if (!o) return false;
    if (o.delayMs) await sleep(o.delayMs);
    if (o.redirect) {
      let target = o.redirect;
      if (target === 'second') target = `http://${this.host}:${this.secondPort}${url.pathname}${url.search}`;
      else if (target === 'self') target = `${this.base()}${url.pathname}${url.search}`;
      res.writeHead(o.redirectStatus || 307, { Location: target });
      res.end();
      return true;
    }
    if (o.status === undefined && o.body === undefined) return false; // only a delay
    const status = o.status ?? 200;
    const text = o.body === undefined ? '' : typeof o.body === 'string' ? o.body : JSON.stringify(o.body);
    const headers = { 'Content-Type': o.contentType || (typeof o.body === 'string' ? 'text/plain' : 'application/json') };
    if (o.reason) res.statusMessage = o.reason;
    res.writeHead(status, headers);
    res.end(text);
    return true;
  }

  async route({ req, url, body }, res) {
    const key = `${req.method} ${url.pathname}`;
    const form = () => new URLSearchParams(body);
    switch (key) {
      case 'POST /api/cad/oauth/token': {
        const f = form();
        const name = f.has('grant_type') ? 'token' : 'probe';
        if (await this.applied(name, req, url, res)) return;
        return this.token(f, res);
      }
      case 'POST /api/cad/oauth/device':
        if (await this.applied('device', req, url, res)) return;
        return this.deviceAuthorization(body, res);
      case 'POST /api/cad/oauth/revoke':
        if (await this.applied('revoke', req, url, res)) return;
        return this.revoke(form(), res);
      case 'GET /cad/connect':
        if (await this.applied('connect', req, url, res)) return;
        return this.connectPage(url, res);
      case 'POST /cad/connect':
        return this.decide(form(), res);
      case 'POST /api/harness-keys/app':
        if (await this.applied('key', req, url, res)) return;
        return this.codingKey(req, res);
      case 'GET /cad/device':
        return this.devicePage(url.searchParams.get('user_code') || '', '', res);
      case 'POST /cad/device':
        return this.typedCode(form(), res);
      default:
        sendText(res, 404, 'not found');
    }
  }

  // ---- the token endpoint ----

  async token(f, res) {
    if (!f.has('grant_type')) {
      // The probe: a site that offers helper sign-in names what is missing.
      return oauthError(res, 400, 'invalid_request', 'grant_type is missing');
    }
    if (f.get('client_id') !== clientId) return oauthError(res, 401, 'invalid_client', 'unknown client');
    const grant = f.get('grant_type');
    if (grant === 'authorization_code') {
      this.exchanges += 1;
      const code = this.codes.get(f.get('code') || '');
      if (!code) return oauthError(res, 400, 'invalid_grant', 'unknown code');
      if (code.used) return oauthError(res, 400, 'invalid_grant', 'the code was used already');
      code.used = true;
      if (f.get('redirect_uri') !== code.redirectUri) {
        return oauthError(res, 400, 'invalid_grant', 'redirect_uri does not match');
      }
      const verifier = f.get('code_verifier') || '';
      const challenge = b64url(crypto.createHash('sha256').update(verifier, 'ascii').digest());
      if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) || challenge !== code.challenge) {
        this.log.push('pkce', { ok: false });
        return oauthError(res, 400, 'invalid_grant', 'code_verifier does not match');
      }
      this.log.push('pkce', { ok: true });
      return this.issue(res, 'code');
    }
    if (grant === 'urn:ietf:params:oauth:grant-type:device_code') {
      const d = this.devices.find((x) => x.deviceCode === f.get('device_code'));
      if (!d) return oauthError(res, 400, 'invalid_grant', 'unknown device code');
      d.polls += 1;
      this.log.push('poll', { userCode: d.userCode, polls: d.polls });
      if (d.queue.length) {
        const next = d.queue.shift();
        if (typeof next === 'string') return oauthError(res, 400, next);
        // {status, body}: any answer for this one poll.
        const text = typeof next.body === 'string' ? next.body : JSON.stringify(next.body ?? {});
        res.writeHead(next.status ?? 200, { 'Content-Type': 'application/json' });
        res.end(text);
        return;
      }
      if (d.state === 'approved') {
        d.state = 'done';
        return this.issue(res, 'device');
      }
      if (d.state === 'denied') return oauthError(res, 400, 'access_denied', 'the user refused');
      if (d.state === 'expired' || d.state === 'done') return oauthError(res, 400, 'expired_token');
      return oauthError(res, 400, 'authorization_pending');
    }
    return oauthError(res, 400, 'unsupported_grant_type');
  }

  async issue(res, via) {
    const token = `site-${fresh(18)}`;
    this.tokens.push({ token, via, revoked: false });
    if (this.relayControl) await relayPost(this.relayControl, '/tokens', { token });
    const answer = { access_token: token, token_type: this.settings.tokenType, device_id: `dev-${fresh(6)}` };
    if (this.settings.account) answer.account = this.settings.account;
    if (this.settings.untrustedRelay) answer.relay_url = 'wss://relay.untrusted.example/cad-relay/ws';
    else if (this.settings.relayURL) answer.relay_url = this.settings.relayURL;
    this.log.push('token', { token, via });
    sendJSON(res, 200, answer);
  }

  // ---- device authorization ----

  deviceAuthorization(body, res) {
    let value;
    try {
      value = JSON.parse(body);
    } catch {
      return oauthError(res, 400, 'invalid_request', 'the body is not JSON');
    }
    if (!value || value.client_id !== clientId) return oauthError(res, 401, 'invalid_client', 'unknown client');
    const userCode = `${fresh(3).toUpperCase().replace(/[^A-Z0-9]/g, 'X').slice(0, 4)}-${crypto.randomInt(1000, 10000)}`;
    const d = { deviceCode: `dc-${fresh(18)}`, userCode, state: 'pending', queue: [], polls: 0, body: value };
    this.devices.push(d);
    const s = this.settings.device;
    const page = s.otherHost ? 'https://elsewhere.example/cad/device' : `${this.base()}/cad/device`;
    const answer = {
      device_code: d.deviceCode,
      user_code: userCode,
      verification_uri: page,
      verification_uri_complete: `${page}?user_code=${encodeURIComponent(userCode)}`,
      expires_in: s.expires_in ?? 600,
      interval: s.interval ?? 5,
    };
    for (const k of ['expires_in', 'interval']) if (s[k] === null) delete answer[k];
    this.log.push('device', { userCode });
    sendJSON(res, 200, answer);
  }

  findDevice(userCode) {
    const d = userCode ? this.devices.find((x) => x.userCode === userCode) : this.devices[this.devices.length - 1];
    if (!d) throw new HttpError(404, 'no such device code');
    return d;
  }

  devicePage(userCode, message, res) {
    sendHTML(
      res,
      200,
      'Connect a computer',
      `<h1>Connect a computer</h1>${message ? `<p id="message">${escapeHTML(message)}</p>` : ''}
<form method="post" action="/cad/device">
<label>Code <input id="code" name="user_code" value="${escapeHTML(userCode)}" autocomplete="off"></label>
<button id="submit" type="submit">Connect</button>
</form>`,
    );
  }

  typedCode(f, res) {
    const code = (f.get('user_code') || '').trim().toUpperCase();
    const d = this.devices.find((x) => x.userCode === code);
    if (!d || d.state !== 'pending') return this.devicePage(code, 'That code is not valid.', res);
    d.state = 'approved';
    this.log.push('approved', { userCode: d.userCode, by: 'page' });
    sendHTML(res, 200, 'Computer connected', '<h1 id="done">Computer connected</h1><p>You can go back to Ombix.</p>');
  }

  // ---- revocation ----

  async revoke(f, res) {
    const token = f.get('token') || '';
    const t = this.tokens.find((x) => x.token === token);
    if (t && !t.revoked) {
      t.revoked = true;
      if (this.relayControl) await relayPost(this.relayControl, '/tokens/revoke', { token });
    }
    this.log.push('revoke', { token, known: Boolean(t) });
    sendJSON(res, 200, {});
  }

  // ---- the coding key and its gateway ----

  bearer(req) {
    const h = req.headers.authorization || '';
    return h.startsWith('Bearer ') ? h.slice(7) : '';
  }

  // A computer's coding key, for its pairing token: one issued here or one
  // named in the settings.
  codingKey(req, res) {
    const token = this.bearer(req);
    const known = this.tokens.some((t) => t.token === token && !t.revoked) || this.settings.pairingTokens.includes(token);
    if (!token || !known) return sendJSON(res, 401, { code: 'not_signed_in' });
    const key = `ck-${fresh(18)}`;
    this.codingKeys.push(key);
    const gw = this.gatewayBase();
    sendJSON(res, 200, { key, openaiBaseUrl: `${gw}/v1`, anthropicBaseUrl: gw });
  }

  async gatewayRoute({ req, url }, res) {
    if (`${req.method} ${url.pathname}` !== 'GET /v1/models') return sendJSON(res, 404, { error: 'not_found' });
    if (await this.applied('models', req, url, res)) return;
    if (!this.codingKeys.includes(this.bearer(req))) return sendJSON(res, 401, { error: 'invalid_key' });
    const list = { object: 'list', data: this.settings.models.map((id) => ({ id, object: 'model' })) };
    if (this.settings.modelsPad) list.pad = 'x'.repeat(this.settings.modelsPad);
    sendJSON(res, 200, list);
  }

  // ---- the connect page ----

  connectPage(url, res) {
    const q = url.searchParams;
    const problems = [];
    for (const k of connectKeys) if (!q.has(k)) problems.push(`${k} is missing`);
    const keys = [...q.keys()];
    for (const k of keys) if (!connectKeys.includes(k)) problems.push(`${k} is not known`);
    if (new Set(keys).size !== keys.length) problems.push('a key is repeated');
    if (q.get('client_id') !== clientId) problems.push('client_id is not the helper');
    if (q.get('response_type') !== 'code') problems.push('response_type must be code');
    if (q.get('code_challenge_method') !== 'S256') problems.push('code_challenge_method must be S256');
    if (!/^[A-Za-z0-9_-]{43}$/.test(q.get('code_challenge') || '')) problems.push('code_challenge is malformed');
    if (!/^[A-Za-z0-9_-]{43}$/.test(q.get('state') || '')) problems.push('state is malformed');
    if (!/^http:\/\/127\.0\.0\.1:\d{1,5}\/callback$/.test(q.get('redirect_uri') || '')) {
      problems.push('redirect_uri must be a loopback callback');
    }
    this.log.push('connect', { query: Object.fromEntries(q), problems });
    if (problems.length) {
      return sendHTML(res, 400, 'Cannot connect', `<h1>Cannot connect</h1><ul id="problems">${problems.map((p) => `<li>${escapeHTML(p)}</li>`).join('')}</ul>`);
    }
    const id = fresh(12);
    this.pending.set(id, Object.fromEntries(q));
    sendHTML(
      res,
      200,
      'Connect Ombix',
      `<h1>Connect ${escapeHTML(q.get('device_name'))} to your account?</h1>
<form method="post" action="/cad/connect">
<input type="hidden" name="request" value="${id}">
<button id="allow" name="decision" value="allow" type="submit">Allow</button>
<button id="deny" name="decision" value="deny" type="submit">Deny</button>
</form>`,
    );
  }

  decide(f, res) {
    const q = this.pending.get(f.get('request') || '');
    if (!q) return sendHTML(res, 400, 'Cannot connect', '<h1>This request is not known.</h1>');
    this.pending.delete(f.get('request'));
    const c = this.settings.connect;
    let state = q.state;
    if (c.changeState) {
      // One character changed, the length kept.
      const last = state[state.length - 1];
      state = state.slice(0, -1) + (last === 'A' ? 'B' : 'A');
    }
    const back = new URL(q.redirect_uri);
    if (f.get('decision') === 'allow' && !c.error) {
      const code = fresh(24);
      this.codes.set(code, { challenge: q.code_challenge, redirectUri: q.redirect_uri, used: false });
      back.searchParams.set('code', code);
    } else {
      back.searchParams.set('error', c.error || 'access_denied');
      if (c.errorDescription) back.searchParams.set('error_description', c.errorDescription);
    }
    back.searchParams.set('state', state);
    this.log.push('decided', { decision: f.get('decision'), redirect: back.toString() });
    res.writeHead(302, { Location: back.toString(), 'Cache-Control': 'no-store' });
    res.end();
  }

  // ---- control ----

  routes() {
    return {
      'GET /state': async () => ({
        base: this.base(),
        second: `http://${this.host}:${this.secondPort}`,
        gateway: this.gatewayBase(),
        codingKeys: this.codingKeys,
        exchanges: this.exchanges,
        tokens: this.tokens,
        devices: this.devices.map(({ deviceCode, userCode, state, polls, body }) => ({ deviceCode, userCode, state, polls, body })),
        overrides: this.overrides,
        settings: this.settings,
        events: this.log.last,
      }),
      'GET /requests': async ({ query }) => {
        const listener = query.get('listener');
        return { requests: this.requests.filter((r) => !listener || r.listener === listener) };
      },
      'GET /events': (args) => this.log.route(args),
      'POST /endpoint': async ({ body }) => {
        if (!endpoints.includes(body.endpoint)) throw new HttpError(400, `endpoint must be one of ${endpoints.join(', ')}`);
        if (body.clear) {
          delete this.overrides[body.endpoint];
          return {};
        }
        const o = {};
        if (body.status !== undefined) {
          if (!Number.isInteger(body.status) || body.status < 100 || body.status > 599) throw new HttpError(400, 'status must be an HTTP status');
          o.status = body.status;
        }
        if (body.reason !== undefined) o.reason = String(body.reason);
        if (body.body !== undefined) o.body = body.body;
        if (body.contentType !== undefined) o.contentType = String(body.contentType);
        o.delayMs = msField(body, 'delayMs', 0);
        if (body.redirect !== undefined) o.redirect = String(body.redirect);
        if (body.redirectStatus !== undefined) o.redirectStatus = body.redirectStatus;
        if (body.times !== undefined) o.times = body.times;
        this.overrides[body.endpoint] = o;
        return { override: o };
      },
      'POST /settings': async ({ body }) => {
        const s = this.settings;
        if ('relayUrl' in body) s.relayURL = String(body.relayUrl || '');
        if ('untrustedRelay' in body) s.untrustedRelay = Boolean(body.untrustedRelay);
        if ('account' in body) s.account = body.account;
        if ('tokenType' in body) s.tokenType = body.tokenType;
        if ('device' in body) s.device = body.device || {};
        if ('connect' in body) s.connect = body.connect || {};
        if ('pairingTokens' in body) s.pairingTokens = (body.pairingTokens || []).map(String);
        if ('models' in body) s.models = body.models ?? defaultModels;
        if ('modelsPad' in body) s.modelsPad = Number(body.modelsPad) || 0;
        return { settings: s };
      },
      'POST /device/approve': async ({ body }) => {
        const d = this.findDevice(body.userCode);
        d.state = 'approved';
        this.log.push('approved', { userCode: d.userCode, by: 'control' });
        return { userCode: d.userCode };
      },
      'POST /device/deny': async ({ body }) => {
        const d = this.findDevice(body.userCode);
        d.state = 'denied';
        return { userCode: d.userCode };
      },
      'POST /device/expire': async ({ body }) => {
        const d = this.findDevice(body.userCode);
        d.state = 'expired';
        return { userCode: d.userCode };
      },
      // Answers for the next polls, in order: an OAuth error code
      // ("slow_down") or {"status","body"}.
      'POST /device/queue': async ({ body }) => {
        const d = this.findDevice(body.userCode);
        if (!Array.isArray(body.answers)) throw new HttpError(400, 'answers must be a list');
        d.queue.push(...body.answers);
        return { userCode: d.userCode, queued: d.queue.length };
      },
    };
  }
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

async function relayPost(port, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`relay ${path} answered ${res.status}`);
}

function sendJSON(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(text);
}

function oauthError(res, status, error, description) {
  sendJSON(res, status, description ? { error, error_description: description } : { error });
}

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}

function sendHTML(res, status, title, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHTML(title)}</title></head><body>${body}</body></html>`);
}

main();
