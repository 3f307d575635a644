'use strict';
// The certificates the service issues. Every certificate for a device carries
// that device's user's current state, because the device adopts the newest
// one both as its log-in status and (parts 0 and 1) as the device certificate
// it signs with afterwards:
//   {"id","time","devid","userid","key","name","goto","amount",
//    "merchant1".."merchantN"[,"err"]}
// "amount" is "CUR|value|CUR|value"; "merchant<n>" is "id|name|CUR|value...".
// Holds no state of its own beyond the key; used on Node's one thread.

const { signBase64, seal, publicKeyFromBody } = require('./crypto');
const { fromHundredths, toHundredths } = require('./state');

function balanceText(balances) {
  return Object.keys(balances || {})
    .sort()
    .map((cur) => `${cur}|${fromHundredths(toHundredths(balances[cur]) ?? 0)}`)
    .join('|');
}

class Certifier {
  constructor(state, privateKey) {
    this.state = state;
    this.privateKey = privateKey;
  }

  /// A signed text of a JSON object, with an optional third (sealed) part.
  signed(object, sealedPart = null) {
    const text = JSON.stringify(object);
    const signedText = `${signBase64(text, this.privateKey)}~${text}`;
    return sealedPart ? `${signedText}~${sealedPart}` : signedText;
  }

  /// The state members of a device's certificate, or null for a device the
  /// service does not know.
  deviceState(devid) {
    const device = this.state.device(devid);
    const user = device && this.state.user(device.userid);
    if (!user) return null;
    const out = {
      devid,
      userid: device.userid,
      key: device.key,
      name: user.name || '',
      goto: user.goto || '',
      amount: balanceText(user.balances),
    };
    (user.merchants || []).forEach((mid, i) => {
      const m = this.state.merchant(mid);
      const bal = m ? balanceText(m.balances) : '';
      out[`merchant${i + 1}`] = `${mid}|${m ? m.name : mid}${bal ? `|${bal}` : ''}`;
    });
    return out;
  }

  /// A certificate for a device about message id at time, with its state;
  /// extra members (such as "err") are added. A device the service does not
  /// know gets {"id","time","err"}.
  forDevice(devid, id, time, extra = {}, withDescription = false) {
    const st = this.deviceState(devid);
    if (!st) return this.signed({ id, time, err: extra.err || 'Unknown device' });
    const sealed = withDescription ? this.sealedDescription(devid) : null;
    return this.signed({ id, time, ...st, ...extra }, sealed);
  }

  /// A bare certificate {"id","time"[,...]} that says nothing about any state.
  bare(id, time, extra = {}) {
    return this.signed({ id, time, ...extra });
  }

  /// The account description of a user.
  description(userid) {
    const u = this.state.user(userid) || {};
    return {
      folder: u.folder || '',
      phone: u.phone || '',
      email: u.email || '',
      ui: u.ui || '',
      groups: u.groups || {},
    };
  }

  /// The account description sealed for a device's registered key, or null.
  sealedDescription(devid) {
    const device = this.state.device(devid);
    const key = device && publicKeyFromBody(device.key);
    return key ? seal(JSON.stringify(this.description(device.userid)), key) : null;
  }
}

module.exports = { Certifier, balanceText };
