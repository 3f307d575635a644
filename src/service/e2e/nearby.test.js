'use strict';
// Two devices linked on loopback: they find each other, and a customer pays
// the till next to it while the service is away; both deliver once it is back.
// Prints the times it saw (bench/nearby/ measures them properly).

const test = require('node:test');
const assert = require('node:assert');

const h = require('./harness');

const CONSUMER = '+62-812-5550101';
const MERCHANT = '+62-813-5550202';
const SHOP = 'MC-5550300';

/// The device's record of message id (its payload's own "id"; a certificate
/// inside a message text names other ids).
function recordOf(device, id) {
  return device.records().find((m) => payloadOf(m).id === id);
}

function payloadOf(record) {
  try {
    return JSON.parse(record.mess.split('~').slice(3).join('~'));
  } catch {
    return {};
  }
}

function paymentIds(device) {
  return device.records()
    .map(payloadOf)
    .filter((p) => p.request === 'transaction')
    .map((p) => p.id)
    .sort();
}

async function saleStatus(till) {
  return JSON.parse((await till.call('Load', 'active.dat')) || '{}').sales?.status;
}

async function advertise(till, receipt) {
  assert.strictEqual(await till.call('Save', 'advertise.dat', receipt), '1');
  assert.strictEqual(await till.call('Save', 'active.dat', JSON.stringify({ sales: { status: 'receiving', total: '3.00' } })), '1');
}

async function pay(customer, till, receipt) {
  assert.strictEqual(await customer.call('Request', 'send',
    JSON.stringify({ to: MERCHANT, todev: till.id(), currency: 'EUR', value: '3.00', receipt })), '1');
}

test('an offline sale over the nearby link, delivered to the service once it is back', async (t) => {
  const dir = h.tempDir(t);
  let standIn = await h.startStandIn(t, dir);
  const customer = h.startDevice(t);
  const till = h.startDevice(t);
  await Promise.all([h.signIn(customer, CONSUMER), h.signIn(till, MERCHANT)]);
  await till.call('SetCookie', 'merchant', SHOP);
  assert.strictEqual(await customer.call('GetCookie', 'ble'), '', 'no link until the setting asks for one');
  assert.deepStrictEqual(await customer.table('nearby.dat'), {});

  // The base: the same payment through the service.
  await advertise(till, 'R-SERVICE');
  let started = Date.now();
  await pay(customer, till, 'R-SERVICE');
  await h.until('paid through the service', async () => (await saleStatus(till)) === 'paid', 60000, 50);
  const serviceMs = Date.now() - started;

  // Both devices turn the link on, announcing to each other on loopback.
  const [pc, pt] = [await h.freeLoopbackPort(), await h.freeLoopbackPort()];
  started = Date.now();
  await till.call('SetCookie', 'nearby', `server 127.0.0.1:${pt} 127.0.0.1:${pc}`);
  await customer.call('SetCookie', 'nearby', `server 127.0.0.1:${pc} 127.0.0.1:${pt}`);
  const shop = await h.until('the till listed', async () => (await customer.table('nearby.dat'))[till.id()], 10000, 20);
  const discoveryMs = Date.now() - started;
  assert.strictEqual(shop.userid, MERCHANT);
  assert.strictEqual(shop.mid, SHOP);
  assert.strictEqual(shop.mname, 'Kopi Corner');
  assert.strictEqual(shop.distance, 'same network');
  const near = await h.until('the customer listed', async () => (await till.table('nearby.dat'))[customer.id()], 10000);
  assert.strictEqual(near.userid, CONSUMER);
  assert.strictEqual(near.mid, undefined);
  await h.until('linked', async () => (await customer.table('nearby.dat'))[till.id()].active, 10000);
  assert.strictEqual(await customer.call('GetCookie', 'ble'), 'server');
  assert.strictEqual((await customer.table('account.dat'))['-'].bleAvailable, true);
  assert.strictEqual(await customer.call('HideMerchant', SHOP, '1'), '\x01');
  assert.strictEqual((await customer.table('nearby.dat'))[till.id()].mhide, true);

  // The service goes away; the sale is settled over the link alone.
  await standIn.close();
  const before = paymentIds(customer).length;
  await advertise(till, 'R-NEARBY');
  started = Date.now();
  await pay(customer, till, 'R-NEARBY');
  await h.until('paid over the link', async () => (await saleStatus(till)) === 'paid', 30000, 20);
  const nearbyMs = Date.now() - started;
  const id = await h.until('the payment on disk', () => paymentIds(customer).length > before && paymentIds(customer).pop());
  await h.until('the till\'s acknowledgement at the customer', () => recordOf(customer, id)?.dstack, 30000);
  const offline = recordOf(customer, id);
  assert.strictEqual(offline.srccert, '', 'not certified while the service is away');
  assert.strictEqual(recordOf(till, id).dstack, offline.dstack, 'the same acknowledgement on both sides');

  // The service is back: both deliver, the service certifies once.
  standIn = await h.startStandIn(t, dir, { reset: false });
  await customer.call('Request', 'sync');
  await till.call('Request', 'sync');
  await h.until('certified at the customer', () => recordOf(customer, id)?.srccert, 60000);
  await h.until('certified at the till', () => recordOf(till, id)?.dstcert && recordOf(till, id)?.srccert2, 60000);
  await h.until('confirmed to the customer', async () => {
    await customer.call('Request', 'sync');
    return recordOf(customer, id)?.srccert2;
  }, 60000, 1000);
  const state = require('node:fs').readFileSync(require('node:path').join(dir, 'standin-state.json'), 'utf8');
  const stored = JSON.parse(state).messages[id];
  assert.ok(stored && !stored.refused, 'the service recorded the payment');
  assert.strictEqual(stored.ack.dstack, offline.dstack);
  // Balances: the customer paid 3.00 twice, once each way, and nothing more.
  await h.until('balances agree', async () => /EUR 114\.50/.test(await h.ownDetails(customer)), 30000, 500)
    .catch(async () => assert.fail(`customer balance: ${await h.ownDetails(customer)}`));

  // Figures for a look by eye; bench/nearby compares them over several rounds.
  console.log(`nearby: discovery ${discoveryMs} ms; payment to "paid": link ${nearbyMs} ms, service ${serviceMs} ms`);
});
