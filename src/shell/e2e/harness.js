'use strict';
// Fixtures for the client's end-to-end tests: a private X server, the stand-in
// service on the client's default ports, fresh XDG folders, the client itself,
// a pipe caller standing in for another local program, screenshots and a
// small WebDriver client.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SOURCE = process.env.PARVEL_SOURCE_DIR || path.resolve(__dirname, '..', '..', '..');
const CLIENT = process.env.PARVEL_CLIENT;
const { startService } = require(path.join(SOURCE, 'devservice', 'lib', 'service'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 30000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

function tempDir(t, prefix = 'parvel-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/// Fresh XDG folders: data (the common data folder), config (the user's) and a
/// private runtime folder for the pipe.
function freshFolders(t) {
  const root = tempDir(t);
  const dirs = { root, data: path.join(root, 'data'), config: path.join(root, 'config'), run: path.join(root, 'run') };
  for (const d of [dirs.data, dirs.config, dirs.run]) fs.mkdirSync(d, { mode: 0o700 });
  return dirs;
}

async function startXvfb(t) {
  let n = 120 + (process.pid % 200);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  t.after(() => proc.kill('SIGTERM'));
  await until('Xvfb', () => fs.existsSync(`/tmp/.X11-unix/X${n}`), 10000);
  return `:${n}`;
}

/// The stand-in service on the ports the client's build settings name.
/// Its state (users, devices, balances) starts from the demo data in a
/// folder of the test's own, with the fixed log-in code.
async function startStandIn(t, options = {}) {
  const state = options.state || path.join(tempDir(t, 'parvel-standin-'), 'state.json');
  const service = await startService({
    webPort: 8443, contentPort: 8080, quiet: true, warn: () => {}, state, reset: true, loginCode: '123456', ...options,
  });
  t.after(() => service.close());
  return service;
}

function clientEnv(display, dirs, extra = {}) {
  return {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.run,
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

/// Starts the client; `log` collects its standard error (the debugger output).
function startClient(t, display, dirs, args = [], program = CLIENT) {
  const proc = spawn(program, args, { env: clientEnv(display, dirs), stdio: ['ignore', 'ignore', 'pipe'] });
  const client = { proc, log: '', exit: null };
  proc.stderr.on('data', (d) => { client.log += d.toString(); });
  client.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    client.exit = { code, signal };
    resolve(client.exit);
  }));
  t.after(() => { if (!client.exit) proc.kill('SIGKILL'); });
  return client;
}

function waitForPage(client, pattern, timeoutMs = 60000) {
  return until(`a page matching ${pattern}`, () => {
    if (client.exit) throw new Error(`client ended: ${JSON.stringify(client.exit)}\n${client.log}`);
    const m = client.log.match(new RegExp(`Page loaded: (\\S*${pattern})`));
    return m && m[1];
  }, timeoutMs);
}

/// One call over the service's pipe, as another local program makes it.
function pipeCall(runDir, name, first = '', second = '') {
  const socket = path.join(runDir, 'parvel', 'PARVEL_SERVER_ACTION');
  return new Promise((resolve, reject) => {
    const conn = net.createConnection(socket);
    let buf = Buffer.alloc(0);
    const timer = setTimeout(() => { conn.destroy(); reject(new Error('pipe call timed out')); }, 5000);
    conn.on('error', (e) => { clearTimeout(timer); reject(e); });
    conn.on('connect', () => {
      const body = Buffer.from(`${name}\0${first}\0${second}\0`, 'latin1');
      const len = Buffer.alloc(4);
      len.writeInt32LE(body.length);
      conn.write(Buffer.concat([len, body]));
    });
    conn.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 4) {
        const l = buf.readInt32LE(0);
        if (buf.length < 4 + l) return;
        const text = buf.subarray(4, 4 + l - 1).toString('latin1');
        buf = buf.subarray(4 + l);
        if (text.startsWith('~')) continue;  // a push for everyone, not our answer
        clearTimeout(timer);
        conn.end();
        resolve(text);
        return;
      }
    });
  });
}

function screenshot(display, file) {
  execFileSync('import', ['-display', display, '-window', 'root', file]);
  return file;
}

/// The colour of one pixel as [r, g, b].
function pixel(file, x, y) {
  const out = execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']).toString();
  return out.trim().split(',').map(Number);
}

/// The colours of `width` pixels of one row, starting at (x, y).
function row(file, x, y, width) {
  const raw = execFileSync('convert', [file, '-crop', `${width}x1+${x}+${y}`, '+repage', 'rgb:-']);
  const out = [];
  for (let i = 0; i + 2 < raw.length; i += 3) out.push([raw[i], raw[i + 1], raw[i + 2]]);
  return out;
}

function movePointer(display, x, y) {
  execFileSync('xdotool', ['mousemove', String(x), String(y)], { env: { ...process.env, DISPLAY: display } });
}

/// A WebDriver session on the client, started by WebKitWebDriver with
/// automation allowed for this run only.
function click(display) {
  execFileSync('xdotool', ['click', '1'], { env: { ...process.env, DISPLAY: display } });
}

/// A port nobody listens on (taken from the system, then released).
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

/// `extraEnv` reaches the client too (WebKitWebDriver starts it with its own
/// environment); log() is what the driver and the client wrote to standard error.
async function startWebDriver(t, display, dirs, extraEnv = {}) {
  const port = await closedPort();
  const env = clientEnv(display, dirs, { PARVEL_ALLOW_AUTOMATION: '1', ...extraEnv });
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  driver.stderr.on('data', (d) => { log += d.toString(); });
  t.after(() => driver.kill('SIGTERM'));
  const base = `http://127.0.0.1:${port}`;
  const send = async (method, url, body) => {
    const res = await fetch(base + url, {
      method, headers: { 'content-type': 'application/json' }, body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  await until('WebKitWebDriver', async () => {
    try { await fetch(`${base}/status`); return true; } catch { return false; }
  }, 10000);
  const session = await send('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: CLIENT, args: [] } } },
  });
  const id = session.sessionId;
  t.after(() => send('DELETE', `/session/${id}`).catch(() => {}));
  return {
    url: () => send('GET', `/session/${id}/url`),
    go: (url) => send('POST', `/session/${id}/url`, { url }),
    run: (script, args = []) => send('POST', `/session/${id}/execute/sync`, { script, args }),
    source: () => send('GET', `/session/${id}/source`),
    /// A real click (a user gesture for the page) on the first element matching `css`.
    click: async (css) => {
      const el = await send('POST', `/session/${id}/element`, { using: 'css selector', value: css });
      const eid = Object.values(el)[0];
      return send('POST', `/session/${id}/element/${eid}/click`, {});
    },
    log: () => log,
  };
}

module.exports = {
  SOURCE, CLIENT, sleep, until, tempDir, freshFolders, startXvfb, startStandIn, startClient,
  waitForPage, pipeCall, closedPort, screenshot, pixel, row, movePointer, click, startWebDriver,
};
