'use strict';
// Mutated client texts (bounded, seeded) never crash the exchange: every
// answer is 200 with JSON objects, or 400 for a body that is no request, and
// balances stay whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { serve, tempDir, request } = require('./helpers');
const { Device } = require('./client');

// A small deterministic generator, so a failure repeats.
function rng(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 0x100000000;
  };
}

function mutate(text, r) {
  const chars = [...text];
  const n = 1 + Math.floor(r() * 4);
  for (let i = 0; i < n; i++) {
    const at = Math.floor(r() * chars.length);
    const pick = r();
    if (pick < 0.3) chars.splice(at, 1);
    else if (pick < 0.6) chars.splice(at, 0, '~:"{}|.-\\0'[Math.floor(r() * 10)]);
    else if (pick < 0.8) chars[at] = String.fromCharCode(32 + Math.floor(r() * 95));
    else chars.splice(at, Math.floor(r() * 40));
  }
  return chars.join('');
}

test('mutated log-ins, requests, payments and acknowledgements are answered, never crash', async (t) => {
  const dir = tempDir(t);
  const state = path.join(dir, 'state.json');
  const s = await serve(t, { content: dir, state, reset: true, loginCode: '123456' });
  const api = `${s.webUrl}production/auth`;
  const payer = new Device(api);
  await payer.signIn('+62-812-5550101', '123456');
  const shop = new Device(api);
  await shop.signIn('+62-813-5550202', '123456');
  const pay = payer.signed({ to: 'MC-5550300', todev: shop.devid, request: 'transaction', amount: '', currency: 'EUR', value: '1' });
  await payer.send(pay);
  const seeds = [
    JSON.stringify([{ mess: payer.step1('+62-812-5550101') }]),
    JSON.stringify([{ mess: payer.signed({ request: 'sync' }) }]),
    JSON.stringify([{ mess: payer.signed({ to: 'MC-5550300', todev: '.5550300', request: 'transaction', amount: '', currency: 'EUR', value: '2' }) }]),
    JSON.stringify({ mess: pay, dstack: shop.ack(pay) }),
  ];
  const r = rng(20261215);
  const ITERATIONS = 300;
  for (let i = 0; i < ITERATIONS; i++) {
    const body = mutate(seeds[i % seeds.length], r);
    const res = await request(api, { method: 'POST', body, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    assert.ok(res.status === 200 || res.status === 400, `${res.status} for ${body}`);
    if (res.status === 200) {
      const items = JSON.parse(`[${res.body}]`);
      assert.ok(items.every((o) => o && typeof o === 'object'), body);
    }
  }
  // Whatever got through, the books balance: value was only moved, never made.
  const data = JSON.parse(fs.readFileSync(state, 'utf8'));
  const total = (cur) =>
    [...Object.values(data.users), ...Object.values(data.merchants)]
      .reduce((sum, a) => sum + Math.round(Number(a.balances[cur] || 0) * 100), 0);
  assert.equal(total('EUR'), 12050 + 1500 + 34000);
  assert.equal(total('IDR'), (250000 + 50000 + 1200000) * 100);
});
