'use strict';
// Content uploads: a device's signed save is checked, stored in the user's
// content folder at the next version and served by the content host.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { DEVSERVICE, tempDir, serve, request } = require('./helpers');
const { createUpload } = require('../../lib/api/upload');
const { ContentRepository } = require('../../lib/contentrepo');

const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };
const SERVICE_KEY = fs.readFileSync(path.join(DEVSERVICE, 'keys', 'service-private.pem'), 'utf8');

function bodyOf(publicKey) {
  return publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
}

function sign(privateKey, text) {
  return crypto.sign('sha1', Buffer.from(text, 'utf8'), privateKey).toString('base64');
}

/// A device with its key pair and a certificate the service signed.
function device({ userid = 'u1', devid = '0000ABCD.00001234', certKey = null, serviceKey = SERVICE_KEY } = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
  const cert = JSON.stringify({ userid, key: certKey ?? bodyOf(publicKey), devid });
  return { privateKey, publicBody: bodyOf(publicKey), cert: `${sign(serviceKey, cert)}~${cert}` };
}

/// The body the client posts for one file.
function saveBody(dev, inner, { signWith = dev.privateKey } = {}) {
  const text = JSON.stringify(inner);
  return JSON.stringify({ save: `${dev.cert}~${sign(signWith, text)}~${text}` });
}

async function post(s, body) {
  const res = await request(`${s.webUrl}production/auth`, { method: 'POST', body, headers: FORM });
  return { status: res.status, answer: JSON.parse(res.body.toString()) };
}

test('an upload is stored in the user\'s folder at the next version and served from there', async (t) => {
  const s = await serve(t, { content: tempDir(t) });
  const dev = device();
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 255]);
  const first = await post(s, saveBody(dev, { user: 'u1', name: 'a.png', ver: -1, data: png.toString('base64') }));
  assert.equal(first.status, 200);
  assert.equal(first.answer.savefile, 'a.png');
  assert.match(first.answer.version, /^\d+$/);
  assert.deepEqual((await request(`${s.contentUrl}u1/a.png`)).body, png, 'raw bytes, not Base64');

  const note = await post(s, saveBody(dev, { user: 'u1', name: 'note.csv', ver: -1, data: 'a;b\nü;2\n' }));
  assert.equal((await request(`${s.contentUrl}u1/note.csv`)).body.toString(), 'a;b\nü;2\n', 'other files as text');

  const again = await post(s, saveBody(dev, { user: 'u1', name: 'a.png', ver: 5, data: 'AAAA' }));
  assert.ok(Number(again.answer.version) > Number(first.answer.version), 'versions only rise');
  const list = JSON.parse((await request(`${s.contentUrl}u1/version.txt?_=1`)).body.toString());
  assert.deepEqual(list, { 'a.png': again.answer.version, 'note.csv': note.answer.version });
});

test('uploads that are not the signed-in device\'s own are refused and nothing is stored', async (t) => {
  const root = tempDir(t);
  const s = await serve(t, { content: root });
  const dev = device();
  const stranger = device();
  const inner = { user: 'u1', name: 'a.png', ver: -1, data: 'AAAA' };
  const forgedCert = (() => {
    const d = device();
    const cert = JSON.stringify({ userid: 'u1', key: d.publicBody, devid: 'x' });
    d.cert = `${sign(stranger.privateKey, cert)}~${cert}`;
    return d;
  })();
  const cases = [
    ['no certificate', JSON.stringify({ save: `${sign(dev.privateKey, JSON.stringify(inner))}~${JSON.stringify(inner)}` })],
    ['certificate not from the service', saveBody(forgedCert, inner)],
    ['signed with another key', saveBody(dev, inner, { signWith: stranger.privateKey })],
    ['another user\'s file', saveBody(dev, { ...inner, user: 'u2' })],
    ['name leaving the folder', saveBody(dev, { ...inner, name: '../escape.png' })],
    ['hidden name', saveBody(dev, { ...inner, name: '.hidden.png' })],
    ['the version list itself', saveBody(dev, { ...inner, name: 'version.txt', data: '{}' })],
    ['picture that is not Base64', saveBody(dev, { ...inner, data: '*not base64*' })],
    ['no data', saveBody(dev, { user: 'u1', name: 'a.png', ver: -1 })],
  ];
  for (const [name, body] of cases) {
    const { status, answer } = await post(s, body);
    assert.equal(status, 200, name);
    assert.equal(typeof answer.error, 'string', name);
    assert.equal(answer.savefile, undefined, name);
  }
  assert.deepEqual(fs.readdirSync(root), [], 'nothing stored');
});

test('a device the service knows is checked against its registered key, not the certificate\'s', () => {
  const writes = [];
  const content = {
    writeFile: (dir, file, bytes) => {
      writes.push([dir, file, bytes]);
      return writes.length;
    },
  };
  const registered = device();
  const other = device({ certKey: null });
  const upload = (lookupDeviceKey, dev) =>
    createUpload({ content, privateKeyPem: SERVICE_KEY, lookupDeviceKey }).upload(
      JSON.parse(saveBody(dev, { user: 'u1', name: 'a.png', ver: 1, data: 'AAAA' })),
    );
  // The certificate names its own key, but the service registered another.
  assert.equal(typeof upload(() => registered.publicBody, other).body.error, 'string');
  assert.deepEqual(upload(() => registered.publicBody, registered).body, { savefile: 'a.png', version: '1' });
  assert.deepEqual(upload(() => null, other).body, { savefile: 'a.png', version: '2' }, 'unknown: the certificate\'s key');
  assert.deepEqual(writes.map(([dir, file]) => [dir, file]), [[['u1'], 'a.png'], [['u1'], 'a.png']]);
});

test('the user\'s content folder comes from the service when it knows one', () => {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'parvel-upload-'));
  try {
    const content = new ContentRepository(root);
    const dev = device({ userid: 'u7' });
    const { upload } = createUpload({
      content, privateKeyPem: SERVICE_KEY, lookupUserFolder: (id) => (id === 'u7' ? 'u7.q7mrw2xk' : null),
    });
    const answer = upload(JSON.parse(saveBody(dev, { user: 'u7', name: 'img/p.png', ver: -1, data: 'AAAA' }))).body;
    assert.equal(answer.savefile, 'img/p.png');
    assert.deepEqual(fs.readFileSync(path.join(root, 'u7', 'q7mrw2xk', 'img', 'p.png')), Buffer.from([0, 0, 0]));
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
