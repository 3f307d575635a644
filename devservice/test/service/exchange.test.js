'use strict';
// The message exchange driven by an independent client (test/service/client.js):
// log-in, every signed request, payments, acknowledgements, refusals, forged
// texts, repeats and day files.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { serve, tempDir, request } = require('./helpers');
const { Device, verifyCert, split } = require('./client');

const CONSUMER = '+62-812-5550101';
const SHOP_OWNER = '+62-813-5550202';
const SHOP = 'MC-5550300';
const CODE = '123456';

async function start(t, options = {}) {
  const dir = tempDir(t);
  const s = await serve(t, { content: dir, loginCode: CODE, state: path.join(dir, 'state.json'), reset: true, ...options });
  s.api = `${s.webUrl}production/auth`;
  s.stateFile = path.join(dir, 'state.json');
  s.device = () => new Device(s.api);
  s.signedIn = async (login) => {
    const d = s.device();
    const cert = await d.signIn(login, CODE);
    assert.equal(cert.userid, login === 'ayu@example.com' ? CONSUMER : login);
    return d;
  };
  return s;
}

const srccertOf = (r) => verifyCert(r.items[0].srccert);

test('log-in: a code, then a certificate with the state and the sealed account description', async (t) => {
  const s = await start(t);
  const d = s.device();
  let r = await d.send(d.step1('+628125550101')); // the page strips the dashes
  assert.equal(r.status, 200);
  const first = srccertOf(r);
  assert.deepEqual(Object.keys(first).sort(), ['devid', 'id', 'time']);
  assert.equal(first.devid, d.devid);

  r = await d.send(d.step2('+628125550101', CODE));
  const [sig, json, sealed] = split(r.items[0].srccert, 3);
  assert.ok(sig && sealed, 'signed, with a third part');
  const cert = verifyCert(r.items[0].srccert);
  assert.equal(cert.err, undefined);
  assert.match(cert.time, /^\d{8}\.\d{6}\.\d{6}$/);
  assert.ok(cert.time > first.time, 'times rise');
  assert.equal(cert.devid, d.devid);
  assert.equal(cert.userid, CONSUMER);
  assert.equal(cert.key, d.keyBody);
  assert.equal(cert.name, 'Ayu Lestari');
  assert.equal(cert.goto, '');
  assert.equal(cert.amount, 'EUR|120.50|IDR|250000.00');
  assert.equal(cert.merchant1, undefined);
  assert.equal(JSON.parse(json).userid, CONSUMER);
  const description = JSON.parse(d.open(sealed));
  assert.equal(description.folder, 'c4n8s2w7k1m5q9ra');
  assert.equal(description.phone, CONSUMER);
  assert.equal(description.groups['club-77'].name, 'Kopi Club');
  // Tests of the client find device ids in the state file.
  const state = JSON.parse(fs.readFileSync(s.stateFile, 'utf8'));
  assert.equal(state.devices[d.devid].userid, CONSUMER);
  assert.equal(state.devices[d.devid].key, d.keyBody);
  assert.equal(fs.statSync(s.stateFile).mode & 0o777, 0o600);

  // The shop owner's certificate names the merchant with its balances.
  const owner = await s.signedIn(SHOP_OWNER);
  assert.equal(owner.status.merchant1, `${SHOP}|Kopi Corner|EUR|340.00|IDR|1200000.00`);
  // An e-mail address signs in too.
  await s.signedIn('ayu@example.com');
});

test('log-in refusals: unknown user, wrong or missing code, too many attempts, other device', async (t) => {
  const s = await start(t);
  const d = s.device();
  const err = async (mess) => {
    const c = srccertOf(await d.send(mess));
    assert.equal(c.userid, undefined);
    return c.err;
  };
  assert.equal(await err(d.step1('+62-999-0000000')), 'Unknown user');
  assert.equal(await err(d.step2(CONSUMER, CODE)), 'Wrong code', 'no code was issued yet');
  await d.send(d.step1(CONSUMER));
  assert.equal(await err(d.step2(CONSUMER, '654321')), 'Wrong code');
  for (let i = 0; i < 4; i++) await err(d.step2(CONSUMER, '000000'));
  assert.equal(await err(d.step2(CONSUMER, CODE)), 'Wrong code', 'the code is gone after five misses');
  await d.send(d.step1(CONSUMER));
  // The sealed devid must be the sending device's.
  const other = d.loginMess({ login: CONSUMER, smscode: CODE, devid: 'AAAAAAAA.BBBBBBBB', key: d.keyBody });
  assert.equal(await err(other), 'Device mismatch');
  assert.equal(await err(d.loginMess({ login: CONSUMER, smscode: CODE, devid: d.devid, key: 'bm90IGEga2V5' })), 'Bad device key');
  // A seal that does not open.
  const broken = `~~~${JSON.stringify({ id: d.nextId(), devid: d.devid, to: '-', todev: '-', secure: 'AAAA:BBBB' })}`;
  assert.equal(await err(broken), 'Cannot open the log-in data');
  const cert = await d.signIn(CONSUMER, CODE);
  assert.equal(cert.userid, CONSUMER);
});

test('log-in codes expire after ten minutes and are random without --login-code', async (t) => {
  let now = Date.UTC(2026, 11, 15, 9, 0, 0);
  const lines = [];
  const s = await start(t, { loginCode: null, now: () => now, codeLog: (l) => lines.push(l) });
  const d = s.device();
  await d.send(d.step1(CONSUMER));
  assert.equal(lines.length, 1);
  const code = lines[0].match(/: (\d{6})/)[1];
  now += 10 * 60 * 1000 + 1000;
  assert.equal(srccertOf(await d.send(d.step2(CONSUMER, code))).err, 'Wrong code');
  lines.length = 0;
  await d.send(d.step1(CONSUMER));
  const fresh = lines[0].match(/: (\d{6})/)[1];
  now += 9 * 60 * 1000;
  assert.equal(srccertOf(await d.send(d.step2(CONSUMER, fresh))).userid, CONSUMER);
});

test('signed requests: sync, renew, newmerchant and logout', async (t) => {
  const s = await start(t);
  const d = await s.signedIn(CONSUMER);
  let c = srccertOf(await d.send(d.signed({ request: 'sync' })));
  assert.equal(c.userid, CONSUMER);
  assert.equal(c.amount, 'EUR|120.50|IDR|250000.00');

  await d.send(d.signed({ request: 'renew', prevfbtoken: 'tok-1', setfbtoken: 'tok-2' }));
  assert.equal(JSON.parse(fs.readFileSync(s.stateFile, 'utf8')).devices[d.devid].fbtoken, 'tok-2');

  let r = await d.send(d.signed({ request: 'newmerchant', name: 'Warung Ayu' }));
  c = srccertOf(r);
  assert.match(c.merchant1, /^MC-\d{7}\|Warung Ayu$/);
  assert.equal(JSON.parse(d.open(split(r.items[0].srccert, 3)[2])).folder, 'c4n8s2w7k1m5q9ra');
  assert.equal(srccertOf(await d.send(d.signed({ request: 'newmerchant' }))).err, 'Missing merchant name');
  assert.match(srccertOf(await d.send(d.signed({ request: 'newmerchant', name: 'A|EUR|9' }))).err, /may not hold/);
  assert.equal(srccertOf(await d.send(d.signed({ request: 'fly' }))).err, 'Unknown request');

  r = await d.send(d.signed({ request: 'logout', logout: 'device', fbtoken: 'tok-2' }));
  c = srccertOf(r);
  assert.equal(c.userid, undefined);
  assert.equal(c.err, undefined);
  assert.equal(JSON.parse(fs.readFileSync(s.stateFile, 'utf8')).devices[d.devid], undefined);
  // Afterwards the device is unknown: {"id","time","err"} only.
  c = srccertOf(await d.send(d.signed({ request: 'sync' })));
  assert.deepEqual(Object.keys(c).sort(), ['err', 'id', 'time']);
  assert.equal(c.err, 'Unknown device');
});

test('a payment to a real device: delivery, acknowledgement and srccert2, each once', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const shop = await s.signedIn(SHOP_OWNER);
  const pay = payer.signed({ to: SHOP, todev: shop.devid, request: 'transaction', amount: '', currency: 'EUR', value: '12.50', receipt: 'R-1' });
  let r = await payer.send(pay);
  const src = srccertOf(r);
  assert.equal(src.err, undefined);
  assert.equal(src.amount, 'EUR|108.00|IDR|250000.00');
  assert.equal(r.items.length, 1);

  // The shop's next exchange (its poll) carries the payment.
  r = await shop.send(shop.signed({ request: 'sync' }));
  const delivery = r.items.find((i) => i.dstcert);
  assert.equal(delivery.mess, pay);
  assert.deepEqual(verifyCert(delivery.srccert), { id: src.id, time: src.time });
  const dst = verifyCert(delivery.dstcert);
  assert.equal(dst.devid, shop.devid);
  assert.equal(dst.key, shop.keyBody);
  assert.equal(dst.merchant1, `${SHOP}|Kopi Corner|EUR|352.50|IDR|1200000.00`);
  assert.ok(dst.time > src.time);
  r = await shop.send(shop.signed({ request: 'sync' }));
  assert.equal(r.items.filter((i) => i.dstcert).length, 0, 'delivered once');

  // The shop acknowledges; its record stops being pending.
  const ack = shop.ack(pay);
  r = await shop.send(pay, ack);
  assert.equal(r.items[0].mess, pay);
  assert.deepEqual(verifyCert(r.items[0].srccert2), { id: src.id, time: src.time });
  const again = await shop.send(pay, ack);
  assert.equal(again.items[0].srccert2, r.items[0].srccert2, 'a repeat gets the same answer');

  // The payer's next exchange brings the acknowledgement with its srccert2.
  r = await payer.send(payer.signed({ request: 'sync' }));
  const back = r.items.find((i) => i.srccert2);
  assert.equal(back.mess, pay);
  assert.equal(back.dstack, ack);
  const c2 = verifyCert(back.srccert2);
  assert.equal(c2.devid, payer.devid);
  assert.equal(c2.userid, CONSUMER);
  assert.equal(c2.amount, 'EUR|108.00|IDR|250000.00');
  r = await payer.send(payer.signed({ request: 'sync' }));
  assert.equal(r.items.filter((i) => i.srccert2).length, 0);
});

test('a payment first delivered with its acknowledgement (handed over nearby) is certified once', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const shop = await s.signedIn(SHOP_OWNER);
  const pay = payer.signed({ to: SHOP, todev: shop.devid, request: 'transaction', amount: '', currency: 'EUR', value: '12.50', receipt: 'R-9' });
  const ack = shop.ack(pay);
  // The till delivers first: the payment is certified, the till gets its copy
  // and dstcert, never the payer's own certificate.
  let r = await shop.send(pay, ack);
  assert.deepEqual(r.items.map((i) => Object.keys(i).sort().join()), ['mess,srccert2', 'dstcert,mess,srccert']);
  assert.equal(verifyCert(r.items[1].srccert).amount, undefined);
  // The payer delivers its payment: its own certificate, debited once, and
  // the acknowledgement with its srccert2 in the same answer.
  r = await payer.send(pay);
  assert.equal(srccertOf(r).amount, 'EUR|108.00|IDR|250000.00');
  assert.equal(r.items.find((i) => i.srccert2).dstack, ack);
  r = await payer.send(payer.signed({ request: 'sync' }));
  assert.equal(srccertOf(r).amount, 'EUR|108.00|IDR|250000.00');
  assert.equal(r.items.filter((i) => i.srccert2).length, 0, 'delivered once');
});

test('a payment to "." + digits reaches every device of the addressee; the merchant pays back', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const a = await s.signedIn(SHOP_OWNER);
  const b = await s.signedIn(SHOP_OWNER);
  const pay = payer.signed({ to: SHOP_OWNER, todev: '.8135550202', request: 'transaction', amount: '', currency: 'IDR', value: '5000' });
  assert.equal(srccertOf(await payer.send(pay)).amount, 'EUR|120.50|IDR|245000.00');
  for (const dev of [a, b]) {
    const r = await dev.send(dev.signed({ request: 'sync' }));
    const dst = verifyCert(r.items.find((i) => i.dstcert).dstcert);
    assert.equal(dst.devid, dev.devid);
    assert.equal(dst.amount, 'EUR|15.00|IDR|55000.00');
  }
  // The shop owner pays from the merchant ("from"), to the consumer's devices.
  const back = a.signed({ to: CONSUMER, todev: '.8125550101', from: SHOP, request: 'transaction', amount: '', currency: 'EUR', value: '0.5' });
  const c = srccertOf(await a.send(back));
  assert.equal(c.merchant1, `${SHOP}|Kopi Corner|EUR|339.50|IDR|1200000.00`);
  const r = await payer.send(payer.signed({ request: 'sync' }));
  assert.equal(verifyCert(r.items.find((i) => i.dstcert).dstcert).amount, 'EUR|121.00|IDR|245000.00');
});

test('refused payments carry the full state and "err"; nothing moves', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const owner = await s.signedIn(SHOP_OWNER);
  const cases = [
    [{ to: SHOP, todev: '.5550300', currency: 'EUR', value: '1000' }, 'Insufficient funds'],
    [{ to: '+62-000-0000000', todev: '.0000000000', currency: 'EUR', value: '1' }, 'Unknown addressee'],
    [{ to: SHOP, todev: '.5550300', currency: 'USD', value: '1' }, 'Unknown currency'],
    [{ to: SHOP, todev: '.5550300', currency: 'EUR', value: '-1' }, 'Bad value'],
    [{ to: SHOP, todev: '.5550300', currency: 'EUR', value: '1.005' }, 'Bad value'],
    [{ to: SHOP, todev: '.5550300', currency: 'EUR', value: '0' }, 'Bad value'],
    [{ to: SHOP, todev: payer.devid, currency: 'EUR', value: '1' }, 'Unknown addressee device'],
    [{ to: CONSUMER, todev: '.8125550101', currency: 'EUR', value: '1' }, 'Cannot pay the same account'],
    [{ to: SHOP_OWNER, todev: owner.devid, from: SHOP, currency: 'EUR', value: '1' }, 'Not your merchant'],
  ];
  for (const [members, err] of cases) {
    const c = srccertOf(await payer.send(payer.signed({ request: 'transaction', amount: '', ...members })));
    assert.equal(c.err, err, JSON.stringify(members));
    assert.equal(c.userid, CONSUMER, 'still signed in');
    assert.equal(c.amount, 'EUR|120.50|IDR|250000.00');
  }
  const r = await owner.send(owner.signed({ request: 'sync' }));
  assert.equal(r.items.length, 1, 'nothing delivered');
  assert.equal(verifyCert(r.items[0].srccert).merchant1, `${SHOP}|Kopi Corner|EUR|340.00|IDR|1200000.00`);
});

test('forged texts and unknown devices get {"id","time","err"} and change nothing', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const owner = await s.signedIn(SHOP_OWNER);
  const pay = { request: 'transaction', to: SHOP_OWNER, todev: owner.devid, amount: '', currency: 'EUR', value: '100' };
  const bare = async (mess, err) => {
    const c = srccertOf(await payer.send(mess));
    assert.deepEqual(Object.keys(c).sort(), ['err', 'id', 'time'], err);
    assert.equal(c.err, err);
  };
  // A certificate the payer made up (signed by another key, richer user).
  const other = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
  const fakeJson = JSON.stringify({ ...payer.status, userid: SHOP_OWNER });
  const fakeCert = `${crypto.sign('sha1', Buffer.from(fakeJson), other.privateKey).toString('base64')}~${fakeJson}`;
  const saved = payer.cert;
  payer.cert = fakeCert;
  await bare(payer.signed({ ...pay, userid: SHOP_OWNER }), 'Certificate not issued by this service');
  // The shop owner's real certificate used with the payer's key.
  payer.cert = owner.cert;
  await bare(payer.signed({ ...pay, userid: SHOP_OWNER }), 'Certificate of another device');
  payer.cert = saved;
  // A payload changed after signing.
  const good = payer.signed(pay);
  await bare(good.replace('"value":"100"', '"value":"110"'), 'Bad signature');
  // A device the service never registered.
  const stranger = s.device();
  stranger.cert = payer.cert;
  stranger.userid = CONSUMER;
  const c = srccertOf(await stranger.send(stranger.signed(pay)));
  assert.equal(c.err, 'Unknown device');
  assert.equal(srccertOf(await payer.send(payer.signed({ request: 'sync' }))).amount, 'EUR|120.50|IDR|250000.00');
  // A forged acknowledgement is refused (no certificate at all).
  const real = payer.signed(pay);
  await payer.send(real);
  const forgedAck = payer.ack(real); // the payer cannot speak for the addressee
  const r = await payer.send(real, forgedAck);
  assert.match(r.items[0].error, /acknowledgement refused/);
});

test('repeats are answered with the stored certificates and applied once', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const owner = await s.signedIn(SHOP_OWNER);
  const pay = payer.signed({ to: SHOP_OWNER, todev: owner.devid, request: 'transaction', amount: '', currency: 'EUR', value: '20' });
  const first = await payer.send(pay);
  const second = await payer.send(pay);
  assert.equal(second.items[0].srccert, first.items[0].srccert);
  assert.equal(srccertOf(await payer.send(payer.signed({ request: 'sync' }))).amount, 'EUR|100.50|IDR|250000.00');
  // A different text under a used id is refused.
  const id = JSON.parse(split(pay, 4)[3]).id;
  const reused = payer.signed({ request: 'sync' }, id);
  assert.equal(srccertOf(await payer.send(reused)).err, 'Message id already used');
  // An id older than the service remembers is never taken as new.
  const old = srccertOf(await payer.send(payer.signed({ request: 'sync' }, `${payer.devid}-20200101.000000.00000099`)));
  assert.equal(old.err, 'Message too old');
  assert.equal(old.userid, CONSUMER);
  // The log-in steps too: a repeat of step 1 issues no new certificate.
  const d = s.device();
  const step1 = d.step1(CONSUMER);
  const a = await d.send(step1);
  const b = await d.send(step1);
  assert.equal(b.items[0].srccert, a.items[0].srccert);
});

test('certified messages are listed in day files on the content host', async (t) => {
  const s = await start(t);
  const payer = await s.signedIn(CONSUMER);
  const owner = await s.signedIn(SHOP_OWNER);
  const pay = payer.signed({ to: SHOP_OWNER, todev: owner.devid, request: 'transaction', amount: '', currency: 'EUR', value: '1' });
  const c = srccertOf(await payer.send(pay));
  const id = JSON.parse(split(pay, 4)[3]).id;
  const [dev, rest] = id.split('-');
  const key = `m${rest}-${dev}`;
  const day = c.time.split('.')[0];
  for (const folder of ['+62/812/5550101/c4n8s2w7k1m5q9ra', '+62/813/5550202/m2k8w4q1z7c5t9xa']) {
    const file = await request(`${s.contentUrl}${folder}/mess${day}.txt?_=1`);
    assert.equal(file.status, 200, folder);
    assert.deepEqual(JSON.parse(file.body.toString())[key], { time: c.time });
    const versions = JSON.parse((await request(`${s.contentUrl}${folder}/version.txt?_=1`)).body.toString());
    assert.match(versions[`mess${day}.txt`], /^\d+$/);
  }
  // A group's folder exists from the log-in on, so its version list answers.
  assert.equal((await request(`${s.contentUrl}club/77/g7t2m9q4w1x8k3va/version.txt`)).status, 200);
});

test('bodies that are no request, malformed messages and state kept across a restart', async (t) => {
  const s = await start(t);
  const d = await s.signedIn(CONSUMER);
  const post = (body) => request(s.api, { method: 'POST', body, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  assert.equal((await post('{"mess":')).status, 400);
  assert.equal((await post('[]')).status, 400);
  for (const body of ['{"mess":"no tildes"}', '{"mess":"~~~not json"}', '{"mess":"a~b~c~{\\"id\\":1}"}', '[{"mess":5}]']) {
    const r = await post(body);
    assert.ok(r.status === 200 || r.status === 400, body);
    if (r.status === 200) assert.ok(JSON.parse(`[${r.body}]`).every((o) => typeof o.error === 'string'), body);
  }
  const long = JSON.parse(`[${(await post(JSON.stringify({ mess: d.signed({ request: 'sync', pad: 'x'.repeat(70000) }) }))).body}]`);
  assert.match(long[0].error, /longer than/);
  // A body with NUL and more after it is read up to the NUL.
  const r = await post(Buffer.concat([Buffer.from(JSON.stringify({ mess: d.signed({ request: 'sync' }) })), Buffer.from([0, 0x7b])]));
  assert.equal(verifyCert(JSON.parse(`[${r.body}]`)[0].srccert).userid, CONSUMER);
  const before = verifyCert(JSON.parse(`[${r.body}]`)[0].srccert).time;
  await s.close();

  // The same state file: the device is still known, balances kept.
  const again = await serve(t, { content: tempDir(t), state: s.stateFile });
  d.apiUrl = `${again.webUrl}production/auth`;
  const c = srccertOf(await d.send(d.signed({ request: 'sync' })));
  assert.equal(c.userid, CONSUMER);
  assert.ok(c.time > before, 'the certificate clock goes on');
  await again.close();

  // A month later the old messages are forgotten.
  const later = await serve(t, { content: tempDir(t), state: s.stateFile, now: () => Date.now() + 31 * 24 * 3600 * 1000 });
  await later.close();
  assert.deepEqual(JSON.parse(fs.readFileSync(s.stateFile, 'utf8')).messages, {});
});
