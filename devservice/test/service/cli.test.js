'use strict';
// The command as users start it: ports, TLS, the request log and --quiet.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { DEVSERVICE, request, tempDir } = require('./helpers');

const SERVER = path.join(DEVSERVICE, 'server.js');

// Starts server.js and waits for both address lines.
function start(t, args) {
  const state = path.join(tempDir(t), 'state.json'); // never the tree's own state
  const child = spawn(process.execPath, [SERVER, '--web-port', '0', '--content-port', '0', '--state', state, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => child.kill('SIGTERM'));
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const web = out.match(/^web host: (\S+)$/m);
      const content = out.match(/^content host: (\S+)$/m);
      if (web && content) resolve({ web: web[1], content: content[1] });
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${err}`)));
  });
  return { child, ready, output: () => out };
}

const settle = () => new Promise((r) => setTimeout(r, 150));

test('the server prints its addresses and logs one line per request', async (t) => {
  const s = start(t, []);
  const { web, content } = await s.ready;
  assert.match(web, /^https:\/\/127\.0\.0\.1:\d+\/$/);
  assert.match(content, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal((await request(`${web}mobile.txt?_=7`)).status, 200);
  assert.equal((await request(`${content}shop/12/menu/version.txt?_=8`)).status, 200);
  assert.equal((await request(`${content}nope/version.txt`)).status, 404);
  const logLines = () => s.output().split('\n').filter((l) => / (web|content) /.test(l));
  for (let waited = 0; logLines().length < 3 && waited < 5000; waited += 50) await new Promise((r) => setTimeout(r, 50));
  const lines = logLines();
  assert.equal(lines.length, 3, s.output());
  assert.match(lines[0], / web GET \/mobile\.txt\?_=7 200 \d+ /);
  assert.match(lines[2], / content GET \/nope\/version\.txt 404 /);
});

test('--quiet keeps the addresses but drops the request lines', async (t) => {
  const s = start(t, ['--quiet']);
  const { web } = await s.ready;
  await request(`${web}mobile.txt?_=1`);
  await settle();
  assert.deepEqual(s.output().trim().split('\n').length, 2, s.output());
});

test('the web host is only trusted through the development certificate', async (t) => {
  const s = start(t, ['--quiet']);
  const { web } = await s.ready;
  await assert.rejects(request(`${web}mobile.txt?_=1`, { ca: 'system' }), /self.signed|unable to verify|certificate/i);
  const viaLocalhost = web.replace('127.0.0.1', 'localhost');
  assert.equal((await request(`${viaLocalhost}mobile.txt?_=1`)).status, 200);
});

test('bad flags and a busy port end the server with a clear message', async (t) => {
  const run = (args) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.on('exit', (code) => resolve({ code, err }));
    });
  let r = await run(['--web-port', 'abc']);
  assert.equal(r.code, 2);
  assert.match(r.err, /not a port/);
  r = await run(['--login-code', '12345']);
  assert.equal(r.code, 2);
  assert.match(r.err, /not six digits/);
  r = await run(['--frobnicate']);
  assert.equal(r.code, 2);
  assert.match(r.err, /unknown option/);

  const first = start(t, ['--quiet']);
  const { web } = await first.ready;
  const port = new URL(web).port;
  r = await run(['--web-port', port, '--content-port', '0', '--state', path.join(tempDir(t), 's.json')]);
  assert.equal(r.code, 1);
  assert.match(r.err, /cannot start.*EADDRINUSE/);
});
