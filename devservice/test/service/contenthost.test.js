'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { DEVSERVICE, tempDir, writeTree, serve, request } = require('./helpers');
const { contentPath } = require('../../lib/names');
const { ContentRepository, versionOfMtime, VERSION_EPOCH_S } = require('../../lib/contentrepo');

test('folder names map to content addresses like the client builds them', () => {
  const cases = [
    ['shop-12.menu', 'version.txt', '/shop/12/menu/version.txt'],
    ['shop', 'version.txt', '/shop/version.txt'],
    ['a-b.c-d', 'x.dat', '/a/b/c-d/x.dat'], // the tail is not converted
    ['x.y.z', 'f.png', '/x/y.z/f.png'], // only the first '.' cuts
    ['u1.q7mrw2xk9vdt4hpa', 'mess20261215.txt', '/u1/q7mrw2xk9vdt4hpa/mess20261215.txt'],
  ];
  for (const [folder, file, expected] of cases) assert.equal(contentPath(folder, file), expected, folder);
});

test('the demo shop folder is served: its version list and every file in it', async (t) => {
  const s = await serve(t);
  const res = await request(`${s.contentUrl.slice(0, -1)}${contentPath('shop-12.menu', 'version.txt')}?_=43200123`);
  assert.equal(res.status, 200);
  const versions = JSON.parse(res.body.toString());
  const dir = path.join(DEVSERVICE, 'content', 'shop', '12', 'menu');
  const onDisk = fs.readdirSync(dir).filter((n) => !n.startsWith('.')).sort();
  assert.deepEqual(Object.keys(versions).sort(), onDisk);
  for (const name of ['menu.dat', 'shop.dat', 'logo.png', 'brand.ttf']) assert.ok(name in versions, name);
  for (const [name, version] of Object.entries(versions)) {
    // The client reads each value as a string holding a decimal number.
    assert.equal(typeof version, 'string', name);
    assert.match(version, /^[1-9]\d*$/, name);
    assert.ok(Number(version) < 2 ** 31, name);
    const file = await request(`${s.contentUrl}shop/12/menu/${name}?_=1`);
    assert.equal(file.status, 200, name);
    assert.deepEqual(file.body, fs.readFileSync(path.join(dir, name)), name);
  }
  JSON.parse(fs.readFileSync(path.join(dir, 'menu.dat'), 'utf8'));
});

test('unknown folders and files answer 404; paths never leave the content root', async (t) => {
  const root = tempDir(t);
  writeTree(root, { 'shop/a.dat': '{}', 'shop/.hidden': 'x', 'empty/.keep': '' });
  const s = await serve(t, { content: root });
  const base = s.contentUrl;
  assert.equal((await request(`${base}shop/a.dat`)).status, 200);
  const cases = [
    '/nope/version.txt',
    '/shop/missing.dat',
    '/shop/.hidden',
    '/shop',
    '/shop/',
    '/',
    '/../tls/key.pem',
    '/shop/..%2f..%2ftls%2fkey.pem',
    '/%2e%2e/%2e%2e/tls/key.pem',
  ];
  for (const rawPath of cases) {
    const res = await request(base, { rawPath });
    assert.equal(res.status, 404, rawPath);
  }
  // A folder that exists but holds no files has an empty list.
  assert.equal((await request(`${base}empty/version.txt`)).body.toString(), '{}');
  assert.equal((await request(`${base}shop/a.dat`, { method: 'POST', body: 'x' })).status, 405);
});

test('a folder may carry its own version.txt, which is served as it is', async (t) => {
  const root = tempDir(t);
  writeTree(root, { 'odd/version.txt': '{"a.dat":3}', 'odd/a.dat': '{}' });
  const s = await serve(t, { content: root });
  assert.equal((await request(`${s.contentUrl}odd/version.txt`)).body.toString(), '{"a.dat":3}');
});

test('a file version rises when the file is edited, and writes never reuse a version', (t) => {
  const root = tempDir(t);
  writeTree(root, { 'f/a.dat': '{"v":1}' });
  const repo = new ContentRepository(root);
  const file = path.join(root, 'f', 'a.dat');
  const at = (seconds) => fs.utimesSync(file, seconds, seconds);
  const listed = () => Number(JSON.parse(repo.versionList(['f']))['a.dat']);

  at(VERSION_EPOCH_S + 5000);
  assert.equal(listed(), 5000);
  at(VERSION_EPOCH_S + 7000);
  assert.equal(listed(), 7000);
  assert.equal(versionOfMtime(0), 1, 'old files still get a positive version');

  const v1 = repo.writeFile(['f'], 'a.dat', Buffer.from('{"v":2}'));
  const v2 = repo.writeFile(['f'], 'a.dat', Buffer.from('{"v":3}'));
  const v3 = repo.writeFile(['f'], 'a.dat', Buffer.from('{"v":4}'));
  assert.ok(v1 > 7000 && v2 > v1 && v3 > v2, `${v1} ${v2} ${v3}`);
  assert.equal(listed(), v3);
  assert.equal(fs.readFileSync(file, 'utf8'), '{"v":4}');
  assert.deepEqual(fs.readdirSync(path.join(root, 'f')), ['a.dat'], 'no temporary file left');
  assert.throws(() => repo.writeFile(['..'], 'a.dat', Buffer.from('x')));
  assert.throws(() => repo.writeFile(['f'], '../a.dat', Buffer.from('x')));
});
