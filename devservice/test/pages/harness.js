'use strict';
// Runs the reference pages in Debian's headless chromium against a fake
// script object that records every call and answers from a fixture.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const WWW = path.resolve(__dirname, '..', '..', 'www');
const CONTENT = path.resolve(__dirname, '..', '..', 'content');
const CHROMIUM = process.env.PARVEL_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function playwright() {
  try {
    return require('playwright-core');
  } catch {
    throw new Error('playwright-core is missing: run "npm ci" in devservice/ (scripts/test does it)');
  }
}

/// One browser for a test file, with a fresh profile; closed after the file.
async function launch(t) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install the Debian package chromium`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-pages-'));
  const context = await playwright().chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1280, height: 900 },
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return context;
}

// Runs in the page before its own scripts. Mirrors the client: answers are
// strings, and an empty answer reaches the page as undefined.
function installFakeScriptObject(fixture) {
  const calls = [];
  const fx = Object.assign({ cookies: {}, load: {}, saved: {}, requestAnswer: '1', saveAnswer: '1', offline: false }, fixture);
  window.__calls = calls;
  window.__fx = fx;
  const answer = (name, args) => {
    if (fx.offline) return undefined;
    const first = args.length > 0 ? String(args[0]) : '';
    switch (name) {
      case 'GetCookie':
        return fx.cookies[first];
      case 'Load':
        return Object.prototype.hasOwnProperty.call(fx.load, first) ? fx.load[first] : undefined;
      case 'Save':
        fx.saved[first] = args.length > 1 ? String(args[1]) : '';
        if (fx.saveAnswer === '1') fx.load[first] = fx.saved[first];
        return fx.saveAnswer;
      case 'Request':
        return fx.requestAnswer;
      default:
        return undefined;
    }
  };
  const object = {};
  ['SetCookie', 'GetCookie', 'Save', 'Load', 'GetNextRecord', 'Post', 'HideMerchant', 'StartApp', 'Request',
    'Response', 'Log', 'NeedFile'].forEach((name) => {
    object[name] = function (...args) {
      calls.push({ name, args: args.map(String) });
      const r = answer(name, args);
      return r === '' || r === undefined ? undefined : String(r);
    };
  });
  window.TallyraInt = object;
  window.ParvelInt = object;
}

/// Opens www/<name> with the fixture; collects script errors and every
/// request the page makes.
async function open(context, name, fixture = {}, { query = '' } = {}) {
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('request', (r) => requests.push(r.url()));
  await page.addInitScript(installFakeScriptObject, fixture);
  await page.goto(pathToFileURL(path.join(WWW, name)).href + query);
  await page.waitForLoadState('load');
  return {
    page,
    errors,
    requests,
    calls: (fn) => page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), fn || null),
    clearCalls: () => page.evaluate(() => { window.__calls.length = 0; }),
    set: (fn, arg) => page.evaluate(fn, arg),
    fire: (table) => page.evaluate((tb) => window.tly.InternalTableUpdateCallback(tb), table),
  };
}

/// One screenshot per page, for a look by eye.
async function screenshot(page, name) {
  const dir = process.env.PARVEL_SCREENSHOT_DIR || path.join(os.tmpdir(), 'parvel-page-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name), fullPage: true });
}

/// The page's text must not show data as code.
async function visibleText(page) {
  return page.evaluate(() => document.body.innerText);
}

/// A 1280 px window at 200% zoom lays pages out in 640 CSS px; they must
/// not need sideways scrolling there.
async function overflowsAtDoubleZoom(page) {
  await page.setViewportSize({ width: 640, height: 900 });
  return page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth + 1);
}

function onlyLocal(requests) {
  return requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:'));
}

function contentBase64(rel) {
  return fs.readFileSync(path.join(CONTENT, rel)).toString('base64');
}

function contentText(rel) {
  return fs.readFileSync(path.join(CONTENT, rel), 'utf8');
}

module.exports = { launch, open, screenshot, visibleText, overflowsAtDoubleZoom, onlyLocal, contentBase64, contentText, WWW };
