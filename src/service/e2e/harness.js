'use strict';
// Fixtures for end-to-end tests of the headless service: parvel-service
// processes ("devices") with their own XDG folders, driven over their sockets
// like another local program would, against the stand-in service on the
// client's default ports.

const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const shell = require('../../shell/e2e/harness');

const { until, sleep, freshFolders, pipeCall, SOURCE } = shell;
const SERVICE = process.env.PARVEL_SERVICE_BINARY;
const LOGIN_CODE = '123456';

/// The stand-in with a private state file and the fixed log-in code.
async function startStandIn(t, dir, options = {}) {
  return shell.startStandIn(t, {
    state: path.join(dir, 'standin-state.json'), reset: true, loginCode: LOGIN_CODE, ...options,
  });
}

/// Fresh XDG folders removed only after the devices using them have ended.
function deviceFolders(t) {
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'parvel-device-'));
  const dirs = { root, data: path.join(root, 'data'), config: path.join(root, 'config'), run: path.join(root, 'run') };
  for (const d of [dirs.data, dirs.config, dirs.run]) fs.mkdirSync(d, { mode: 0o700 });
  dirs.devices = [];
  t.after(async () => {
    for (const d of dirs.devices) await d.stop('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  });
  return dirs;
}

/// One device: a parvel-service process with fresh folders (or the given ones).
function startDevice(t, dirs = deviceFolders(t), args = ['/noupdate']) {
  const device = { dirs, log: '', exit: null };
  const proc = spawn(SERVICE, args, {
    env: { ...process.env, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.run },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  device.proc = proc;
  proc.stderr.on('data', (d) => { device.log += d.toString(); });
  device.exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    device.exit = { code, signal };
    resolve(device.exit);
  }));
  if (dirs.devices) dirs.devices.push(device);
  else t.after(() => { if (!device.exit) proc.kill('SIGKILL'); });
  device.call = async (name, first = '', second = '') => {
    // The socket appears once the service runs its pipe server.
    return until(`${name} answered`, async () => {
      try { return { text: await pipeCall(dirs.run, name, first, second) }; } catch { return null; }
    }, 20000, 50).then((r) => r.text);
  };
  device.stop = async (signal = 'SIGTERM') => {
    if (device.exit) return device.exit;
    proc.kill(signal);
    return device.exited;
  };
  device.table = async (name) => JSON.parse((await device.call('Load', name)) || '{}');
  /// The device id, from the ids of its own messages on disk.
  device.id = () => {
    const file = path.join(dirs.data, 'parvel', 'data', 'messages.dat');
    if (!fs.existsSync(file)) return '';
    const list = JSON.parse(fs.readFileSync(file, 'latin1').slice(4)).mess || [];
    for (const m of list) {
      const payload = JSON.parse(m.mess.split('~').slice(3).join('~'));
      if (payload.devid && m.mess.startsWith('~~~')) return payload.devid;
    }
    return '';
  };
  device.records = () => {
    const file = path.join(dirs.data, 'parvel', 'data', 'messages.dat');
    if (!fs.existsSync(file)) return [];
    return JSON.parse(fs.readFileSync(file, 'latin1').slice(4)).mess || [];
  };
  return device;
}

/// Pushes received by one connection that only listens.
function listen(t, runDir) {
  const socket = path.join(runDir, 'parvel', 'PARVEL_SERVER_ACTION');
  const listener = { pushes: [] };
  const conn = net.createConnection(socket);
  let buf = Buffer.alloc(0);
  conn.on('error', () => {});
  conn.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4) {
      const l = buf.readInt32LE(0);
      if (buf.length < 4 + l) return;
      listener.pushes.push(buf.subarray(4, 4 + l - 1).toString('latin1'));
      buf = buf.subarray(4 + l);
    }
  });
  listener.connected = new Promise((resolve) => conn.on('connect', resolve));
  listener.close = () => conn.destroy();
  t.after(() => conn.destroy());
  return listener;
}

/// Signs a device in with the two log-in steps the pages make.
async function signIn(device, phone, code = LOGIN_CODE) {
  await device.call('Post', JSON.stringify({ login: phone }));
  await device.call('Post', JSON.stringify({ login: phone, smscode: code }));
  return until(`${phone} signed in`, async () => (await device.call('GetCookie', 'userid')) === phone, 30000);
}

/// The own entry's balances, as the wallet page shows them.
async function ownDetails(device) {
  const table = await device.table('account.dat');
  return table['-'] ? table['-'].details : '';
}

/// A loopback port free for TCP and UDP right now (the nearby link uses both).
async function freeLoopbackPort() {
  for (let i = 0; i < 20; i++) {
    const port = await new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const udpFree = await new Promise((resolve) => {
      const u = dgram.createSocket('udp4');
      u.on('error', () => resolve(false));
      u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
    });
    if (udpFree) return port;
  }
  throw new Error('no free loopback port');
}

module.exports = { freeLoopbackPort, ...shell, SOURCE, SERVICE, LOGIN_CODE, startStandIn, startDevice, listen, signIn, ownDetails, until, sleep };
