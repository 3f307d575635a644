'use strict';
// Signed requests of a signed-in device, after the exchange checked the
// certificate and the signatures: "logout", "newmerchant", "renew", "sync"
// (the client's poll) and "transaction" (a payment). Each answers the
// sender's srccert and is recorded under its message id, so that a repeat is
// answered with the same certificate and never applied twice.
// Runs on Node's one thread.

const crypto = require('node:crypto');
const { toHundredths, fromHundredths } = require('./state');

const MAX_MERCHANTS = 10; // the client reads merchant1 .. merchant10
const MAX_NAME_CHARS = 80;

// The part of a user or merchant id that a "."-todev names: from its fourth
// character on, without "-" ("+62-812-555" gives "812555").
function todevDigits(id) {
  return id.slice(3).replace(/-/g, '');
}

class Requests {
  /// svc: { state, certs, dayFiles }.
  constructor(svc) {
    this.svc = svc;
  }

  /// Handles a checked request; answers the answer objects.
  handle(payload, mess) {
    const { state, certs } = this.svc;
    const { id, devid, userid } = payload;
    const time = state.nextTime();
    const record = (srccert, extra = {}) => {
      state.data.messages[id] = {
        kind: 'request',
        mess,
        devid,
        userid,
        to: typeof payload.to === 'string' ? payload.to : '-',
        todev: typeof payload.todev === 'string' ? payload.todev : '-',
        time,
        srccert,
        ...extra,
      };
      if (!extra.refused) this.svc.dayFiles.list(id, time, [userid, ...(extra.addressees || [])]);
      return [{ srccert }];
    };
    const refuse = (err, extra = {}) =>
      record(certs.forDevice(devid, id, time, { err }), { refused: true, ...extra });

    switch (payload.request) {
      case 'logout': {
        delete state.data.devices[devid];
        // No "userid": the device is signed out.
        return record(certs.bare(id, time, { devid }));
      }
      case 'newmerchant': {
        const user = state.user(userid);
        const name = typeof payload.name === 'string' ? payload.name.trim() : '';
        if (name === '') return refuse('Missing merchant name');
        if (name.length > MAX_NAME_CHARS) return refuse('Merchant name too long');
        // "|" separates the members of a merchant text in certificates.
        if (/[|\u0000-\u001f]/.test(name)) return refuse('Merchant name may not hold "|" or control characters');
        if ((user.merchants || []).length >= MAX_MERCHANTS) return refuse('At most 10 merchants');
        let mid;
        do mid = `MC-${crypto.randomInt(1000000, 10000000)}`;
        while (state.merchant(mid) || state.user(mid));
        state.data.merchants[mid] = { name, balances: {} };
        user.merchants = [...(user.merchants || []), mid];
        return record(certs.forDevice(devid, id, time, {}, true));
      }
      case 'renew': {
        const token = payload.setfbtoken;
        if (typeof token === 'string') state.data.devices[devid].fbtoken = token === '-' ? '' : token.slice(0, 4096);
        return record(certs.forDevice(devid, id, time));
      }
      case 'sync':
        return record(certs.forDevice(devid, id, time));
      case 'transaction':
        return this.transaction(payload, time, record, refuse);
      default:
        return refuse('Unknown request');
    }
  }

  transaction(payload, time, record, refuse) {
    const { state, certs } = this.svc;
    const { id, devid, userid } = payload;
    const user = state.user(userid);
    let payer = userid;
    if (payload.from !== undefined && payload.from !== userid) {
      if (typeof payload.from !== 'string' || !(user.merchants || []).includes(payload.from)) {
        return refuse('Not your merchant');
      }
      payer = payload.from;
    }
    const to = payload.to;
    const toIsUser = state.user(to) !== null;
    if (!toIsUser && state.merchant(to) === null) return refuse('Unknown addressee');
    if (to === payer) return refuse('Cannot pay the same account');
    const value = toHundredths(payload.value);
    if (value === null || value === 0) return refuse('Bad value');
    const currency = payload.currency;
    const payerBalances = state.balancesOf(payer);
    if (typeof currency !== 'string' || !Object.hasOwn(payerBalances, currency)) return refuse('Unknown currency');
    const have = toHundredths(payerBalances[currency]) ?? 0;
    if (have < value) return refuse('Insufficient funds');

    const addressees = toIsUser ? [to] : state.usersOfMerchant(to);
    const targets = this.targets(payload.todev, to, addressees);
    if (targets === null) return refuse('Unknown addressee device', { addressees: [] });

    payerBalances[currency] = fromHundredths(have - value);
    const toBalances = state.balancesOf(to);
    toBalances[currency] = fromHundredths((toHundredths(toBalances[currency]) ?? 0) + value);

    const srccert = certs.forDevice(devid, id, time);
    // The addressee's copy of srccert says nothing about the sender's state;
    // each addressee device gets a dstcert with its own state after the move.
    const copy = certs.bare(id, time);
    const deliveries = {};
    for (const target of targets) {
      deliveries[target] = { srccert: copy, dstcert: certs.forDevice(target, id, state.nextTime()), done: false };
    }
    const answers = record(srccert, { kind: 'transaction', addressees });
    Object.assign(state.data.messages[id], { deliveries, ack: null });
    return answers;
  }

  /// The devices a payment goes to: todev itself when it is a device of the
  /// addressee, or for "." + digits every device of the addressee's users
  /// that the digits name. null when todev names no device of the addressee.
  targets(todev, to, addressees) {
    const { state } = this.svc;
    if (typeof todev !== 'string') return null;
    if (todev.startsWith('.')) {
      const digits = todev.slice(1);
      const out = [];
      for (const u of addressees) {
        if (todevDigits(to) === digits || todevDigits(u) === digits) out.push(...state.devicesOfUser(u));
      }
      return out;
    }
    const device = state.device(todev);
    return device && addressees.includes(device.userid) ? [todev] : null;
  }
}

module.exports = { Requests, todevDigits, MAX_MERCHANTS };
