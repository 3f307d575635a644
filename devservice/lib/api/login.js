'use strict';
// Device log-in: "~~~" + {"id","devid","to":"-","todev":"-","secure"} where
// "secure" is sealed for the service and holds the page's object:
//   step 1 {"login","devid"}: issue a code (the SMS is a line on the service's
//          log; --login-code fixes it), answer {"id","time","devid"};
//   step 2 {"login","smscode","devid","key",...}: check the code, register the
//          device and its key, answer the full certificate with the account
//          description sealed for the device as a third part.
// Refusals are {"id","time","devid","err"}. Runs on Node's one thread.

const crypto = require('node:crypto');
const { open, publicKeyFromBody } = require('./crypto');
const { validMessageId, tooOld } = require('./ids');

const CODE_LIFETIME_MS = 10 * 60 * 1000;
const MAX_CODE_ATTEMPTS = 5;

class Login {
  /// svc: { state, certs, dayFiles, privateKey, loginCode, log, now }.
  constructor(svc) {
    this.svc = svc;
    this.codes = new Map(); // userid -> { code, expires, attempts }; memory only
  }

  /// Answers the objects for one log-in message; device: the device that asked.
  handle(mess) {
    const { state, certs } = this.svc;
    let outer;
    try {
      outer = JSON.parse(mess.slice(3));
    } catch {
      return { answers: [{ error: 'log-in message is not JSON' }] };
    }
    if (!outer || typeof outer !== 'object' || typeof outer.id !== 'string' || typeof outer.devid !== 'string') {
      return { answers: [{ error: 'log-in message without "id" and "devid"' }] };
    }
    const { id, devid } = outer;
    const refuse = (err) => ({ answers: [{ srccert: certs.bare(id, state.nextTime(), { devid, err }) }], changed: true });
    if (!validMessageId(id, devid)) return refuse('Bad message id');
    const stored = state.message(id);
    if (stored) {
      if (stored.mess === mess) return { answers: [{ srccert: stored.srccert }], device: devid };
      return refuse('Message id already used');
    }
    if (tooOld(id, this.svc.now())) return refuse('Message too old');
    const plain = open(outer.secure, this.svc.privateKey);
    if (plain === null) return refuse('Cannot open the log-in data');
    let inner;
    try {
      inner = JSON.parse(plain);
    } catch {
      return refuse('Log-in data is not JSON');
    }
    if (!inner || typeof inner !== 'object' || Array.isArray(inner)) return refuse('Log-in data is not JSON');
    if (typeof inner.login !== 'string' || inner.login.trim() === '') return refuse('Missing log-in name');
    if (inner.devid !== devid) return refuse('Device mismatch');
    const userid = state.findUser(inner.login);
    if (userid === null) return refuse('Unknown user');
    if (inner.smscode === undefined) return this.issueCode(id, devid, userid, mess);
    return this.register(id, devid, userid, inner, mess, refuse);
  }

  issueCode(id, devid, userid, mess) {
    const { state, certs } = this.svc;
    const code = this.svc.loginCode || String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    this.codes.set(userid, { code, expires: this.svc.now() + CODE_LIFETIME_MS, attempts: 0 });
    // The stand-in's SMS: the code goes to the service's log (unless it is fixed
    // by the start flag, which the person starting the service knows already).
    if (!this.svc.loginCode) this.svc.log(`login code for ${userid}: ${code} (valid 10 minutes)`);
    const time = state.nextTime();
    const srccert = certs.bare(id, time, { devid });
    state.data.messages[id] = { kind: 'login', mess, devid, userid: '', to: '-', todev: '-', time, srccert };
    return { answers: [{ srccert }], changed: true };
  }

  register(id, devid, userid, inner, mess, refuse) {
    const { state, certs, dayFiles } = this.svc;
    const entry = this.codes.get(userid);
    const given = typeof inner.smscode === 'string' ? inner.smscode.replace(/\s/g, '') : '';
    if (!entry || entry.expires < this.svc.now()) {
      this.codes.delete(userid);
      return refuse('Wrong code');
    }
    if (given !== entry.code) {
      entry.attempts += 1;
      if (entry.attempts >= MAX_CODE_ATTEMPTS) this.codes.delete(userid); // ask for a new code
      return refuse('Wrong code');
    }
    if (publicKeyFromBody(inner.key) === null) return refuse('Bad device key');
    this.codes.delete(userid);
    const text = (v, max) => (typeof v === 'string' ? v.slice(0, max) : '');
    state.data.devices[devid] = {
      userid,
      key: inner.key,
      fbtoken: text(inner.fbtoken, 4096),
      devos: text(inner.devos, 64),
      devtype: text(inner.devtype, 256),
      devname: text(inner.devname, 256),
    };
    const time = state.nextTime();
    const srccert = certs.forDevice(devid, id, time, {}, true);
    state.data.messages[id] = { kind: 'login', mess, devid, userid, to: '-', todev: '-', time, srccert };
    dayFiles.ensureFolders(userid);
    dayFiles.list(id, time, [userid]);
    return { answers: [{ srccert }], device: devid, changed: true };
  }
}

module.exports = { Login, CODE_LIFETIME_MS, MAX_CODE_ATTEMPTS };
