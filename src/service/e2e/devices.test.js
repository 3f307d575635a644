'use strict';
// Two devices and the stand-in service: sign-in, a payment with its
// acknowledgement, a sale settled at the till, and a payment made offline.

const test = require('node:test');
const assert = require('node:assert');

const h = require('./harness');

const CONSUMER = '+62-812-5550101';
const MERCHANT = '+62-813-5550202';

/// Waits until a record of the device satisfies fn.
function recordOf(device, id, fn, what, timeoutMs = 30000) {
  return h.until(what, () => {
    const r = device.records().find((m) => m.mess.includes(`"id":"${id}"`));
    return r && fn(r) ? r : null;
  }, timeoutMs, 100);
}

/// The id of the newest payment request this device made.
function lastPaymentId(device) {
  const ids = device.records()
    .map((m) => JSON.parse(m.mess.split('~').slice(3).join('~')))
    .filter((p) => p.request === 'transaction')
    .map((p) => p.id)
    .sort();
  return ids[ids.length - 1];
}

async function twoDevices(t) {
  const dir = h.tempDir(t);
  const standIn = await h.startStandIn(t, dir);
  const a = h.startDevice(t);
  const b = h.startDevice(t);
  await Promise.all([h.signIn(a, CONSUMER), h.signIn(b, MERCHANT)]);
  return { dir, standIn, a, b };
}

test('a payment is acknowledged by the addressee and confirmed to the sender', async (t) => {
  const { a, b } = await twoDevices(t);
  const aBefore = await h.ownDetails(a);
  const bBefore = await h.ownDetails(b);
  assert.notStrictEqual(aBefore, '', 'the demo balances arrive with the log-in');
  assert.strictEqual(await a.call('Request', 'send',
    JSON.stringify({ to: MERCHANT, todev: b.id(), currency: 'EUR', value: '2.50', receipt: 'note 1', amount: 99 })), '1');
  const id = await h.until('the payment on disk', () => lastPaymentId(a));
  await recordOf(a, id, (r) => r.srccert, 'the service accepts it');
  // The addressee hears of it with its next exchange, and acknowledges at once.
  await b.call('Request', 'sync');
  const atB = await recordOf(b, id, (r) => r.dstcert && r.dstack, 'delivered and acknowledged');
  assert.ok(atB.dstack.split('~').length === 4, 'a signed acknowledgement');
  await recordOf(b, id, (r) => r.srccert2, 'the acknowledgement confirmed to the addressee');
  await a.call('Request', 'sync');
  await recordOf(a, id, (r) => r.dstack && r.srccert2, 'the sender receives the acknowledgement');
  // Balances follow the service's certificates; "amount" never showed as a debit.
  await h.until('new balances', async () => (await h.ownDetails(a)) !== aBefore && (await h.ownDetails(b)) !== bBefore);
  assert.match(await h.ownDetails(a), /EUR/);
});

test('a till settles its sale when the customer pays with the advertised receipt', async (t) => {
  const { a, b } = await twoDevices(t);
  const till = h.listen(t, b.dirs.run);
  await till.connected;
  assert.strictEqual(await b.call('Save', 'advertise.dat', 'R-1001'), '1');
  assert.strictEqual(await b.call('Save', 'active.dat', JSON.stringify({ sales: { status: 'receiving', total: '12.00' } })), '1');
  const before = await h.ownDetails(b);
  assert.strictEqual(await a.call('Request', 'send',
    JSON.stringify({ to: MERCHANT, todev: b.id(), currency: 'EUR', value: '12.00', receipt: 'R-1001' })), '1');
  // No "sync" here: a till with a sale waiting asks the service by itself.
  await h.until('the sale settled', async () => JSON.parse(await b.call('Load', 'active.dat')).sales.status === 'paid', 30000);
  await h.until('the pages told', () => till.pushes.includes('~1active.dat'));
  await h.until('the till\'s wallet', async () => (await h.ownDetails(b)) !== before);
});

test('a payment made offline is delivered once the service is back, across a restart', async (t) => {
  const { dir, standIn, a, b } = await twoDevices(t);
  await standIn.close();
  assert.strictEqual(await a.call('Request', 'send',
    JSON.stringify({ to: MERCHANT, todev: b.id(), currency: 'EUR', value: '1.00', receipt: 'offline' })), '1');
  await h.until('offline shown', async () => (await a.call('GetCookie', 'sync')).startsWith('2Offline'), 30000);
  const id = await h.until('the payment on disk', () => lastPaymentId(a));
  // The client is restarted while the service is away: nothing queued is lost.
  await a.stop('SIGTERM');
  const again = h.startDevice(t, a.dirs);
  await again.call('Version');
  await h.startStandIn(t, dir, { reset: false });
  await recordOf(again, id, (r) => r.srccert, 'sent once the service is back', 60000);
  await b.call('Request', 'sync');
  await recordOf(b, id, (r) => r.dstack, 'delivered to the addressee');
  await h.until('online again', async () => (await again.call('GetCookie', 'sync')).startsWith('1Online'), 30000);
});

test('a wrong code and a payment beyond the balance reach the pages as the error text', async (t) => {
  const dir = h.tempDir(t);
  await h.startStandIn(t, dir);
  const a = h.startDevice(t);
  await a.call('Post', JSON.stringify({ login: CONSUMER }));
  await a.call('Post', JSON.stringify({ login: CONSUMER, smscode: '000000' }));
  const wrong = await h.until('the refusal', async () => a.call('GetCookie', 'error'), 30000);
  assert.notStrictEqual(wrong, '');
  assert.strictEqual(await a.call('GetCookie', 'userid'), '', 'not signed in');
  await h.signIn(a, CONSUMER);
  assert.strictEqual(await a.call('GetCookie', 'error'), '', 'a later certificate clears it');
  assert.strictEqual(await a.call('Request', 'send',
    JSON.stringify({ to: MERCHANT, currency: 'EUR', value: '1000000.00' })), '1');
  const broke = await h.until('the payment refused', async () => a.call('GetCookie', 'error'), 30000);
  assert.match(broke, /funds/i);
  assert.strictEqual(await a.call('GetCookie', 'userid'), CONSUMER, 'still signed in');
});
