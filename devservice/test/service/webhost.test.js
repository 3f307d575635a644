'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { DEVSERVICE, tempDir, writeTree, serve, request, parseListing } = require('./helpers');

const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('base64');

test('mobile.txt lists every page with its base64 SHA-1, after a header line', async (t) => {
  const www = tempDir(t);
  const files = {
    'start.html': '<h1>start</h1>',
    'index.html': 'ü and more',
    'js/app.js': 'x=1',
    'img/icons/a.png': Buffer.from([0, 1, 2, 255]),
  };
  writeTree(www, files);
  const s = await serve(t, { www });
  const res = await request(`${s.webUrl}mobile.txt?_=1734000000`);
  assert.equal(res.status, 200);
  const text = res.body.toString('utf8');
  assert.ok(text.endsWith('\n'));
  assert.ok(!text.split('\n')[0].includes(','), 'the header line must not look like an entry');
  const listing = parseListing(text);
  assert.deepEqual([...listing.keys()].sort(), Object.keys(files).sort());
  for (const [name, body] of Object.entries(files)) {
    assert.equal(listing.get(name), sha1(Buffer.from(body)), name);
  }
  // The same digest as the openssl tool gives, "=" fill included.
  const viaOpenssl = execFileSync('sh', ['-c', `openssl dgst -sha1 -binary "${path.join(www, 'index.html')}" | base64`])
    .toString()
    .trim();
  assert.equal(listing.get('index.html'), viaOpenssl);
});

test('names the client cannot take are left out of the list', async (t) => {
  const www = tempDir(t);
  writeTree(www, {
    'ok.html': 'ok',
    '.hidden.html': 'no',
    '.git/config': 'no',
    '_win32/parvel.exe': 'program files come only from --program',
    '_private.txt': 'no',
    'a/b/c/deep.html': 'three folder levels',
    'with space.html': 'no',
    'comma,name.html': 'no',
  });
  const warnings = [];
  const s = await serve(t, { www, warn: (w) => warnings.push(w) });
  const listing = parseListing((await request(`${s.webUrl}mobile.txt?_=1`)).body.toString());
  assert.deepEqual([...listing.keys()], ['ok.html']);
  assert.ok(warnings.some((w) => w.includes('a/b/c')), 'deep folders are reported');
  assert.ok(warnings.some((w) => w.includes('comma,name.html')), 'unusable names are reported');
});

test('the list follows the files without a restart', async (t) => {
  const www = tempDir(t);
  writeTree(www, { 'start.html': 'one' });
  const s = await serve(t, { www });
  const list = async () => parseListing((await request(`${s.webUrl}mobile.txt?_=2`)).body.toString());

  assert.equal((await list()).get('start.html'), sha1('one'));
  fs.writeFileSync(path.join(www, 'start.html'), 'two, longer');
  writeTree(www, { 'new/page.html': 'new' });
  let now = await list();
  assert.equal(now.get('start.html'), sha1('two, longer'));
  assert.equal(now.get('new/page.html'), sha1('new'));
  fs.rmSync(path.join(www, 'new'), { recursive: true });
  now = await list();
  assert.equal(now.has('new/page.html'), false);
});

test('listed files are served at their names; the cache-defeating query is ignored', async (t) => {
  const www = tempDir(t);
  writeTree(www, { 'js/app.js': 'let a = 1;', 'start.html': '<p>x</p>' });
  const s = await serve(t, { www });
  const res = await request(`${s.webUrl}js/app.js?_=1734000123`);
  assert.equal(res.status, 200);
  assert.equal(res.body.toString(), 'let a = 1;');
  assert.match(res.headers['content-type'], /javascript/);
  assert.equal((await request(`${s.webUrl}start.html`)).body.toString(), '<p>x</p>');
});

test('anything not listed answers 404, and nothing outside www is reachable', async (t) => {
  const www = tempDir(t);
  writeTree(www, { 'start.html': 'x', '.secret': 'hidden', 'a/b/c/deep.html': 'deep' });
  const s = await serve(t, { www });
  const cases = [
    '/missing.html',
    '/.secret',
    '/a/b/c/deep.html',
    '/../keys/service-private.pem',
    '/%2e%2e/keys/service-private.pem',
    '/js/..%2f..%2fkeys/service-private.pem',
    '/_win32/parvel.exe?_=1',
    '/',
    '/a',
  ];
  for (const rawPath of cases) {
    const res = await request(s.webUrl, { rawPath });
    assert.equal(res.status, 404, rawPath);
    assert.ok(!res.body.toString().includes('PRIVATE KEY'), rawPath);
  }
  assert.equal((await request(`${s.webUrl}start.html`, { method: 'PUT', body: 'x' })).status, 405);
});

test('the committed reference pages are listed with correct digests', async (t) => {
  const s = await serve(t);
  const listing = parseListing((await request(`${s.webUrl}mobile.txt?_=1`)).body.toString());
  for (const page of ['start.html', 'index.html', 'active.html']) assert.ok(listing.has(page), page);
  for (const [name, digest] of listing) {
    const served = await request(`${s.webUrl}${name}?_=9`);
    assert.equal(served.status, 200, name);
    assert.equal(sha1(served.body), digest, name);
    assert.deepEqual(served.body, fs.readFileSync(path.join(DEVSERVICE, 'www', name)), name);
  }
});
