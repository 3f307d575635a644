'use strict';
// End to end through the real pages: a demo user signs in on start.html with
// the stand-in's fixed code, the client switches to index.html and shows the
// demo balances, and signing out returns to start.html as a new device.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const service = require('../../service/e2e/harness');

const CONSUMER = '+62-812-5550101';

/// Device ids of the log-in requests this client made, oldest first.
function loginDevices(dirs) {
  const file = path.join(dirs.data, 'parvel', 'data', 'messages.dat');
  if (!fs.existsSync(file)) return [];
  return (JSON.parse(fs.readFileSync(file, 'latin1').slice(4)).mess || [])
    .filter((m) => m.mess.startsWith('~~~'))
    .map((m) => JSON.parse(m.mess.slice(3)))
    .sort((a, b) => (a.id < b.id ? -1 : 1))
    .map((p) => p.devid);
}

test('a demo user signs in through start.html, sees the wallet, and signs out', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await service.startStandIn(t, h.tempDir(t));
  const wd = await h.startWebDriver(t, display, dirs);
  await h.until('the start page', async () => /start\.html$/.test(await wd.url()), 60000, 250);

  await wd.run(`document.getElementById('login').value = arguments[0];
    document.getElementById('send-code').click();`, [CONSUMER]);
  await h.until('the code step', async () => wd.run('return !document.getElementById("step-2").hidden'), 10000, 100);
  await wd.run(`document.getElementById('smscode').value = arguments[0];
    document.getElementById('sign-in').click();`, [service.LOGIN_CODE]);
  // The "account" update sends every page to the start page of the new state.
  await h.until('index.html', async () => /index\.html$/.test(await wd.url()), 60000, 250);
  const wallet = await h.until('the demo balances', async () => {
    const text = await wd.run('return document.body ? document.body.innerText : ""');
    return /EUR/.test(text) && text;
  }, 30000, 250);
  assert.match(wallet, /EUR/);
  const signedInAs = loginDevices(dirs);
  assert.ok(signedInAs.length >= 2, 'both log-in steps were sent');

  await wd.run(`const d = document.getElementById('confirm');
    document.getElementById('sign-out').click();
    if (d && d.open) { d.returnValue = 'yes'; d.close('yes'); }`);
  await h.until('start.html again', async () => /start\.html$/.test(await wd.url()), 30000, 250);
  // A new device id: the next log-in request carries it.
  await wd.run(`document.getElementById('login').value = arguments[0];
    document.getElementById('send-code').click();`, [CONSUMER]);
  // Ids begin with the device id, so the new device's records may sort anywhere.
  const fresh = await h.until('a log-in request from a new device id', () =>
    loginDevices(dirs).find((d) => !signedInAs.includes(d)), 30000, 200);
  const old = signedInAs[signedInAs.length - 1];
  assert.ok(signedInAs.every((d) => d === old), 'both log-in steps came from one device');
  assert.notEqual(fresh, old);
  assert.equal(fresh.slice(0, 8), old.slice(0, 8), 'the device tag stays');
});

test('a cookie set just before "exit" is there after the next start', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const client = h.startClient(t, display, dirs);
  await h.waitForPage(client, 'start\\.html');
  assert.equal(await h.pipeCall(dirs.run, 'SetCookie', 'till', 'T-7'), '');
  assert.equal(await h.pipeCall(dirs.run, 'Request', 'exit', ''), '1');
  const exit = await Promise.race([client.exited, h.sleep(15000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, signal: null });
  const again = h.startClient(t, display, dirs);
  await h.waitForPage(again, 'start\\.html');
  assert.equal(await h.pipeCall(dirs.run, 'GetCookie', 'till', ''), 'T-7');
});
