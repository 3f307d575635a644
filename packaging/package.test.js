'use strict';
// The Debian package, built by cpack from this build and unpacked with dpkg -x
// into a temporary root (no root rights needed): its file list and fields, the
// menu entry, the user unit, and the installed programs run from that root
// with fresh XDG folders against the stand-in service on ports of its own,
// named by a settings file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require(path.join(process.env.PARVEL_SOURCE_DIR || path.resolve(__dirname, '..'), 'src', 'shell', 'e2e', 'harness'));

const BUILD = process.env.PARVEL_BUILD_DIR || path.join(h.SOURCE, 'build');
const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256];
const CA = path.join(h.SOURCE, 'devservice', 'tls', 'cert.pem');

const pkg = {};

test.before(() => {
  pkg.dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'parvel-package-'));
  execFileSync('cpack', ['-G', 'DEB', '--config', path.join(BUILD, 'CPackConfig.cmake'), '-B', path.join(pkg.dir, 'out')], {
    stdio: ['ignore', 'ignore', 'pipe'], timeout: 400000,
  });
  const debs = fs.readdirSync(path.join(pkg.dir, 'out')).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package: ${debs}`);
  pkg.deb = path.join(pkg.dir, 'out', debs[0]);
  pkg.root = path.join(pkg.dir, 'root');
  execFileSync('dpkg-deb', ['-x', pkg.deb, pkg.root]);
});
test.after(() => fs.rmSync(pkg.dir, { recursive: true, force: true }));

const field = (name) => execFileSync('dpkg-deb', ['-f', pkg.deb, name]).toString().trim();
const inRoot = (p) => path.join(pkg.root, p);

/// The regular files of the package as "mode path" ("0755 /usr/bin/parvel").
function fileList() {
  return execFileSync('dpkg-deb', ['-c', pkg.deb]).toString().trim().split('\n')
    .filter((l) => l.startsWith('-'))
    .map((l) => {
      const parts = l.trim().split(/\s+/);
      const mode = parts[0].slice(1).replace(/(...)(...)(...)/, (m, ...g) =>
        g.slice(0, 3).map((p) => (p[0] !== '-' ? 4 : 0) + (p[1] !== '-' ? 2 : 0) + (p[2] !== '-' ? 1 : 0)).join(''));
      return `0${mode} ${parts[parts.length - 1].replace(/^\./, '')}`;
    })
    .sort();
}

/// Width and height from a PNG's header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG', `${file} is a PNG`);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

/// Receives the service manager's notifications on a datagram socket, as
/// systemd does for a unit of Type=notify (node has no Unix datagram sockets).
function notifyListener(t, dir) {
  const socket = path.join(dir, 'notify');
  const proc = spawn('python3', ['-u', '-c', [
    'import socket, sys',
    's = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)',
    's.bind(sys.argv[1])',
    'print("listening")',
    'while True: print(s.recv(4096).decode())',
  ].join('\n'), socket], { stdio: ['ignore', 'pipe', 'inherit'] });
  const listener = { socket, lines: [] };
  proc.stdout.on('data', (d) => listener.lines.push(...d.toString().trim().split('\n')));
  t.after(() => proc.kill('SIGKILL'));
  listener.ready = h.until('the notify socket', () => listener.lines.includes('listening'), 10000);
  return listener;
}

/// Fresh XDG folders, with a settings file of the given text in the user's folder.
function foldersWithSettings(t, text) {
  const dirs = h.freshFolders(t);
  if (text !== undefined) {
    fs.mkdirSync(path.join(dirs.config, 'parvel'), { mode: 0o700 });
    fs.writeFileSync(path.join(dirs.config, 'parvel', 'parvel.conf'), text);
  }
  return dirs;
}

const hostsOf = (standIn) => [
  `web_host = 127.0.0.1:${standIn.webPort}`,
  `dev_web_host = 127.0.0.1:${standIn.webPort}`,
  `api_host = 127.0.0.1:${standIn.webPort}`,
  `content_host = 127.0.0.1:${standIn.contentPort}`,
  `ca_bundle = ${CA}`,
  '',
].join('\n');

/// The installed parvel-service (or the given program), started from the unpacked root.
function startService(t, dirs, args = [], extraEnv = {}, program = '/usr/bin/parvel-service') {
  const service = { log: '', exit: null };
  service.proc = spawn(inRoot(program), args, {
    env: { ...process.env, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.run, ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  service.proc.stderr.on('data', (d) => { service.log += d.toString(); });
  service.exited = new Promise((resolve) => service.proc.on('exit', (code, signal) => {
    service.exit = { code, signal };
    resolve(service.exit);
  }));
  t.after(() => { if (!service.exit) service.proc.kill('SIGKILL'); });
  service.call = (name, first = '', second = '') => h.until(`${name} answered`, async () => {
    try { return { text: await h.pipeCall(dirs.run, name, first, second) }; } catch { return null; }
  }, 20000, 50).then((r) => r.text);
  return service;
}

test('the package holds the programs, the bridge, the menu entry, its icons, the unit and nothing else', () => {
  const expected = [
    '0755 /usr/bin/parvel',
    '0755 /usr/bin/parvel-service',
    '0644 /usr/lib/parvel/parvel-bridge/libparvel_bridge.so',
    '0644 /usr/lib/systemd/user/parvel-service.service',
    '0644 /usr/share/applications/parvel.desktop',
    '0644 /usr/share/doc/parvel/parvel.conf.example',
    ...ICON_SIZES.map((n) => `0644 /usr/share/icons/hicolor/${n}x${n}/apps/parvel.png`),
  ].sort();
  assert.deepEqual(fileList(), expected);

  assert.equal(field('Package'), 'parvel');
  assert.match(field('Version'), /^1\.15-1$/);
  assert.equal(field('Architecture'), execFileSync('dpkg', ['--print-architecture']).toString().trim());
  // From the shared libraries the programs link.
  const depends = field('Depends');
  for (const lib of ['libc6', 'libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libssl3']) {
    assert.match(depends, new RegExp(`(^|, )${lib.replace(/\./g, '\\.')} \\(>= `), `Depends names ${lib}: ${depends}`);
  }
  // No maintainer scripts: removing the package leaves nothing behind.
  const control = execFileSync('dpkg-deb', ['-I', pkg.deb]).toString();
  assert.doesNotMatch(control, /\b(preinst|postinst|prerm|postrm)\b/);
});

test('dpkg installs it into a root of its own and removes every file again on purge', () => {
  // A private dpkg database: no root rights, nothing of this machine touched.
  const root = path.join(pkg.dir, 'dpkg-root');
  const admin = path.join(root, 'var', 'lib', 'dpkg');
  for (const d of ['info', 'updates']) fs.mkdirSync(path.join(admin, d), { recursive: true });
  fs.writeFileSync(path.join(admin, 'status'), '');
  const dpkg = (...args) => execFileSync('dpkg', ['--force-not-root', '--log=/dev/null', `--root=${root}`, ...args], {
    env: { ...process.env, PATH: `${process.env.PATH}:/usr/sbin:/sbin` }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  // The libraries it depends on are this machine's, not the private root's.
  dpkg('--force-depends', '-i', pkg.deb);
  assert.ok(fs.existsSync(path.join(root, 'usr', 'bin', 'parvel')));
  dpkg('-P', 'parvel');
  const left = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (p === admin) continue;
      left.push(p);
      if (e.isDirectory()) walk(p);
    }
  };
  walk(root);
  assert.deepEqual(left.map((p) => path.relative(root, p)).sort(), ['var', 'var/lib']);
});

test('the menu entry validates and names an installed program and icon', () => {
  const desktop = inRoot('usr/share/applications/parvel.desktop');
  execFileSync('desktop-file-validate', [desktop]);  // throws with its findings
  const text = fs.readFileSync(desktop, 'utf8');
  const program = text.match(/^Exec=(\S+)/m)[1];
  fs.accessSync(inRoot(path.join('usr/bin', program)), fs.constants.X_OK);
  const icon = text.match(/^Icon=(\S+)/m)[1];
  for (const n of ICON_SIZES) {
    assert.deepEqual(pngSize(inRoot(`usr/share/icons/hicolor/${n}x${n}/apps/${icon}.png`)), [n, n]);
  }
});

test('the user unit\'s service, told the stand-in\'s hosts by a settings file, reports ready, answers "Version", downloads from there and ends cleanly on SIGTERM', async (t) => {
  // What systemd runs and how it stops it.
  const unit = fs.readFileSync(inRoot('usr/lib/systemd/user/parvel-service.service'), 'utf8');
  assert.match(unit, /^Type=notify$/m);
  assert.match(unit, /^KillSignal=SIGTERM$/m);
  const [exec, ...unitArgs] = unit.match(/^ExecStart=(.*)$/m)[1].trim().split(/\s+/);
  assert.equal(exec, '/usr/bin/parvel-service');
  // systemd's own check of the unit, with the program where dpkg -x put it.
  const checked = path.join(pkg.dir, 'parvel-service.service');
  fs.writeFileSync(checked, unit.replace(/^ExecStart=\S+/m, `ExecStart=${inRoot(exec)}`));
  execFileSync('systemd-analyze', ['verify', checked], { stdio: ['ignore', 'ignore', 'pipe'] });

  const standIn = await h.startStandIn(t, { webPort: 0, contentPort: 0 });
  const dirs = foldersWithSettings(t, hostsOf(standIn));
  const notify = notifyListener(t, dirs.root);
  await notify.ready;
  const service = startService(t, dirs, unitArgs, { NOTIFY_SOCKET: notify.socket }, exec);

  await h.until('READY=1', () => notify.lines.includes('READY=1'), 20000);
  assert.match(await service.call('Version'), /^1\.15,/);
  const conf = path.join(dirs.config, 'parvel', 'parvel.conf');
  assert.ok(service.log.includes(`Settings file ${conf}: set web_host, dev_web_host, api_host, content_host, ca_bundle`), service.log);
  // The pages came from the stand-in on its own ports: the first download completed.
  const version = path.join(dirs.data, 'parvel', 'run', 'version.dat');
  await h.until('the first download', () => fs.existsSync(version), 60000);
  assert.match(fs.readFileSync(version, 'latin1'), /^[1-9]\d*,1$/);
  assert.ok(fs.existsSync(path.join(dirs.data, 'parvel', 'run', 'start.html')));

  service.proc.kill('SIGTERM');
  assert.deepEqual(await service.exited, { code: 0, signal: null }, service.log);
  await h.until('STOPPING=1', () => notify.lines.includes('STOPPING=1'), 5000);
  // The state was written on the way out, and the pipe is gone.
  assert.ok(fs.existsSync(path.join(dirs.data, 'parvel', 'data', 'settings.dat')));
  assert.ok(!fs.existsSync(path.join(dirs.run, 'parvel', 'PARVEL_SERVER_ACTION')));
});

test('a malformed settings file is reported in one line and the service runs on the build\'s settings', async (t) => {
  const dirs = foldersWithSettings(t, 'web_host = 127.0.0.1:9\napi_host = https://api.example/\n');
  // /noupdate: the build's hosts are the default ports, which other tests use.
  const service = startService(t, dirs, ['/noupdate']);
  assert.match(await service.call('Version'), /^1\.15,/);
  const conf = path.join(dirs.config, 'parvel', 'parvel.conf');
  const lines = service.log.split('\n').filter((l) => l.includes('parvel.conf'));
  assert.deepEqual(lines, [`Settings file ${conf} ignored: line 2: api_host "https://api.example/" is not a host name[:port]`]);
  service.proc.kill('SIGTERM');
  assert.equal((await service.exited).code, 0);
});

test('the menu entry\'s command line starts the installed client, which loads its bridge from lib/parvel and shows the start page', async (t) => {
  const standIn = await h.startStandIn(t, { webPort: 0, contentPort: 0 });
  const display = await h.startXvfb(t);
  const dirs = foldersWithSettings(t, hostsOf(standIn));
  const text = fs.readFileSync(inRoot('usr/share/applications/parvel.desktop'), 'utf8');
  const [program, ...args] = text.match(/^Exec=(.*)$/m)[1].trim().split(/\s+/);
  const client = h.startClient(t, display, dirs, args, inRoot(path.join('usr/bin', program)));

  const page = await h.waitForPage(client, 'start\\.html', 90000);
  assert.equal(page, `file://${dirs.data}/parvel/run/start.html`);
  // WebKit's web process mapped the bridge from the package's private folder.
  const bridge = fs.realpathSync(inRoot('usr/lib/parvel/parvel-bridge/libparvel_bridge.so'));
  await h.until('the bridge in a web process', () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).some((p) => {
    try { return fs.readFileSync(`/proc/${p}/maps`, 'latin1').includes(bridge); } catch { return false; }
  }), 20000);
  client.proc.kill('SIGTERM');
  await client.exited;
});
