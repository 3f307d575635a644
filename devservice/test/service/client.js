'use strict';
// An independent client of the service API for the tests, written with
// Node's crypto only (it shares no code with the service): a device with its
// own RSA key pair that seals its log-in for the service, signs its requests
// with the certificate the service issued, opens what is sealed for it, and
// checks every certificate against the service's public key.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { DEVSERVICE, request } = require('./helpers');

const SERVICE_PUBLIC = crypto.createPublicKey(fs.readFileSync(path.join(DEVSERVICE, 'keys', 'service-public.pem')));
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

function hex8() {
  return crypto.randomBytes(4).toString('hex').toUpperCase();
}

function split(text, max) {
  const parts = text.split('~');
  return parts.length <= max ? parts : [...parts.slice(0, max - 1), parts.slice(max - 1).join('~')];
}

/// The JSON of a certificate text when the service signed it, else null.
function verifyCert(text) {
  if (typeof text !== 'string') return null;
  const [sig, json] = split(text, 3);
  if (json === undefined) return null;
  const ok = crypto.verify('sha1', Buffer.from(json), SERVICE_PUBLIC, Buffer.from(sig, 'base64'));
  return ok ? JSON.parse(json) : null;
}

function sealFor(publicKey, text) {
  const key = crypto.randomBytes(32);
  const wrapped = crypto.publicEncrypt({ key: publicKey, padding: crypto.constants.RSA_PKCS1_PADDING }, key);
  const c = crypto.createCipheriv('aes-256-ecb', key, null);
  return `${wrapped.toString('base64')}:${Buffer.concat([c.update(text, 'utf8'), c.final()]).toString('base64')}`;
}

class Device {
  constructor(apiUrl) {
    this.apiUrl = apiUrl;
    const pair = crypto.generateKeyPairSync('rsa', { modulusLength: 1024, publicExponent: 65537 });
    this.privateKey = pair.privateKey;
    this.keyBody = pair.publicKey.export({ type: 'spki', format: 'pem' })
      .replace(/-----[^-]+-----/g, '').replace(/\s/g, '');
    this.devid = `${hex8()}.${hex8()}`;
    this.number = 0;
    this.cert = ''; // parts 0 and 1 of the newest certificate naming a user
    this.status = null;
  }

  nextId() {
    this.number += 1;
    const t = new Date().toISOString().replace(/[-:]/g, '').replace('T', '.').slice(0, 15);
    return `${this.devid}-${t}.${String(this.number).padStart(8, '0')}`;
  }

  /// Opens a text sealed for this device (PKCS#1 v1.5 removed by hand, as
  /// Node 20 refuses it for private decryption).
  open(sealed) {
    const [a, b] = sealed.split(':');
    const block = crypto.privateDecrypt({ key: this.privateKey, padding: crypto.constants.RSA_NO_PADDING }, Buffer.from(a, 'base64'));
    assertPadding(block);
    const key = block.subarray(block.indexOf(0, 2) + 1).subarray(0, 32);
    const d = crypto.createDecipheriv('aes-256-ecb', key, null);
    return Buffer.concat([d.update(Buffer.from(b, 'base64')), d.final()]).toString('utf8');
  }

  loginMess(inner, id = this.nextId()) {
    const outer = { id, devid: this.devid, to: '-', todev: '-', secure: sealFor(SERVICE_PUBLIC, JSON.stringify(inner)) };
    return `~~~${JSON.stringify(outer)}`;
  }

  step1(login) {
    return this.loginMess({ login, devid: this.devid });
  }

  step2(login, smscode) {
    return this.loginMess({
      login, smscode, devid: this.devid, key: this.keyBody, fbtoken: 'tok-1', devos: '_win32', devtype: 'Linux', devname: 'test',
    });
  }

  sign(payloadText) {
    return crypto.sign('sha1', Buffer.from(payloadText), this.privateKey).toString('base64');
  }

  /// A peer-signed message text with this device's certificate.
  signed(members, id = this.nextId()) {
    const payload = JSON.stringify({ id, devid: this.devid, userid: this.userid, to: '-', todev: '-', ...members });
    return `${this.cert}~${this.sign(payload)}~${payload}`;
  }

  /// The acknowledgement the addressee's client makes for a message text.
  ack(mess) {
    const m = JSON.parse(split(mess, 4)[3]);
    return this.signed({ id: m.id, devid: this.devid, userid: m.to, time: '20260101.000000', reply: 'ok' }, m.id);
  }

  /// Posts one body; answers { status, items } with the answer read the
  /// client's way ("[" + body + "]"). Adopts the newest certificate naming a
  /// user as this device's certificate and status.
  async post(body) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const res = await request(this.apiUrl, { method: 'POST', body: text, headers: FORM });
    const raw = res.body.toString('utf8');
    if (res.status !== 200) return { status: res.status, items: [], raw };
    const items = JSON.parse(`[${raw}]`);
    for (const item of items) {
      for (const name of ['srccert', 'dstcert', 'srccert2']) {
        const json = item[name] ? verifyCert(item[name]) : null;
        if (json && json.userid && json.devid === this.devid && (!this.status || json.time > this.status.time)) {
          this.status = json;
          this.cert = split(item[name], 3).slice(0, 2).join('~');
          this.userid = json.userid;
        }
      }
    }
    return { status: res.status, items, raw };
  }

  send(mess, dstack) {
    return this.post(dstack ? { mess, dstack } : [{ mess }]);
  }

  /// Both log-in steps with the code; answers the step-2 srccert's JSON.
  async signIn(login, code) {
    await this.send(this.step1(login));
    const r = await this.send(this.step2(login, code));
    return verifyCert(r.items[0].srccert);
  }
}

function assertPadding(block) {
  if (block[0] !== 0 || block[1] !== 2 || block.indexOf(0, 2) < 10) throw new Error('bad PKCS#1 padding');
}

module.exports = { Device, verifyCert, sealFor, split, SERVICE_PUBLIC };
