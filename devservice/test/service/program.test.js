'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const { DEVSERVICE, tempDir, writeTree, serve, request, parseListing } = require('./helpers');

const PUBLIC_KEY = path.join(DEVSERVICE, 'keys', 'service-public.pem');
const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('base64');

// Verifies with the openssl tool, independently of node's crypto.
function opensslVerifies(dir, programBytes, signatureBase64) {
  const prog = path.join(dir, 'prog.bin');
  const sig = path.join(dir, 'sig.bin');
  fs.writeFileSync(prog, programBytes);
  fs.writeFileSync(sig, Buffer.from(signatureBase64, 'base64'));
  const r = spawnSync('openssl', ['dgst', '-sha256', '-verify', PUBLIC_KEY, '-signature', sig, prog]);
  return r.status === 0 && r.stdout.toString().includes('Verified OK');
}

async function fixture(t) {
  const dir = tempDir(t);
  const www = path.join(dir, 'www');
  writeTree(www, { 'start.html': 'page' });
  const program = path.join(dir, 'build', 'parvel');
  writeTree(dir, { 'build/parvel': Buffer.concat([Buffer.from('\x7fELF'), crypto.randomBytes(70000)]) });
  const s = await serve(t, { www, program });
  return { dir, program, s };
}

test('a configured program is listed, served and signed with the service key', async (t) => {
  const { dir, program, s } = await fixture(t);
  const listing = parseListing((await request(`${s.webUrl}mobile.txt?_=1`)).body.toString());
  assert.deepEqual([...listing.keys()], ['start.html', '_win32/parvel.exe', '_win32/parvel.exe.sig']);

  const exe = await request(`${s.webUrl}_win32/parvel.exe?_=5`);
  assert.equal(exe.status, 200);
  assert.deepEqual(exe.body, fs.readFileSync(program));
  assert.equal(listing.get('_win32/parvel.exe'), sha1(exe.body));

  const sig = await request(`${s.webUrl}_win32/parvel.exe.sig?_=5`);
  assert.equal(sig.status, 200);
  assert.equal(listing.get('_win32/parvel.exe.sig'), sha1(sig.body));
  const sigText = sig.body.toString('ascii');
  assert.match(sigText, /^[A-Za-z0-9+/]+=*$/, 'plain base64, no line break');
  assert.equal(Buffer.from(sigText, 'base64').length, 128, 'RSA 1024 signature');
  assert.ok(opensslVerifies(dir, exe.body, sigText));
  assert.ok(!opensslVerifies(dir, Buffer.concat([exe.body, Buffer.from('x')]), sigText), 'bound to the bytes');
});

test('a rebuilt program gets a new digest and signature at the next check', async (t) => {
  const { dir, program, s } = await fixture(t);
  const before = parseListing((await request(`${s.webUrl}mobile.txt?_=1`)).body.toString());
  fs.writeFileSync(program, Buffer.from('a newer build, with different bytes'));
  const after = parseListing((await request(`${s.webUrl}mobile.txt?_=2`)).body.toString());
  assert.notEqual(after.get('_win32/parvel.exe'), before.get('_win32/parvel.exe'));
  assert.equal(after.get('_win32/parvel.exe'), sha1(fs.readFileSync(program)));
  const sig = (await request(`${s.webUrl}_win32/parvel.exe.sig`)).body.toString();
  assert.ok(opensslVerifies(dir, fs.readFileSync(program), sig));
});

test('a missing program is left out of the list instead of failing the host', async (t) => {
  const { program, s } = await fixture(t);
  fs.rmSync(program);
  const res = await request(`${s.webUrl}mobile.txt?_=1`);
  assert.equal(res.status, 200);
  assert.deepEqual([...parseListing(res.body.toString()).keys()], ['start.html']);
  assert.equal((await request(`${s.webUrl}_win32/parvel.exe`)).status, 404);
});
