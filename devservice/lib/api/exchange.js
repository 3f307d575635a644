'use strict';
// The message exchange: one request body ({"mess"[,"dstack"]}, or an array of
// them) in, zero or more answer objects out. Checks every signature, hands
// log-ins to Login and signed requests to Requests, records acknowledgements,
// and adds what waits for the asking device (payments addressed to it, and
// acknowledgements of its own payments) to every answer. A delivery counts as
// done once the HTTP answer carrying it was written completely (markDone).
// Runs on Node's one thread; owns nothing but what it creates.

const { splitParts, verifyBase64, publicKeyFromBody } = require('./crypto');
const { validMessageId, tooOld } = require('./ids');
const { Login } = require('./login');
const { Requests } = require('./requests');

const MAX_ITEMS = 32;
// Our clients' texts are a few kilobytes; the state keeps every message text.
const MAX_TEXT_CHARS = 64 * 1024;

function parseObject(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

/// True when a certificate object covers id as its user or as one of its
/// merchants ("merchant<n>" = "<id>|...", numbered from 1 without gaps).
function covers(cert, id) {
  if (cert.userid === id) return true;
  for (let i = 1; i <= 10; i++) {
    const m = cert[`merchant${i}`];
    if (typeof m !== 'string' || m === '') return false;
    const parts = m.split('|');
    if (parts.length >= 2 && parts[0] === id) return true;
  }
  return false;
}

class Exchange {
  /// svc: { state, certs, dayFiles, privateKey, publicKey, loginCode, log, now }.
  constructor(svc) {
    this.svc = svc;
    this.login = new Login(svc);
    this.requests = new Requests(svc);
  }

  /// Answers { answers: [objects], done: () => void } for a parsed body; done
  /// marks the deliveries in the answers as delivered.
  handle(body) {
    const items = Array.isArray(body) ? body : [body];
    const answers = [];
    const devices = [];
    let changed = false;
    for (const item of items.slice(0, MAX_ITEMS)) {
      const r = this.item(item);
      answers.push(...r.answers);
      if (r.device && !devices.includes(r.device)) devices.push(r.device);
      changed = changed || Boolean(r.changed);
    }
    if (items.length > MAX_ITEMS) answers.push({ error: `at most ${MAX_ITEMS} messages per request` });
    const marks = [];
    for (const devid of devices) {
      for (const d of this.deliveriesFor(devid)) {
        answers.push(d.answer);
        marks.push(d.mark);
      }
    }
    if (changed) this.svc.state.save();
    return {
      answers,
      done: () => {
        if (marks.length === 0) return;
        for (const mark of marks) mark();
        this.svc.state.save();
      },
    };
  }

  item(item) {
    if (!item || typeof item !== 'object' || typeof item.mess !== 'string') {
      return { answers: [{ error: 'expected an object with "mess"' }] };
    }
    if (item.mess.length > MAX_TEXT_CHARS || (typeof item.dstack === 'string' && item.dstack.length > MAX_TEXT_CHARS)) {
      return { answers: [{ error: `message longer than ${MAX_TEXT_CHARS} characters` }] };
    }
    if (typeof item.dstack === 'string' && item.dstack !== '') return this.acknowledgement(item.mess, item.dstack);
    if (item.mess.startsWith('~~~')) return this.login.handle(item.mess);
    return this.signed(item.mess);
  }

  /// Checks a peer-signed text made with a certificate this service issued, by
  /// a device registered with that key. Answers { payload, cert, device } or
  /// { err, payload } (payload null when unreadable). An acknowledgement
  /// carries the acknowledged message's id, which another device made.
  check(mess, ownId = true) {
    const parts = splitParts(mess, 4);
    const payload = parts.length === 4 ? parseObject(parts[3]) : null;
    if (!payload || typeof payload.id !== 'string' || typeof payload.devid !== 'string') {
      return { err: 'malformed message', payload: null };
    }
    const fail = (err) => ({ err, payload });
    if (!verifyBase64(parts[1], parts[0], this.svc.publicKey)) return fail('Certificate not issued by this service');
    const cert = parseObject(parts[1]);
    if (!cert) return fail('Certificate not issued by this service');
    const device = this.svc.state.device(payload.devid);
    if (!device) return fail('Unknown device');
    if (cert.devid !== payload.devid || cert.key !== device.key) return fail('Certificate of another device');
    if (!verifyBase64(parts[3], parts[2], publicKeyFromBody(device.key))) return fail('Bad signature');
    if (cert.userid !== device.userid) return fail('Certificate of another user');
    if (ownId && !validMessageId(payload.id, payload.devid)) return fail('Bad message id');
    return { payload, cert, device };
  }

  signed(mess) {
    const { state, certs } = this.svc;
    const c = this.check(mess);
    if (c.payload === null) return { answers: [{ error: c.err }] };
    const { id, devid } = c.payload;
    const stored = state.message(id);
    if (stored && stored.mess === mess) {
      return { answers: [{ srccert: stored.srccert }], device: state.device(devid) ? devid : null };
    }
    // A device we cannot trust gets {"id","time","err"} and nothing is recorded.
    if (c.err) return { answers: [{ srccert: certs.bare(id, state.nextTime(), { err: c.err }) }], changed: true };
    if (stored) return { answers: [{ srccert: certs.bare(id, state.nextTime(), { err: 'Message id already used' }) }], changed: true };
    if (tooOld(id, this.svc.now())) {
      return { answers: [{ srccert: certs.forDevice(devid, id, state.nextTime(), { err: 'Message too old' }) }], changed: true };
    }
    if (c.payload.userid !== c.device.userid) {
      return { answers: [{ srccert: certs.bare(id, state.nextTime(), { err: 'Certificate of another user' }) }], changed: true };
    }
    const answers = this.requests.handle(c.payload, mess);
    return { answers, device: state.device(devid) ? devid : null, changed: true };
  }

  /// {"mess": M, "dstack": A} from either device: A acknowledges M.
  /// Answered with {"mess": M, "srccert2": {"id","time"}} whose time is M's own
  /// certificate time: older than anything the sender device has adopted, so
  /// whichever of the two devices sends it, neither takes it as its state.
  acknowledgement(mess, dstack) {
    const { state, certs } = this.svc;
    const mParts = splitParts(mess, 4);
    const mPayload = mParts.length === 4 ? parseObject(mParts[3]) : null;
    let stored = mPayload && typeof mPayload.id === 'string' ? state.message(mPayload.id) : null;
    let certified = false;
    if (!stored && mPayload && typeof mPayload.id === 'string' && !mess.startsWith('~~~')) {
      // A payment handed over between nearby devices while the service was
      // out of reach arrives acknowledged, from either device: it is
      // certified first, as if its sender had delivered it. Its certificate
      // (which tells the sender's state) waits for the sender.
      certified = Boolean(this.signed(mess).changed);
      stored = state.message(mPayload.id);
    }
    if (!stored || stored.mess !== mess || stored.kind !== 'transaction' || stored.refused) {
      return { answers: [{ error: 'acknowledgement of a message this service has not certified' }] };
    }
    const c = this.check(dstack, false);
    if (c.err) return { answers: [{ error: `acknowledgement refused: ${c.err}` }] };
    const a = c.payload;
    if (a.id !== mPayload.id || a.userid !== stored.to || !covers(c.cert, stored.to) || a.reply !== 'ok') {
      return { answers: [{ error: 'acknowledgement refused: it does not answer this message' }] };
    }
    let changed = false;
    if (!stored.ack) {
      const time = state.nextTime();
      stored.ack = {
        dstack,
        devid: a.devid,
        copy: certs.bare(mPayload.id, stored.time),
        srccert2: state.device(stored.devid) ? certs.forDevice(stored.devid, mPayload.id, time) : null,
        done: false,
      };
      changed = true;
    }
    return { answers: [{ mess, srccert2: stored.ack.copy }], device: a.devid, changed: changed || certified };
  }

  /// What waits for a device: [{ answer, mark }].
  deliveriesFor(devid) {
    const { state } = this.svc;
    if (!state.device(devid)) return [];
    const out = [];
    for (const m of Object.values(state.data.messages)) {
      if (m.kind !== 'transaction' || m.refused) continue;
      const d = m.deliveries && Object.hasOwn(m.deliveries, devid) ? m.deliveries[devid] : null;
      if (d && !d.done) {
        out.push({ answer: { mess: m.mess, srccert: d.srccert, dstcert: d.dstcert }, mark: () => (d.done = true) });
      }
      if (m.devid === devid && m.ack && m.ack.srccert2 && !m.ack.done) {
        const ack = m.ack;
        out.push({ answer: { mess: m.mess, dstack: ack.dstack, srccert2: ack.srccert2 }, mark: () => (ack.done = true) });
      }
    }
    return out;
  }
}

module.exports = { Exchange, covers };
