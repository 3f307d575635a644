'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { serve, request } = require('./helpers');

const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' }; // what the client's POST carries

test('the API refuses what the client never sends', async (t) => {
  const s = await serve(t);
  const url = `${s.webUrl}production/auth`;
  assert.equal((await request(url)).status, 405);
  assert.equal((await request(url, { method: 'POST', body: 'not json', headers: FORM })).status, 400);
  assert.equal((await request(url, { method: 'POST', body: '{"other":1}', headers: FORM })).status, 400);
  const huge = await request(url, { method: 'POST', body: Buffer.alloc(9 * 1024 * 1024, 0x61), headers: FORM }).catch(
    (err) => ({ status: err.code }), // the host may close the connection while the body is still arriving
  );
  assert.ok(huge.status === 413 || huge.status === 'EPIPE' || huge.status === 'ECONNRESET', String(huge.status));
  // The host is still serving afterwards.
  assert.equal((await request(`${s.webUrl}mobile.txt?_=1`)).status, 200);
});
