#!/usr/bin/env node
// The browser driver: the user's browser for the end-to-end tests. It runs
// the system's Chromium headless through playwright-core, opens an address
// as the user's browser would (from its control port, or from the BROWSER
// script beside it, which xdg-open runs), acts on the site's pages as the
// user would (Allow, Deny, type a code) and reports the page it ends on:
// status, headers, title, language and direction, texts, the computed
// direction of the English paragraph, every request made, policy
// violations, and a screenshot when asked.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  EventLog,
  HttpError,
  fail,
  msField,
  portOption,
  readOptions,
  serveUntilStopped,
  startControl,
} from '../relay/control.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
const { chromium } = require('playwright-core');

const usage = `usage: node browser.mjs [options]

Chromium, headless, driven for tests. Prints one JSON line {"control":PORT}
once the browser runs; the control port takes JSON commands (README.md).

options:
  --control-port N        control port, 0 for any free one (0)
  --chromium PATH         the browser to run (/usr/bin/chromium)
  --exit-with-parent      end when the process that started the driver ends
  --verbose               log visits on standard error
  --help                  this text`;

const actions = ['none', 'allow', 'deny', 'type'];

function main() {
  const opts = readOptions(
    {
      'control-port': { type: 'string', default: '0' },
      chromium: { type: 'string', default: process.env.OMBIX_CHROMIUM || '/usr/bin/chromium' },
      'exit-with-parent': { type: 'boolean', default: false },
      verbose: { type: 'boolean', default: false },
    },
    usage,
  );
  if (!opts) return;
  const driver = new Driver(opts.chromium, opts.verbose);
  driver
    .start(portOption(opts['control-port'], '--control-port'))
    .then((control) => serveUntilStopped({ control }, () => driver.stop(), opts['exit-with-parent']))
    .catch((err) => fail(`browser: ${err.message}`));
}

class Driver {
  constructor(executablePath, verbose) {
    this.executablePath = executablePath;
    this.verbose = verbose;
    this.log = new EventLog();
    this.plan = { action: 'none' };
    this.visits = []; // reports, by id - 1
    this.pages = new Map(); // visit id -> {context, page, state}
  }

  async start(controlPort) {
    this.browser = await chromium.launch({ executablePath: this.executablePath, headless: true });
    this.control = await startControl({ port: controlPort, routes: this.routes() });
    return this.control.address().port;
  }

  async stop() {
    this.log.close();
    await this.browser?.close().catch(() => {});
    await new Promise((r) => this.control?.close(() => r()) ?? r());
  }

  // One address opened as the user's browser opens it, in a fresh profile.
  async visit(how) {
    const id = this.visits.length + 1;
    const report = { id, url: how.url, action: how.action, done: false };
    this.visits.push(report);
    const context = await this.browser.newContext({ viewport: { width: 720, height: 560 } });
    const page = await context.newPage();
    const state = { requests: [], console: [] };
    this.pages.set(id, { context, page, state });
    page.on('request', (r) => state.requests.push({ url: r.url(), method: r.method(), type: r.resourceType() }));
    page.on('console', (m) => state.console.push({ type: m.type(), text: m.text() }));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }),
      );
    });
    try {
      let response = await page.goto(how.url, { waitUntil: 'load', timeout: how.timeoutMs });
      if (how.action === 'allow' || how.action === 'deny') {
        [response] = await Promise.all([
          page.waitForNavigation({ waitUntil: 'load', timeout: how.timeoutMs }),
          page.click(`#${how.action}`, { timeout: how.timeoutMs }),
        ]);
      } else if (how.action === 'type') {
        await page.fill('#code', how.code ?? '', { timeout: how.timeoutMs });
        [response] = await Promise.all([
          page.waitForNavigation({ waitUntil: 'load', timeout: how.timeoutMs }),
          page.click('#submit', { timeout: how.timeoutMs }),
        ]);
      }
      // A page that draws what it fetched after its load: wait for the text.
      if (how.waitText) {
        await page.waitForFunction((t) => document.body && document.body.innerText.includes(t), how.waitText, {
          timeout: how.timeoutMs,
        });
      }
      Object.assign(report, await this.describe(page, state, response, how.screenshot));
    } catch (err) {
      report.error = String(err.message || err);
    }
    report.done = true;
    if (this.verbose) process.stderr.write(`browser: visit ${id} ${how.url} -> ${report.status ?? report.error}\n`);
    this.log.push('visit', { id });
    return report;
  }

  // The page as the user sees it, and what it took to get there.
  async describe(page, state, response, screenshot) {
    const seen = state.requests.splice(0);
    const consoleLines = state.console.splice(0);
    const dom = await page.evaluate(() => {
      const en = document.querySelector('p[lang="en"]');
      const violations = window.__violations || [];
      window.__violations = [];
      return {
        title: document.title,
        lang: document.documentElement.getAttribute('lang'),
        dir: document.documentElement.getAttribute('dir'),
        documentDirection: getComputedStyle(document.documentElement).direction,
        paragraphs: [...document.querySelectorAll('p')].map((p) => p.textContent),
        english: en ? en.textContent : null,
        englishDirection: en ? getComputedStyle(en).direction : null,
        mark: document.querySelector('[aria-hidden="true"]')?.textContent ?? null,
        text: document.body ? document.body.innerText : '',
        html: document.documentElement.outerHTML,
        scripts: document.scripts.length,
        violations,
      };
    });
    const out = {
      finalUrl: page.url(),
      status: response ? response.status() : null,
      headers: response ? await response.allHeaders() : {},
      requests: seen,
      console: consoleLines,
      cspViolations: [
        ...dom.violations,
        ...consoleLines.filter((m) => /Content Security Policy/i.test(m.text)).map((m) => ({ console: m.text })),
      ],
      ...dom,
    };
    delete out.violations;
    if (screenshot) {
      fs.mkdirSync(path.dirname(screenshot), { recursive: true });
      await page.screenshot({ path: screenshot, fullPage: true });
      out.screenshot = screenshot;
    }
    return out;
  }

  async reload(body) {
    const id = body.id ?? this.visits.length;
    const entry = this.pages.get(id);
    if (!entry) throw new HttpError(404, 'no such visit');
    const report = { id: this.visits.length + 1, url: entry.page.url(), action: 'reload', of: id, done: false };
    this.visits.push(report);
    try {
      const response = await entry.page.reload({ waitUntil: 'load', timeout: msField(body, 'timeoutMs', 20000) });
      Object.assign(report, await this.describe(entry.page, entry.state, response, body.screenshot));
    } catch (err) {
      report.error = String(err.message || err);
    }
    report.done = true;
    this.pages.set(report.id, entry);
    this.log.push('visit', { id: report.id });
    return report;
  }

  how(body) {
    if (typeof body.url !== 'string' || !/^https?:\/\//.test(body.url)) throw new HttpError(400, 'url must be an http(s) address');
    const action = body.action ?? this.plan.action;
    if (!actions.includes(action)) throw new HttpError(400, `action must be one of ${actions.join(', ')}`);
    return {
      url: body.url,
      action,
      code: body.code ?? this.plan.code,
      screenshot: body.screenshot ?? this.plan.screenshot,
      waitText: body.waitText ?? this.plan.waitText,
      timeoutMs: msField(body, 'timeoutMs', 20000),
    };
  }

  routes() {
    return {
      'GET /state': async () => ({ plan: this.plan, visits: this.visits.length, events: this.log.last, version: this.browser.version() }),
      // What the next opened addresses do when the opener does not say (the
      // BROWSER script says nothing but the address).
      'POST /plan': async ({ body }) => {
        const action = body.action ?? 'none';
        if (!actions.includes(action)) throw new HttpError(400, `action must be one of ${actions.join(', ')}`);
        this.plan = { action, code: body.code, screenshot: body.screenshot, waitText: body.waitText };
        return { plan: this.plan };
      },
      'POST /open': async ({ body }) => {
        const how = this.how(body);
        const running = this.visit(how);
        if (body.wait === false) return { id: this.visits.length };
        return running;
      },
      'POST /reload': async ({ body }) => this.reload(body),
      'GET /visits': async ({ query }) => {
        const after = Number(query.get('after') || 0);
        const wait = Math.min(Number(query.get('wait') || 0), 25000);
        const ready = () => this.visits.filter((v) => v.id > after && v.done);
        if (!ready().length && wait > 0) {
          const deadline = Date.now() + wait;
          let cursor = this.log.last;
          while (!ready().length && Date.now() < deadline) {
            await this.log.wait(cursor, new Set(['visit']), deadline - Date.now());
            cursor = this.log.last;
          }
        }
        return { visits: ready() };
      },
      'POST /close': async () => {
        for (const { context } of this.pages.values()) await context.close().catch(() => {});
        this.pages.clear();
        return {};
      },
    };
  }
}

main();
