'use strict';
// The service's state: users, merchants, registered devices, certified
// messages and the certificate clock, kept in one JSON file (shape in
// devservice/README.md, "State file"; tests read device ids from it).
//
// The file is replaced atomically (temp file, then rename) with mode 0600.
// One ServiceState belongs to one API; Node runs it on one thread, so there is
// no locking.

const fs = require('node:fs');
const path = require('node:path');
const { demoState } = require('./demo');
const { KEEP_MS } = require('./ids');

const FORMAT = 1;

// Amounts are kept as decimal texts with two decimals ("120.50") and computed
// as whole hundredths, so sums never pick up binary fractions.
const MAX_HUNDREDTHS = 1e15; // far inside Number's exact integers
const AMOUNT = /^(\d{1,13})(?:\.(\d{1,2}))?$/;

/// Hundredths of a positive or zero decimal text ("12.5" -> 1250), or null.
function toHundredths(text) {
  if (typeof text === 'number' && Number.isFinite(text)) text = String(text);
  if (typeof text !== 'string') return null;
  const m = AMOUNT.exec(text.trim());
  if (!m) return null;
  const value = Number(m[1]) * 100 + Number((m[2] || '').padEnd(2, '0'));
  return value <= MAX_HUNDREDTHS ? value : null;
}

function fromHundredths(value) {
  const sign = value < 0 ? '-' : '';
  const abs = Math.abs(value);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

function pad(n, width) {
  return String(n).padStart(width, '0');
}

/// "YYYYMMDD.HHMMSS" of a time in ms (UTC).
function stampOf(ms) {
  const d = new Date(ms);
  return (
    `${pad(d.getUTCFullYear(), 4)}${pad(d.getUTCMonth() + 1, 2)}${pad(d.getUTCDate(), 2)}.` +
    `${pad(d.getUTCHours(), 2)}${pad(d.getUTCMinutes(), 2)}${pad(d.getUTCSeconds(), 2)}`
  );
}

function msOfStamp(stamp) {
  const m = /^(\d{4})(\d{2})(\d{2})\.(\d{2})(\d{2})(\d{2})$/.exec(stamp);
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : 0;
}

const TIME = /^\d{8}\.\d{6}\.\d{6}$/;

class ServiceState {
  /// file: the state file; reset: start from the demo data; now(): ms clock.
  constructor({ file, reset = false, now = Date.now }) {
    this.file = file;
    this.now = now;
    this.data = null;
    if (!reset) this.data = this.read();
    if (this.data === null) this.data = demoState();
    this.prune();
    this.save();
  }

  /// Forgets messages certified more than KEEP_MS ago (their ids are refused
  /// as too old from then on), so the file does not grow without end.
  prune() {
    const limit = this.now() - KEEP_MS;
    for (const [id, m] of Object.entries(this.data.messages)) {
      if (!m || typeof m.time !== 'string' || msOfStamp(m.time.slice(0, 15)) < limit) delete this.data.messages[id];
    }
  }

  // Answers the stored state, or null when there is none; a file that exists
  // but cannot be read is an error (we never overwrite someone's state).
  read() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return null;
      throw new Error(`cannot read the state file ${this.file}: ${err.message}`);
    }
    let data;
    try {
      data = JSON.parse(text);
    } catch (err) {
      throw new Error(`the state file ${this.file} is not JSON (${err.message}); start with --reset`);
    }
    if (!data || data.format !== FORMAT || typeof data.users !== 'object') {
      throw new Error(`the state file ${this.file} has an unknown format; start with --reset`);
    }
    for (const key of ['merchants', 'devices', 'messages']) if (!data[key] || typeof data[key] !== 'object') data[key] = {};
    if (typeof data.clock !== 'string' || !TIME.test(data.clock)) data.clock = '';
    return data;
  }

  /// Writes the whole state: temp file beside it (mode 0600), then rename.
  save() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    const temp = `${this.file}.${process.pid}.tmp`;
    fs.writeFileSync(temp, JSON.stringify(this.data, null, 1) + '\n', { mode: 0o600 });
    fs.chmodSync(temp, 0o600); // an older temp file may have had other bits
    fs.renameSync(temp, this.file);
  }

  /// The next certificate time, "YYYYMMDD.HHMMSS.NNNNNN": strictly above every
  /// earlier one even when the clock stands still or steps back.
  nextTime() {
    const last = this.data.clock;
    let stamp = stampOf(this.now());
    let counter = 0;
    if (last) {
      const lastStamp = last.slice(0, 15);
      if (stamp <= lastStamp) {
        stamp = lastStamp;
        counter = Number(last.slice(16)) + 1;
        if (counter > 999999) {
          stamp = stampOf(msOfStamp(lastStamp) + 1000);
          counter = 0;
        }
      }
    }
    this.data.clock = `${stamp}.${pad(counter, 6)}`;
    if (last && stamp.slice(0, 8) !== last.slice(0, 8)) this.prune(); // once a day
    return this.data.clock;
  }

  user(userid) {
    return typeof userid === 'string' && Object.hasOwn(this.data.users, userid) ? this.data.users[userid] : null;
  }

  merchant(id) {
    return typeof id === 'string' && Object.hasOwn(this.data.merchants, id) ? this.data.merchants[id] : null;
  }

  device(devid) {
    return typeof devid === 'string' && Object.hasOwn(this.data.devices, devid) ? this.data.devices[devid] : null;
  }

  message(id) {
    return typeof id === 'string' && Object.hasOwn(this.data.messages, id) ? this.data.messages[id] : null;
  }

  /// Registered public key body of a device, or null.
  deviceKey(devid) {
    const d = this.device(devid);
    return d ? d.key : null;
  }

  /// The user a log-in name names: a phone number in any spacing ("+62 812
  /// 555 0101", "+628125550101") or an e-mail address in any letter case.
  findUser(login) {
    if (typeof login !== 'string') return null;
    const text = login.trim();
    const phone = (t) => t.replace(/[^\d+]/g, '');
    for (const [userid, u] of Object.entries(this.data.users)) {
      if (text.includes('@')) {
        if (u.email && u.email.toLowerCase() === text.toLowerCase()) return userid;
      } else if (phone(text).length >= 4 && phone(text) === phone(u.phone || userid)) return userid;
    }
    return null;
  }

  /// Users acting for a merchant.
  usersOfMerchant(merchantId) {
    return Object.keys(this.data.users).filter((id) => (this.data.users[id].merchants || []).includes(merchantId));
  }

  /// Devices of a user.
  devicesOfUser(userid) {
    return Object.keys(this.data.devices).filter((d) => this.data.devices[d].userid === userid);
  }

  /// The balances object of an account (user or merchant), or null.
  balancesOf(accountId) {
    const acc = this.user(accountId) || this.merchant(accountId);
    if (!acc) return null;
    if (!acc.balances || typeof acc.balances !== 'object') acc.balances = {};
    return acc.balances;
  }
}

module.exports = { ServiceState, toHundredths, fromHundredths, stampOf, FORMAT };
