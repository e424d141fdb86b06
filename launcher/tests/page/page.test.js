// The launcher's status page in Debian's Chromium, served from launcher/src by a
// loopback server, with a fake of the shell's global script interface whose
// event.listen keeps the page's handler so that the tests can fire events.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { chromium } from 'playwright-core';

const PAGE_DIR = new URL('../../src/', import.meta.url).pathname;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

let server;
let origin;
let context;
let profile;

before(async () => {
  server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(PAGE_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(PAGE_DIR.replace(/\/$/, '') + sep)) return res.writeHead(404).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'text/html' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  profile = await mkdtemp(join(tmpdir(), 'launcher-page-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 800, height: 600 },
  });
  // Nothing but the loopback server is reachable.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    return url.protocol === 'http:' && url.hostname === '127.0.0.1' ? route.continue() : route.abort('addressunreachable');
  });
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// Runs in the page before its script: the event module's listen, and nothing else.
function installShell(withShell) {
  const fake = { listens: [], fire: null };
  window.__fake = fake;
  if (!withShell) return;
  window.__SHELL__ = {
    event: {
      listen(event, handler) {
        fake.listens.push(event);
        let id = 0;
        if (event === 'update-status') fake.fire = (payload) => handler({ event, id: ++id, payload });
        return Promise.resolve(() => Promise.resolve());
      },
    },
  };
}

async function openPage({ withShell = true } = {}) {
  const page = await context.newPage();
  const consoleLines = [];
  const errors = [];
  page.on('console', (m) => consoleLines.push(m));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installShell, withShell);
  await page.goto(origin + '/index.html');
  await page.waitForFunction(() => document.readyState === 'complete');
  return { page, consoleLines, errors };
}

// Fires an "update-status" event the way the shell delivers it: payload parsed from JSON.
const fire = (page, payload) => page.evaluate((p) => window.__fake.fire(p), payload);

function shown(page) {
  return page.evaluate(() => {
    const bar = document.getElementById('progress-bar');
    return {
      status: document.getElementById('status-text').textContent,
      width: bar.style.width,
      color: bar.style.backgroundColor,
      version: document.getElementById('version-text').textContent,
    };
  });
}

const INITIAL = { status: 'Waiting for updates...', width: '', color: '', version: '' };
const nulls = { message: null, progress: null, version: null };

describe('document', () => {
  test('structure, initial state and one listener', async () => {
    const { page, errors } = await openPage();
    try {
      const doc = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const el = (e) => e && { tag: e.tagName, id: e.id, cls: e.className, parent: e.parentElement.id || e.parentElement.className || e.parentElement.tagName, text: e.textContent.trim(), children: e.children.length };
        const logo = q('img');
        return {
          doctype: document.doctype?.name,
          lang: document.documentElement.lang,
          charset: document.characterSet,
          title: document.title,
          viewport: q('meta[name=viewport]')?.content,
          styles: q('link[rel=stylesheet]')?.getAttribute('href'),
          script: [...document.scripts].map((s) => ({ src: s.getAttribute('src'), type: s.type, defer: s.defer })),
          body: [...document.body.querySelectorAll('*')].map(el),
          logo: { src: logo.getAttribute('src'), alt: logo.alt, w: logo.naturalWidth, h: logo.naturalHeight },
          listens: window.__fake.listens,
        };
      });
      assert.equal(doc.doctype, 'html');
      assert.equal(doc.lang, 'en');
      assert.equal(doc.charset, 'UTF-8');
      assert.equal(doc.title, 'Quvex Platform Updater');
      assert.equal(doc.viewport, 'width=device-width, initial-scale=1.0');
      assert.equal(doc.styles, 'styles.css');
      assert.deepEqual(doc.script, [{ src: '/main.js', type: 'module', defer: true }]);
      assert.deepEqual(doc.body.map((e) => [e.tag, e.id, e.cls, e.parent, e.children]), [
        ['DIV', '', 'container', 'BODY', 3],
        ['IMG', '', 'logo', 'container', 0],
        ['H1', '', '', 'container', 0],
        ['DIV', 'status-container', '', 'container', 3],
        ['P', 'status-text', '', 'status-container', 0],
        ['DIV', '', 'progress-bar-container', 'status-container', 1],
        ['DIV', 'progress-bar', 'progress-bar', 'progress-bar-container', 0],
        ['P', 'version-text', '', 'status-container', 0],
      ]);
      assert.equal(doc.body[2].text, 'Quvex Platform Updater');
      assert.deepEqual(doc.logo, { src: '/assets/quvex.png', alt: 'Quvex Logo', w: 128, h: 128 });
      assert.deepEqual(doc.listens, ['update-status']);
      assert.deepEqual(await shown(page), INITIAL);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  test('without the shell interface the page stays as it starts', async () => {
    const { page, errors } = await openPage({ withShell: false });
    try {
      assert.deepEqual(await shown(page), INITIAL);
      assert.equal(errors.length, 1);
    } finally {
      await page.close();
    }
  });
});

describe('statuses', () => {
  // Each row on a fresh page: [payload, what the page shows afterwards].
  const rows = [
    [{ status: 'checking', ...nulls }, { status: 'Checking for updates...', width: '0%', color: '', version: '' }],
    [{ ...nulls, status: 'available', version: '1.4.0' },
      { status: 'Update found! Downloading...', width: '0%', color: '', version: 'New version: 1.4.0' }],
    [{ ...nulls, status: 'downloading', progress: 37 },
      { status: 'Downloading update... 37%', width: '37%', color: '', version: '' }],
    [{ status: 'installing', ...nulls }, { status: 'Installing update...', width: '100%', color: '', version: '' }],
    [{ status: 'uptodate', ...nulls }, { status: 'You are up to date!', width: '100%', color: '', version: '' }],
    [{ ...nulls, status: 'uptodate', message: 'Remote is empty' },
      { status: 'You are up to date!', width: '100%', color: '', version: '' }],
    [{ ...nulls, status: 'error', message: 'Failed to download updates: "x"\\y\nz' },
      { status: 'Error: Failed to download updates: "x"\\y\nz', width: '0%', color: 'rgb(239, 68, 68)', version: '' }],
    [{ ...nulls, status: 'error', message: '<b id="injected">bold</b><img src=x onerror="window.hit=1">' },
      { status: 'Error: <b id="injected">bold</b><img src=x onerror="window.hit=1">', width: '0%', color: 'rgb(239, 68, 68)', version: '' }],
    [{ ...nulls, status: 'Checking' }, INITIAL],
    [{ ...nulls, status: 'paused', progress: 50, message: 'm', version: '9' }, INITIAL],
  ];
  for (const [payload, expected] of rows) {
    test(`${payload.status} ${payload.message ?? payload.progress ?? payload.version ?? ''}`, async () => {
      const { page, consoleLines } = await openPage();
      try {
        await fire(page, payload);
        assert.deepEqual(await shown(page), expected);
        // Markup stays text: no element came from it.
        assert.equal(await page.evaluate(() => document.querySelectorAll('#status-text *').length + (window.hit ?? 0)), 0);
        // The console line, unknown statuses included.
        const lines = consoleLines.filter((m) => m.args().length > 0);
        assert.equal(lines.length, 1);
        assert.equal(await lines[0].args()[0].jsonValue(), 'Update status:');
        assert.deepEqual(await lines[0].args()[1].jsonValue(), payload);
      } finally {
        await page.close();
      }
    });
  }
});

describe('sequences', () => {
  // Each: events in order, then what the page shows.
  const sequences = [
    ['a later check keeps the red bar', [
      { ...nulls, status: 'error', message: 'Error checking for updates: offline' },
      { status: 'checking', ...nulls }, { status: 'uptodate', ...nulls }],
    { status: 'You are up to date!', width: '100%', color: 'rgb(239, 68, 68)', version: '' }],
    ['an error keeps the version line', [
      { ...nulls, status: 'available', version: '2.0.1' }, { ...nulls, status: 'downloading', progress: 12 },
      { ...nulls, status: 'error', message: 'Failed to download updates: gone' }],
    { status: 'Error: Failed to download updates: gone', width: '0%', color: 'rgb(239, 68, 68)', version: 'New version: 2.0.1' }],
    ['a negative progress keeps the width', [
      { ...nulls, status: 'downloading', progress: 40 }, { ...nulls, status: 'downloading', progress: -5 }],
    { status: 'Downloading update... -5%', width: '40%', color: '', version: '' }],
    ['an unknown status changes nothing', [
      { ...nulls, status: 'available', version: '3' }, { ...nulls, status: 'downloading', progress: 64 },
      { ...nulls, status: 'unknown', progress: 5, version: '4', message: 'x' }],
    { status: 'Downloading update... 64%', width: '64%', color: '', version: 'New version: 3' }],
    ['a later release replaces the version', [
      { ...nulls, status: 'available', version: '3' }, { ...nulls, status: 'available', version: '3.1' }],
    { status: 'Update found! Downloading...', width: '0%', color: '', version: 'New version: 3.1' }],
  ];
  for (const [name, events, expected] of sequences) {
    test(name, async () => {
      const { page } = await openPage();
      try {
        for (const e of events) await fire(page, e);
        assert.deepEqual(await shown(page), expected);
      } finally {
        await page.close();
      }
    });
  }

  // The fill's drawn width against the track, once the transition has ended.
  async function fill(page) {
    await page.waitForTimeout(500);
    return page.evaluate(() => {
      const track = document.querySelector('.progress-bar-container').getBoundingClientRect();
      const bar = document.getElementById('progress-bar').getBoundingClientRect();
      return { track: track.width, bar: bar.width };
    });
  }

  test('the bar slides to 37 % of the track', async () => {
    const { page } = await openPage();
    try {
      await fire(page, { ...nulls, status: 'downloading', progress: 37 });
      // Mid-way through the 0.3 s slide it is not there yet.
      const early = await page.evaluate(() => document.getElementById('progress-bar').getBoundingClientRect().width);
      const { track, bar } = await fill(page);
      assert.ok(early < bar, `early ${early}, final ${bar}`);
      assert.ok(Math.abs(bar - 0.37 * track) < 0.5, `${bar} of ${track}`);
    } finally {
      await page.close();
    }
  });

  test('progress above 100 is cut off by the track', async () => {
    const { page } = await openPage();
    try {
      await fire(page, { ...nulls, status: 'downloading', progress: 150 });
      assert.equal((await shown(page)).status, 'Downloading update... 150%');
      const { track, bar } = await fill(page);
      assert.ok(Math.abs(bar - 1.5 * track) < 0.5);
      // Drawn: blue up to the track's right end, and nothing beyond it.
      const box = await page.locator('.progress-bar-container').boundingBox();
      const png = await page.screenshot({ clip: { x: box.x + box.width - 3, y: box.y + 4, width: 8, height: 2 } });
      const shot = await context.newPage();
      try {
        const pixels = await shot.evaluate(async (data) => {
          const img = new Image();
          img.src = 'data:image/png;base64,' + data;
          await img.decode();
          const c = new OffscreenCanvas(img.width, img.height);
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          return [...g.getImageData(0, 0, img.width, 1).data];
        }, png.toString('base64'));
        const px = (i) => pixels.slice(i * 4, i * 4 + 3);
        assert.deepEqual(px(1), [59, 130, 246]);
        assert.deepEqual(px(6), [246, 246, 246]);
      } finally {
        await shot.close();
      }
    } finally {
      await page.close();
    }
  });
});

describe('style sheet', () => {
  // Computed values for an 800 px wide view; lengths in em resolve against 16 px.
  const rules = [
    [':root', {
      'font-family': 'Inter, Avenir, Helvetica, Arial, sans-serif', 'font-size': '16px', 'line-height': '24px',
      'font-weight': '400', color: 'rgb(15, 15, 15)', 'background-color': 'rgb(246, 246, 246)',
      'font-synthesis': 'none', 'text-rendering': 'optimizelegibility', '-webkit-font-smoothing': 'antialiased',
      '-webkit-text-size-adjust': '100%',
    }],
    ['.container', {
      margin: '0px', 'padding-top': '32px', display: 'flex', 'flex-direction': 'column',
      'justify-content': 'center', 'align-items': 'center', 'text-align': 'center',
    }],
    ['.logo', { height: '96px', padding: '24px', 'will-change': 'filter', transition: 'filter 0.3s', filter: 'none' }],
    ['h1', { 'font-size': '24px', 'margin-bottom': '12px' }],
    // 80 % of the 784 px container would be wider than the cap.
    ['#status-container', { width: '400px', 'max-width': '400px' }],
    ['.progress-bar-container', {
      width: '400px', height: '10px', 'background-color': 'rgb(224, 224, 224)', 'border-radius': '5px',
      margin: '10px 0px', overflow: 'hidden',
    }],
    ['.progress-bar', { width: '0px', height: '10px', 'background-color': 'rgb(59, 130, 246)', transition: 'width 0.3s' }],
    ['#status-text', { 'font-weight': '700', 'margin-bottom': '5px' }],
    ['#version-text', { 'font-size': '12.8px', color: 'rgb(102, 102, 102)' }],
  ];

  test('computed styles of every rule', async () => {
    const { page } = await openPage();
    try {
      for (const [selector, declarations] of rules) {
        const got = await page.evaluate(([s, names]) => {
          const style = getComputedStyle(s === ':root' ? document.documentElement : document.querySelector(s));
          return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)]));
        }, [selector, Object.keys(declarations)]);
        assert.deepEqual(got, declarations, selector);
      }
      const width = await page.evaluate(() => getComputedStyle(document.getElementById('status-container')).width);
      await page.setViewportSize({ width: 400, height: 600 });
      // Below the cap the container is 80 % of the 384 px content box.
      const narrow = await page.evaluate(() => getComputedStyle(document.getElementById('status-container')).width);
      assert.ok(Math.abs(parseFloat(narrow) - 307.2) < 0.05, narrow);
      assert.equal(width, '400px');
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.progress-bar')).transitionTimingFunction), 'ease');
    } finally {
      await page.close();
    }
  });

  test('the logo glows under the pointer', async () => {
    const { page } = await openPage();
    try {
      await page.hover('.logo');
      await page.waitForTimeout(400); // past the 300 ms transition
      const filter = await page.evaluate(() => getComputedStyle(document.querySelector('.logo')).filter);
      assert.equal(filter, 'drop-shadow(rgba(100, 108, 255, 0.667) 0px 0px 32px)');
    } finally {
      await page.close();
    }
  });
});
