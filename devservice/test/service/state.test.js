'use strict';
// The state file and the certificate clock, without the hosts.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, DEVSERVICE } = require('./helpers');
const { ServiceState } = require('../../lib/api/state');
const { Certifier } = require('../../lib/api/certs');
const { DayFiles } = require('../../lib/api/dayfiles');
const { Exchange } = require('../../lib/api/exchange');
const { Device, verifyCert } = require('./client');

test('certificate times rise strictly while the clock stands still, steps back or races', (t) => {
  let now = Date.UTC(2026, 11, 15, 23, 59, 59);
  const st = new ServiceState({ file: path.join(tempDir(t), 's.json'), reset: true, now: () => now });
  const times = [st.nextTime(), st.nextTime()];
  assert.deepEqual(times, ['20261215.235959.000000', '20261215.235959.000001']);
  now -= 3600 * 1000; // the clock steps back an hour
  times.push(st.nextTime());
  assert.equal(times[2], '20261215.235959.000002');
  st.data.clock = '20261215.235959.999999'; // a million in one second
  times.push(st.nextTime());
  assert.equal(times[3], '20261216.000000.000000', 'the next second, and the day changes with it');
  now = Date.UTC(2026, 11, 16, 8, 0, 0);
  times.push(st.nextTime());
  assert.equal(times[4], '20261216.080000.000000');
  for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], times[i]);
});

test('the state file is 0600, survives a restart, and a damaged one stops the start', (t) => {
  const file = path.join(tempDir(t), 'deep', 'state.json');
  const st = new ServiceState({ file, reset: true });
  st.nextTime();
  st.data.users['+62-812-5550101'].balances.EUR = '1.00';
  st.save();
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const again = new ServiceState({ file });
  assert.equal(again.data.users['+62-812-5550101'].balances.EUR, '1.00');
  assert.equal(again.data.clock, st.data.clock);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['state.json'], 'no temp file left');
  fs.writeFileSync(file, '{"format": 1, "users": ');
  assert.throws(() => new ServiceState({ file }), /not JSON.*--reset/);
  assert.equal(new ServiceState({ file, reset: true }).data.users['+62-812-5550101'].balances.EUR, '120.50');
});

test('deliveries come in every answer until an answer carrying them was written', async (t) => {
  const privateKey = crypto.createPrivateKey(fs.readFileSync(path.join(DEVSERVICE, 'keys', 'service-private.pem')));
  const state = new ServiceState({ file: path.join(tempDir(t), 's.json'), reset: true });
  const certs = new Certifier(state, privateKey);
  const ex = new Exchange({
    state, certs, dayFiles: new DayFiles(null, state), privateKey, publicKey: crypto.createPublicKey(privateKey),
    loginCode: '123456', log: () => {}, now: Date.now,
  });
  // Sign two devices in through the exchange itself, adopting their certificates.
  const signIn = (login) => {
    const d = new Device('unused');
    ex.handle({ mess: d.step1(login) });
    const cert = ex.handle({ mess: d.step2(login, '123456') }).answers[0].srccert;
    d.cert = cert.split('~').slice(0, 2).join('~');
    d.userid = verifyCert(cert).userid;
    return d;
  };
  const payer = signIn('+62-812-5550101');
  const shop = signIn('+62-813-5550202');
  ex.handle({ mess: payer.signed({ to: 'MC-5550300', todev: shop.devid, request: 'transaction', amount: '', currency: 'EUR', value: '3' }) });
  const poll = () => ex.handle({ mess: shop.signed({ request: 'sync' }) });
  const first = poll(); // its answer was never written (lost connection)
  assert.equal(first.answers.filter((a) => a.dstcert).length, 1);
  const second = poll();
  assert.equal(second.answers.filter((a) => a.dstcert).length, 1, 'offered again');
  second.done(); // written completely
  assert.equal(poll().answers.filter((a) => a.dstcert).length, 0);
});
