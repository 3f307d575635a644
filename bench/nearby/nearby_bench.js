'use strict';
// The nearby-device link against the service, on one machine: two headless
// devices (a customer and a till) and the stand-in service on the default
// ports. Each round measures
//   discovery   the till's link turned on -> the customer lists it in "nearby.dat"
//   service     a payment with the advertised receipt -> the till's "paid", link off
//   link        the same payment over the link -> "paid"
// and prints the median of each; "service" is the base of the ratio.
//
// Usage: node bench/nearby/nearby_bench.js <build folder> [rounds, default 5]
// (the stand-in's ports 8443 and 8080 must be free).

const path = require('node:path');

const build = path.resolve(process.argv[2] || 'build');
const rounds = Number(process.argv[3] || 5);
process.env.PARVEL_SOURCE_DIR = process.env.PARVEL_SOURCE_DIR || path.resolve(__dirname, '..', '..');
process.env.PARVEL_SERVICE_BINARY = path.join(build, 'src', 'service', 'parvel-service');
const h = require('../../src/service/e2e/harness');

const CONSUMER = '+62-812-5550101';
const MERCHANT = '+62-813-5550202';
const SHOP = 'MC-5550300';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function sale(customer, till, receipt) {
  await till.call('Save', 'advertise.dat', receipt);
  await till.call('Save', 'active.dat', JSON.stringify({ sales: { status: 'receiving', total: '0.50' } }));
  const started = Date.now();
  await customer.call('Request', 'send', JSON.stringify({ to: MERCHANT, todev: till.id(), currency: 'EUR', value: '0.50', receipt }));
  await h.until(`${receipt} paid`, async () => JSON.parse((await till.call('Load', 'active.dat')) || '{}').sales?.status === 'paid', 60000, 10);
  return Date.now() - started;
}

async function main() {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    await h.startStandIn(t, h.tempDir(t));
    const customer = h.startDevice(t);
    const till = h.startDevice(t);
    await Promise.all([h.signIn(customer, CONSUMER), h.signIn(till, MERCHANT)]);
    await till.call('SetCookie', 'merchant', SHOP);
    const [pc, pt] = [await h.freeLoopbackPort(), await h.freeLoopbackPort()];
    await customer.call('SetCookie', 'nearby', `server 127.0.0.1:${pc} 127.0.0.1:${pt}`);
    const figures = { discovery: [], service: [], link: [] };
    for (let i = 0; i < rounds; i++) {
      await till.call('SetCookie', 'nearby', '');
      await h.until('the till gone', async () => !(await customer.table('nearby.dat'))[till.id()], 30000, 10);
      figures.service.push(await sale(customer, till, `S-${i}`));
      const started = Date.now();
      await till.call('SetCookie', 'nearby', `server 127.0.0.1:${pt} 127.0.0.1:${pc}`);
      await h.until('the till listed', async () => (await customer.table('nearby.dat'))[till.id()], 10000, 5);
      figures.discovery.push(Date.now() - started);
      await h.until('linked', async () => (await customer.table('nearby.dat'))[till.id()]?.active, 10000, 5);
      figures.link.push(await sale(customer, till, `L-${i}`));
    }
    const m = { discovery: median(figures.discovery), service: median(figures.service), link: median(figures.link) };
    console.log(JSON.stringify(figures));
    console.log(`median over ${rounds} rounds: discovery ${m.discovery} ms (goal 2000); payment to "paid": ` +
      `service ${m.service} ms (base), link ${m.link} ms, ratio link/service ${(m.link / m.service).toFixed(4)}`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
