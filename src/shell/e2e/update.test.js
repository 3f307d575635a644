'use strict';
// End to end: the upgrade offer and the update hand-off with an installed copy
// of the client in a temporary folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const KEY = fs.readFileSync(path.join(h.SOURCE, 'devservice', 'keys', 'service-private.pem'));

/// A copy of the built client with its bridge, as an installation.
function install(dirs) {
  const dir = path.join(dirs.root, 'install');
  fs.mkdirSync(path.join(dir, 'parvel-bridge'), { recursive: true });
  const built = path.dirname(h.CLIENT);
  fs.copyFileSync(h.CLIENT, path.join(dir, 'parvel'));
  fs.chmodSync(path.join(dir, 'parvel'), 0o755);
  for (const f of fs.readdirSync(path.join(built, 'parvel-bridge')))
    fs.copyFileSync(path.join(built, 'parvel-bridge', f), path.join(dir, 'parvel-bridge', f));
  return path.join(dir, 'parvel');
}

/// The same program with a few bytes more: a "newer" file that still runs.
function newerProgram(dirs, tag) {
  const file = path.join(dirs.root, `parvel-${tag}`);
  fs.writeFileSync(file, Buffer.concat([fs.readFileSync(h.CLIENT), Buffer.from(`\n${tag}\n`)]));
  return file;
}

/// Ends, by process id, the processes running the file at `program` (the
/// restarted client is a grandchild of the test, started by the installer).
function killProgramsOf(program) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === program) process.kill(Number(pid), 'SIGKILL');
    } catch {}
  }
}

/// The green of the upgrade arrow, leftmost on the caption strip: the upgrade slot.
function findUpgradeIcon(display, file) {
  h.screenshot(display, file);
  const raw = execFileSync('convert', [file, '-crop', '1280x40+0+0', 'rgb:-']);
  for (let x = 0; x < 1280; x++) {
    for (let y = 0; y < 40; y++) {
      const i = (y * 1280 + x) * 3;
      if (Math.abs(raw[i] - 46) < 20 && Math.abs(raw[i + 1] - 184) < 20 && Math.abs(raw[i + 2] - 92) < 20) return { x, y };
    }
  }
  return null;
}

test('a newer signed program on the web host is offered, installed and started', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  const installed = install(dirs);
  const newer = newerProgram(dirs, 'v2');
  await h.startStandIn(t, { program: newer });
  const client = h.startClient(t, display, dirs, [], installed);
  await h.waitForPage(client, 'start\\.html');
  await h.until('the upgrade offer', () => client.log.includes('Upgrade offered:'), 10000);
  await h.sleep(1500);
  const icon = findUpgradeIcon(display, path.join(dirs.root, 'offer.png'));
  assert.ok(icon, 'the upgrade slot shows its picture');

  execFileSync('xdotool', ['mousemove', String(icon.x + 4), String(icon.y + 2), 'click', '1'], { env: { ...process.env, DISPLAY: display } });
  // The confirmation box: OK is its default answer.
  await h.sleep(1500);
  execFileSync('xdotool', ['mousemove', '640', '400'], { env: { ...process.env, DISPLAY: display } });
  execFileSync('xdotool', ['key', 'Return'], { env: { ...process.env, DISPLAY: display } });
  const exit = await Promise.race([client.exited, h.sleep(15000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, signal: null }, 'the old instance ends at once');
  // The installer copies itself over the installed file and starts it again.
  await h.until('the installed file replaced', () => fs.readFileSync(installed).equals(fs.readFileSync(newer)), 10000);
  await h.until('the restarted client', () => (client.log.match(/Page loaded: \S*start\.html/g) || []).length >= 2, 60000);
  t.after(() => killProgramsOf(installed));
});

test('a program file with a bad signature is never offered', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  const installed = install(dirs);
  await h.startStandIn(t);
  // A different program file waits in the UI folder, its signature made over other bytes.
  const win32 = path.join(dirs.data, 'parvel', 'run', '_win32');
  fs.mkdirSync(win32, { recursive: true });
  const bytes = fs.readFileSync(newerProgram(dirs, 'v3'));
  fs.writeFileSync(path.join(win32, 'parvel.exe'), bytes);
  fs.writeFileSync(path.join(win32, 'parvel.exe.sig'),
    crypto.sign('sha256', Buffer.concat([bytes, Buffer.from('x')]), KEY).toString('base64'));
  const client = h.startClient(t, display, dirs, [], installed);
  await h.waitForPage(client, 'start\\.html');
  await h.sleep(2000);
  assert.ok(!client.log.includes('Upgrade offered:'), client.log);

  // The control: the same file correctly signed is offered.
  client.proc.kill('SIGKILL');
  await client.exited;
  fs.writeFileSync(path.join(win32, 'parvel.exe.sig'), crypto.sign('sha256', bytes, KEY).toString('base64'));
  const again = h.startClient(t, display, dirs, [], installed);
  await h.waitForPage(again, 'start\\.html');
  await h.until('the upgrade offer', () => again.log.includes('Upgrade offered:'), 10000);
});
