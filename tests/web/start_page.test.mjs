// The start page in Debian's headless Chromium, served from a local origin under
// ".localhost" with exactly the bytes and the Content-Security-Policy header of the
// program's asset server (murvane_serve_asset), and probing a local HTTPS server that
// stands in for the service (the service's host names are mapped to 127.0.0.1).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const SERVE_ASSET = process.env.MURVANE_SERVE_ASSET;
const OUTPUT_DIR = process.env.MURVANE_TEST_OUTPUT;
const SERVICE_HOST = process.env.MURVANE_SERVICE_HOST || 'murvane.com';
const LOCAL_HOST = 'murvane.localhost';
const SERVICE_ORIGIN = `https://${SERVICE_HOST}`;
const APP_PAGE = '<!DOCTYPE html><html lang="en"><title>Murvane app</title><p>The web application</p></html>';

assert.ok(SERVE_ASSET, 'MURVANE_SERVE_ASSET names the murvane_serve_asset program');
assert.ok(OUTPUT_DIR, 'MURVANE_TEST_OUTPUT names the folder for screenshots');

const run = promisify(execFile);

// ---- The service: a local HTTPS server with a certificate made for this run ----

class Service {
  constructor() {
    this.probes = []; // requests made by the page's probe (mode no-cors)
    this.navigations = []; // requests that load a document
    this.status = 200; // the probe's answer
    this.hang = false; // when set, probes get no answer until release()
    this.held = [];
    this.waiters = [];
    this.context = null; // the browser context whose requests are recorded
  }

  // Records from now on only what the browser context `context` sends: a probe of a page of
  // an earlier test can still arrive after that test has closed its context.
  reset(context) {
    this.release();
    this.context = context;
    this.probes = [];
    this.navigations = [];
    this.status = 200;
    this.hang = false;
  }

  handle(request, response) {
    if (request.headers['x-test-context'] !== this.context) {
      response.writeHead(410);
      response.end();
      return;
    }
    const entry = {
      host: request.headers.host,
      url: request.url,
      mode: request.headers['sec-fetch-mode'],
      cacheControl: request.headers['cache-control'],
      pragma: request.headers.pragma,
    };
    if (request.headers['sec-fetch-dest'] !== 'empty' && entry.mode !== 'navigate') {
      response.writeHead(404); // the web application's favicon and the like
      response.end();
      return;
    }
    if (entry.mode === 'navigate') {
      this.navigations.push(entry);
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end(APP_PAGE);
      return;
    }
    this.probes.push(entry);
    for (const waiter of this.waiters.splice(0)) waiter();
    if (this.hang) {
      this.held.push(response);
      return;
    }
    response.writeHead(this.status, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
    response.end('probe');
  }

  // Resolves once `count` probes have arrived.
  async probesReach(count) {
    while (this.probes.length < count) await new Promise((resolve) => this.waiters.push(resolve));
  }

  // Answers every held probe with 200.
  release() {
    for (const response of this.held.splice(0)) {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.end('late');
    }
  }
}

// ---- The local asset origin: each request is answered by the program's asset server ----

async function serveAsset(path) {
  const { stdout } = await run(SERVE_ASSET, [path], { maxBuffer: 16 * 1024 * 1024 });
  return JSON.parse(stdout);
}

// A copy of the served page whose script differs by one byte (a blank after the start tag),
// sent with the header made for the unchanged page.
function tamper(answer) {
  const body = Buffer.from(answer.body_base64, 'base64').toString('utf8');
  const changed = body.replace('<script>', '<script> ');
  assert.equal(Buffer.byteLength(changed) - Buffer.byteLength(body), 1);
  return { ...answer, body_base64: Buffer.from(changed, 'utf8').toString('base64') };
}

async function handleLocal(request, response) {
  try {
    const { pathname } = new URL(request.url, 'http://local');
    const tampered = pathname.startsWith('/tampered/');
    let answer = await serveAsset(tampered ? pathname.slice('/tampered'.length) : pathname);
    if (answer.status !== 200) {
      response.writeHead(404);
      response.end();
      return;
    }
    if (tampered) answer = tamper(answer);
    const headers = { 'Content-Type': answer.mime_type };
    if (answer.content_security_policy) headers['Content-Security-Policy'] = answer.content_security_policy;
    response.writeHead(200, headers);
    response.end(Buffer.from(answer.body_base64, 'base64'));
  } catch (error) {
    response.writeHead(500);
    response.end(String(error));
  }
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// ---- Observation inside the page (added before the page's own script runs) ----

// Counts the page's fetch calls and their outcomes, and records policy violations. It runs
// as a start-up script, which the page's policy does not govern.
// It also notes when the first fetch was called and the page's paint entries (first-paint,
// first-contentful-paint), on the page's own high-resolution clock, and the start times of
// the animation frames that have run (each frame once, however many callbacks it ran).
const OBSERVER = `(() => {
  const probe = { calls: 0, settled: 0, violations: [], firstCallAt: null, paints: {}, frames: 0,
    frameTimes: [], framesAtFirstCall: null, frameTimesAtFirstCall: null };
  Object.defineProperty(window, '__probe', { value: probe });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) probe.paints[entry.name] = entry.startTime;
  }).observe({ type: 'paint', buffered: true });
  const originalFrame = window.requestAnimationFrame;
  window.requestAnimationFrame = function (callback) {
    return originalFrame.call(this, (time) => {
      if (probe.frameTimes[probe.frameTimes.length - 1] !== time) {
        probe.frameTimes.push(time);
        probe.frames += 1;
      }
      callback(time);
    });
  };
  const original = window.fetch;
  window.fetch = function (...args) {
    if (probe.calls === 0) {
      probe.firstCallAt = performance.now();
      probe.framesAtFirstCall = probe.frames;
      probe.frameTimesAtFirstCall = [...probe.frameTimes];
    }
    probe.calls += 1;
    const promise = original.apply(this, args);
    promise.then(() => { probe.settled += 1; }, () => { probe.settled += 1; });
    return promise;
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    probe.violations.push(event.effectiveDirective || event.violatedDirective);
  });
})();`;

// Makes the document report itself hidden, as a page in a window that is not on screen does.
const HIDDEN = `Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });`;

// The program's start-up script for an origin: one line, the origin as a string literal.
function startupScript(origin) {
  return `window.__MURVANE_APP_URL__ = ${JSON.stringify(origin)};`;
}

let browser;
let service;
let serviceServer;
let localServer;
let startPage;
let workDir;

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'murvane-web-'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const key = join(workDir, 'service.key');
  const cert = join(workDir, 'service.crt');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${SERVICE_HOST}`,
    '-addext', `subjectAltName=DNS:${SERVICE_HOST},DNS:www.${SERVICE_HOST}`,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const certPem = readFileSync(cert);
  const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  const spkiHash = createHash('sha256').update(spki).digest('base64');

  service = new Service();
  serviceServer = https.createServer({ key: readFileSync(key), cert: certPem }, (q, r) => service.handle(q, r));
  const servicePort = await listen(serviceServer);
  localServer = http.createServer((q, r) => void handleLocal(q, r));
  const localPort = await listen(localServer);
  startPage = `http://${LOCAL_HOST}:${localPort}/index.html`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-default-apps', '--disable-extensions',
      // Nothing leaves the machine: the service's names go to the local HTTPS server, every
      // other name fails to resolve.
      `--host-resolver-rules=MAP ${SERVICE_HOST} 127.0.0.1:${servicePort}, ` +
        `MAP www.${SERVICE_HOST} 127.0.0.1:${servicePort}, MAP ${LOCAL_HOST} 127.0.0.1, MAP * ~NOTFOUND`,
      `--ignore-certificate-errors-spki-list=${spkiHash}`,
    ],
  });
});

after(async () => {
  await browser?.close();
  service?.release();
  serviceServer?.closeAllConnections?.();
  await new Promise((resolve) => (serviceServer ? serviceServer.close(resolve) : resolve()));
  localServer?.closeAllConnections?.();
  await new Promise((resolve) => (localServer ? localServer.close(resolve) : resolve()));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// With the page's clock standing still (its timers and animation frames with it), moves the
// clock on one millisecond at a time until the page has started its first probe, which waits
// for the first frame; the probe's ten-second ceiling then starts at the clock's present time.
async function untilFirstProbe(page) {
  const giveUp = Date.now() + 30000;
  while (Date.now() < giveUp) {
    if ((await page.evaluate(() => window.__probe.calls)) > 0) return;
    await page.clock.runFor(1);
  }
  assert.fail('no probe within 30 s');
}

let contexts = 0; // browser contexts opened so far; each test's requests carry its number

// Opens the start page in a fresh browser context. `script` is the start-up script (none
// when null); with `clock` the page's timers and animation frames stand still until the test
// moves them, and unless `frames` is false the clock is moved on until the first probe has
// started. `callsAtLoad` is the number of probes started when the page had loaded.
async function open({ script = startupScript(SERVICE_ORIGIN), clock = false, reducedMotion = 'no-preference',
  path = '/index.html', hang = false, status = 200, before: prepare, frames = true } = {}) {
  contexts += 1;
  const id = String(contexts);
  service.reset(id);
  service.hang = hang;
  service.status = status;
  const context = await browser.newContext({ viewport: { width: 1120, height: 800 }, reducedMotion,
    extraHTTPHeaders: { 'x-test-context': id } });
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript({ content: OBSERVER });
  if (script !== null) await page.addInitScript({ content: script });
  if (prepare) await prepare(page, context);
  const response = await page.goto(new URL(path, startPage).href, { waitUntil: 'load' });
  // Without the clock the page may already have forwarded.
  const callsAtLoad = clock ? await page.evaluate(() => window.__probe.calls) : null;
  if (clock && frames) await untilFirstProbe(page);
  return { context, page, response, callsAtLoad };
}

const state = (page) => page.evaluate(() => ({
  bodyClass: document.body.className,
  detail: document.getElementById('detail').textContent,
  retryDisabled: document.getElementById('retry').disabled,
  calls: window.__probe.calls,
  settled: window.__probe.settled,
  violations: [...window.__probe.violations],
  url: location.href,
}));

const waitForClass = (page, name) =>
  page.waitForFunction((n) => document.body.className === n, name, { timeout: 10000 });

// Each test has a time-out of its own, generous for a loaded machine: one slow test cannot
// cancel the ones after it. Inside a test every wait names its condition.
const TEST_TIMEOUT_MS = 90000;
const check = (name, body) => test(name, { timeout: TEST_TIMEOUT_MS }, body);

describe('start page', () => {
  check('document, texts and style, screenshot of the waiting screen', async () => {
    const { context, page, response, callsAtLoad } = await open({ clock: true, hang: true });
    try {
      // Loaded, but no frame yet (the clock held the animation frames): nothing was probed.
      assert.equal(callsAtLoad, 0);
      await service.probesReach(1);
      assert.equal(response.headers()['content-type'], 'text/html');
      const doc = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const mark = q('svg.mark');
        const paths = [...mark.querySelectorAll('path')];
        const css = (el, p) => getComputedStyle(el).getPropertyValue(p);
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: q('meta[name=viewport]').content,
          title: document.title,
          styles: document.querySelectorAll('style').length,
          links: document.querySelectorAll('link').length,
          scripts: [...document.scripts].map((s) => ({ src: s.hasAttribute('src'), nonce: s.hasAttribute('nonce'),
            afterMain: s.compareDocumentPosition(q('main')) === Node.DOCUMENT_POSITION_PRECEDING })),
          styleAttributes: document.querySelectorAll('[style]').length,
          bodyClass: document.body.className,
          mainChildren: [...q('main').children].map((e) => e.id || e.getAttribute('class')),
          waiting: [...q('#waiting').children].map((e) => [e.tagName, e.textContent]),
          offline: [...q('#offline').children].map((e) => [e.tagName, e.id || e.className, e.textContent.trim()]),
          retry: { type: q('#retry').type, text: q('#retry').textContent, disabled: q('#retry').disabled },
          mark: {
            role: mark.getAttribute('role'), label: mark.getAttribute('aria-label'),
            viewBox: mark.getAttribute('viewBox'), width: css(mark, 'width'),
            height: css(mark, 'height'), animation: css(mark, 'animation-name'),
            rect: ['x', 'y', 'width', 'height', 'rx', 'fill'].map((a) => mark.querySelector('rect').getAttribute(a)),
            paths: paths.map((p) => [p.getAttribute('d'), p.getAttribute('stroke'), p.getAttribute('stroke-width'),
              p.getAttribute('stroke-linecap'), p.getAttribute('fill')]),
            stemFilter: css(paths[2], 'filter'),
            glow: (() => {
              const filter = mark.querySelector('defs > filter#glow');
              if (!filter) return null;
              const region = ['filterUnits', 'x', 'y', 'width', 'height'].map((a) => filter.getAttribute(a));
              const primitives = [...filter.children].map((e) => [e.tagName,
                ...['in', 'in2', 'stdDeviation', 'flood-color', 'flood-opacity', 'operator']
                  .filter((a) => e.hasAttribute(a)).map((a) => `${a}=${e.getAttribute(a)}`),
                ...[...e.children].map((n) => `${n.tagName}(${n.getAttribute('in') ?? ''})`)]);
              return { region, primitives };
            })(),
          },
          bodyBackground: css(document.body, 'background-color'),
          bodyColor: css(document.body, 'color'),
          userSelect: css(document.body, 'user-select'),
          display: css(document.body, 'display'),
          offlineDisplay: css(q('#offline'), 'display'),
          waitingDisplay: css(q('#waiting'), 'display'),
        };
      });
      assert.deepEqual(
        { lang: doc.lang, charset: doc.charset, viewport: doc.viewport, title: doc.title },
        { lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', title: 'Murvane' });
      assert.equal(doc.styles, 1);
      assert.equal(doc.links, 0);
      assert.deepEqual(doc.scripts, [{ src: false, nonce: false, afterMain: true }]);
      assert.equal(doc.styleAttributes, 0);
      assert.equal(doc.bodyClass, 'waiting');
      assert.deepEqual(doc.mainChildren, ['mark', 'waiting', 'offline']);
      assert.deepEqual(doc.waiting, [['H1', 'Murvane'], ['P', 'Connecting\u2026']]);
      assert.deepEqual(doc.offline, [
        ['H1', '', 'Murvane is not reachable'],
        ['P', '', 'Nothing could be loaded from the server. This is usually the network rather than the service.'],
        ['P', 'detail', ''],
        ['DIV', 'actions', 'Try again'],
      ]);
      assert.deepEqual(doc.retry, { type: 'button', text: 'Try again', disabled: true });
      assert.equal(doc.mark.role, 'img');
      assert.equal(doc.mark.label, 'Murvane');
      assert.equal(doc.mark.viewBox, '0 0 100 100');
      assert.equal(doc.mark.width, '44px');
      assert.equal(doc.mark.height, '44px');
      assert.equal(doc.mark.animation, 'breathe');
      assert.deepEqual(doc.mark.rect, ['9', '16', '82', '9', '4.5', 'currentColor']);
      assert.deepEqual(doc.mark.paths, [
        ['M30 29C30 41 42 58 50 70', 'currentColor', '8.5', 'round', 'none'],
        ['M70 29C70 41 58 58 50 70', 'currentColor', '8.5', 'round', 'none'],
        ['M50 69L50 85', '#D6FF4B', '10', 'round', 'none'],
      ]);
      // The glow is the SVG filter that draws drop-shadow(0 0 3px rgb(236 255 154 / 0.55)):
      // no offset, a blur of 3 in the mark's own units, the colour at 0.55 under the stem.
      assert.equal(doc.mark.stemFilter, 'url("#glow")');
      assert.deepEqual(doc.mark.glow, {
        region: ['userSpaceOnUse', '25', '50', '50', '50'],
        primitives: [
          ['feGaussianBlur', 'in=SourceAlpha', 'stdDeviation=3'],
          ['feFlood', 'flood-color=rgb(236, 255, 154)', 'flood-opacity=0.55'],
          ['feComposite', 'in2=blur', 'operator=in'],
          ['feMerge', 'feMergeNode()', 'feMergeNode(SourceGraphic)'],
        ],
      });
      assert.equal(doc.bodyBackground, 'rgb(9, 9, 11)');
      assert.equal(doc.bodyColor, 'rgb(245, 247, 242)');
      assert.equal(doc.userSelect, 'none');
      assert.equal(doc.display, 'grid');
      assert.equal(doc.offlineDisplay, 'none');
      assert.equal(doc.waitingDisplay, 'block');
      await page.screenshot({ path: join(OUTPUT_DIR, 'start-page-waiting.png') });
    } finally {
      await context.close();
    }
  });

  // The frames that began after the first contentful paint when the probe started.
  const framesAfterPaint = ({ paints, frameTimesAtFirstCall }) =>
    frameTimesAtFirstCall.filter((time) => time > paints['first-contentful-paint']).length;

  check('the page has painted before its probe starts', async () => {
    const { context, page } = await open({ hang: true });
    try {
      await service.probesReach(1);
      await page.waitForFunction(() => 'first-contentful-paint' in window.__probe.paints);
      const probe = await page.evaluate(() => window.__probe);
      const { firstCallAt, paints } = probe;
      assert.ok(paints['first-paint'] <= firstCallAt, `first paint at ${paints['first-paint']} ms, probe at ${firstCallAt} ms`);
      assert.ok(paints['first-contentful-paint'] <= firstCallAt,
        `first contentful paint at ${paints['first-contentful-paint']} ms, probe at ${firstCallAt} ms`);
      // At the second frame that began after it: the painted frame has been shown, and no
      // frame more was waited for.
      assert.equal(framesAfterPaint(probe), 2, `frames ${probe.frameTimesAtFirstCall}, paint at ${paints['first-contentful-paint']}`);
    } finally {
      await context.close();
    }
  });

  // The browser reports the paint only six frames after it happened: the probe starts when
  // the report comes, without waiting for further frames.
  check('a late report of the paint costs no frame', async () => {
    const { context, page } = await open({
      hang: true,
      before: (p) => p.addInitScript({ content: `(() => {
        const Original = PerformanceObserver;
        const late = { deliveredAtFrame: null };
        Object.defineProperty(window, '__late', { value: late });
        window.PerformanceObserver = class extends Original {
          constructor(callback) {
            super((list) => {
              let left = 6;
              const later = () => {
                if (--left > 0) {
                  requestAnimationFrame(later);
                  return;
                }
                late.deliveredAtFrame = window.__probe.frames;
                callback(list, this);
              };
              requestAnimationFrame(later);
            });
          }
        };
      })();` }),
    });
    try {
      await service.probesReach(1);
      const probe = await page.evaluate(() => window.__probe);
      const late = await page.evaluate(() => window.__late);
      assert.ok(late.deliveredAtFrame !== null, 'the page did not observe its paint');
      assert.equal(probe.framesAtFirstCall, late.deliveredAtFrame);
      assert.ok(framesAfterPaint(probe) >= 2, `frames ${probe.frameTimesAtFirstCall}, paint at ${probe.paints['first-contentful-paint']}`);
    } finally {
      await context.close();
    }
  });

  check('where the browser reports no paints, the probe waits for two animation frames', async () => {
    const { context, page } = await open({
      hang: true,
      before: (p) => p.addInitScript({ content: `Object.defineProperty(PerformanceObserver, 'supportedEntryTypes',
        { configurable: true, get: () => Object.freeze(['mark', 'measure', 'navigation', 'resource']) });` }),
    });
    try {
      await service.probesReach(1);
      assert.equal(await page.evaluate(() => window.__probe.framesAtFirstCall), 2);
      assert.equal((await state(page)).bodyClass, 'waiting');
    } finally {
      await context.close();
    }
  });

  // A hidden page paints no frames: it probes without waiting for one.
  for (const [name, hide] of [
    ['hidden at load', (p) => p.addInitScript({ content: HIDDEN })],
    ['hidden before its first frame', null],
  ]) {
    check(`a page ${name} probes without a frame`, async () => {
      const { context, page, callsAtLoad } = await open({ clock: true, hang: true, frames: false, before: hide });
      try {
        if (!hide) {
          assert.equal(callsAtLoad, 0);
          await page.evaluate((hidden) => {
            (0, eval)(hidden);
            document.dispatchEvent(new Event('visibilitychange'));
          }, HIDDEN);
        }
        // The clock still stands: no animation frame has run.
        await service.probesReach(1);
        const now = await state(page);
        assert.equal(now.calls, 1);
        assert.equal(now.bodyClass, 'waiting');
      } finally {
        await context.close();
      }
    });
  }

  for (const [name, script] of [
    ['missing', null],
    ['not a string', 'window.__MURVANE_APP_URL__ = 42;'],
    ['empty', startupScript('')],
  ]) {
    check(`start-up global ${name}: the fallback address is probed`, async () => {
      const { context, page } = await open({ script });
      try {
        await page.waitForURL(`${SERVICE_ORIGIN}/`);
        assert.equal(service.probes.length, 1);
        assert.deepEqual(service.probes[0], {
          host: SERVICE_HOST, url: '/', mode: 'no-cors', cacheControl: 'no-cache', pragma: 'no-cache',
        });
      } finally {
        await context.close();
      }
    });
  }

  check('the start-up global is probed when it is set', async () => {
    const { context, page } = await open({ script: startupScript(`https://www.${SERVICE_HOST}/chat`) });
    try {
      await page.waitForURL(`https://www.${SERVICE_HOST}/chat`);
      assert.deepEqual(service.probes.map((p) => [p.host, p.url]), [[`www.${SERVICE_HOST}`, '/chat']]);
    } finally {
      await context.close();
    }
  });

  for (const status of [200, 302, 404, 500, 503]) {
    check(`an answer with status ${status} forwards, and Back does not return to the page`, async () => {
      const { context, page } = await open({ status });
      try {
        await page.waitForURL(`${SERVICE_ORIGIN}/`);
        await page.waitForLoadState('load');
        assert.equal(await page.title(), 'Murvane app');
        assert.equal(service.probes.length, 1);
        await page.goBack();
        assert.ok(!page.url().startsWith(`http://${LOCAL_HOST}`), `Back landed on ${page.url()}`);
        // about:blank and the web application: the start page left no entry of its own.
        assert.equal(await page.evaluate(() => history.length), 2);
      } finally {
        await context.close();
      }
    });
  }

  check('no answer within 10 s: offline, and a late answer changes nothing; screenshot of the offline screen',
    async () => {
      const { context, page } = await open({ clock: true, hang: true });
      try {
        await service.probesReach(1);
        await page.clock.runFor(9999);
        assert.deepEqual((({ bodyClass, retryDisabled }) => ({ bodyClass, retryDisabled }))(await state(page)),
          { bodyClass: 'waiting', retryDisabled: true });
        await page.clock.runFor(1);
        let now = await state(page);
        assert.equal(now.bodyClass, 'offline');
        assert.equal(now.detail, `Could not reach ${SERVICE_HOST}.`);
        assert.equal(now.retryDisabled, false);
        assert.equal(await page.locator('#retry').isEnabled(), true);
        assert.equal(await page.locator('#offline').isVisible(), true);
        assert.equal(await page.locator('#waiting').isVisible(), false);
        await page.screenshot({ path: join(OUTPUT_DIR, 'start-page-offline.png') });

        service.release();
        await page.waitForFunction(() => window.__probe.settled === 1);
        now = await state(page);
        assert.equal(now.bodyClass, 'offline');
        assert.equal(now.detail, `Could not reach ${SERVICE_HOST}.`);
        assert.equal(now.url, startPage);
        assert.equal(service.navigations.length, 0);
      } finally {
        await context.close();
      }
    });

  check('no network at load: offline at once', async () => {
    const { context, page } = await open({
      clock: true,
      before: (p) => p.route(`${SERVICE_ORIGIN}/**`, (route) => route.abort('internetdisconnected')),
    });
    try {
      await waitForClass(page, 'offline');
      const now = await state(page);
      assert.equal(now.detail, `Could not reach ${SERVICE_HOST}.`);
      assert.equal(now.retryDisabled, false);
      assert.equal(service.probes.length, 0);
    } finally {
      await context.close();
    }
  });

  check('a port other than the default is named in the detail', async () => {
    // The policy admits the service only on its default port: the probe is refused at once.
    const { context, page } = await open({ script: startupScript(`https://${SERVICE_HOST}:8443`) });
    try {
      await waitForClass(page, 'offline');
      const now = await state(page);
      assert.equal(now.detail, `Could not reach ${SERVICE_HOST}:8443.`);
      assert.deepEqual(now.violations, ['connect-src']);
      assert.equal(service.probes.length, 0);
    } finally {
      await context.close();
    }
  });

  for (const address of ['http://[', 'not a url']) {
    check(`an address that does not parse (${address}): offline with an empty detail`, async () => {
      const { context, page } = await open({ script: startupScript(address) });
      try {
        await waitForClass(page, 'offline');
        const now = await state(page);
        assert.equal(now.detail, '');
        assert.equal(now.retryDisabled, false);
        assert.equal(service.probes.length, 0);
      } finally {
        await context.close();
      }
    });
  }

  check('"Try again" cannot be pressed while waiting; when offline it probes again', async () => {
    const { context, page } = await open({ clock: true, hang: true });
    try {
      await service.probesReach(1);
      // Disabled, and not on screen: there is nothing to press.
      assert.equal(await page.locator('#retry').isDisabled(), true);
      assert.equal(await page.locator('#retry').isVisible(), false);

      await page.clock.runFor(10000);
      await waitForClass(page, 'offline');
      await page.locator('#retry').click();
      let now = await state(page);
      assert.equal(now.bodyClass, 'waiting');
      assert.equal(now.detail, '');
      assert.equal(now.retryDisabled, true);
      assert.equal(now.calls, 2);
      assert.equal(await page.locator('#retry').isDisabled(), true);
      assert.equal(await page.locator('#retry').isVisible(), false);
      await service.probesReach(2);

      service.hang = false;
      service.release();
      // The first attempt's late answer does nothing; the second attempt's answer forwards.
      await page.waitForURL(`${SERVICE_ORIGIN}/`);
      assert.equal(service.navigations.length, 1);
    } finally {
      await context.close();
    }
  });

  check('the "online" event starts an attempt only when offline', async () => {
    const { context, page } = await open({ clock: true, hang: true });
    try {
      await service.probesReach(1);
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      let now = await state(page);
      assert.equal(now.calls, 1);
      assert.equal(now.bodyClass, 'waiting');

      await page.clock.runFor(10000);
      await waitForClass(page, 'offline');
      // The machine goes off line and comes back: the browser's own "online" event.
      await context.setOffline(true);
      await context.setOffline(false);
      await waitForClass(page, 'waiting');
      now = await state(page);
      assert.equal(now.calls, 2);
      assert.equal(now.detail, '');
      assert.equal(now.retryDisabled, true);
    } finally {
      await context.close();
    }
  });

  check('with reduced motion the mark stands still at opacity 0.8 while waiting', async () => {
    const { context, page } = await open({ clock: true, hang: true, reducedMotion: 'reduce' });
    try {
      const mark = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector('.mark'));
        return { animation: style.animationName, opacity: style.opacity };
      });
      assert.deepEqual(mark, { animation: 'none', opacity: '0.8' });
      await page.clock.runFor(10000);
      await waitForClass(page, 'offline');
      const offline = await page.evaluate(() => getComputedStyle(document.querySelector('.mark')).opacity);
      assert.equal(offline, '1');
    } finally {
      await context.close();
    }
  });

  check('every load carries a new nonce, in the header and the style element, and the style applies', async () => {
    const { context, page, response } = await open({ clock: true, hang: true });
    try {
      const seen = [];
      let current = response;
      for (let load = 0; load < 3; load += 1) {
        const header = current.headers()['content-security-policy'];
        const style = header.split('; ').find((d) => d.startsWith('style-src '));
        const match = /^style-src 'unsafe-inline' 'self' 'nonce-(\d+)'$/.exec(style);
        assert.ok(match, style);
        const page_ = await page.evaluate(() => ({
          nonce: document.querySelector('style').nonce,
          background: getComputedStyle(document.body).backgroundColor,
          violations: [...window.__probe.violations],
        }));
        assert.deepEqual(page_, { nonce: match[1], background: 'rgb(9, 9, 11)', violations: [] });
        seen.push(match[1]);
        current = await page.reload({ waitUntil: 'load' });
      }
      assert.equal(new Set(seen).size, seen.length);
    } finally {
      await context.close();
    }
  });

  check('a script changed by one byte under the old hash is blocked; the page stays waiting', async () => {
    const { context, page } = await open({ path: '/tampered/index.html' });
    try {
      await page.waitForFunction(() => window.__probe.violations.length > 0);
      const now = await state(page);
      assert.ok(now.violations.every((d) => d.startsWith('script-src')), now.violations.join());
      assert.equal(now.bodyClass, 'waiting');
      assert.equal(now.calls, 0);
      assert.equal(now.retryDisabled, false);
      assert.equal(service.probes.length, 0);
      // The style still applies: only the script was refused.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(9, 9, 11)');
    } finally {
      await context.close();
    }
  });
});
