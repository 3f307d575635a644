#!/usr/bin/env node
'use strict';
// Start-up benchmark: the time from process start to the start page's
// load-finished with a cached UI folder, and the idle resident memory of the
// browser process, for the client and, in the same run, for a bare WebKitGTK
// program loading the same page. Rounds alternate between the two.
//
//   node bench/startup/startup_bench.js <build-dir> [rounds]
//
// Runs its own Xvfb and stand-in service (ports 8443 and 8080 must be free).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

const SOURCE = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.argv[2] || path.join(SOURCE, 'build'));
const ROUNDS = Number(process.argv[3] || 5);
const CLIENT = path.join(BUILD, 'src', 'shell', 'parvel');
const BARE = path.join(BUILD, 'bench', 'startup', 'bench_startup_bare');
const { startService } = require(path.join(SOURCE, 'devservice', 'lib', 'service'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

/// Starts a program and answers { ms, rssKiB } once it reports the page loaded
/// and has idled for two seconds; then ends it.
function measure(program, args, env) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const proc = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    let done = false;
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`no page from ${program}\n${log}`)); }, 60000);
    proc.stderr.on('data', async (d) => {
      log += d.toString();
      if (done || !/Page loaded: \S*start\.html/.test(log)) return;
      done = true;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      await sleep(2000);
      const rss = rssKiB(proc.pid);
      clearTimeout(timer);
      proc.kill('SIGKILL');
      proc.on('exit', () => resolve({ ms, rssKiB: rss }));
    });
  });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function main() {
  for (const f of [CLIENT, BARE]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build it first`);
  let n = 150;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`)) n++;
  const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  const service = await startService({ webPort: 8443, contentPort: 8080, quiet: true, warn: () => {} });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-bench-'));
  try {
    for (const d of ['data', 'config', 'run']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
    await sleep(500);
    const env = {
      ...process.env, DISPLAY: `:${n}`, NO_AT_BRIDGE: '1',
      XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_RUNTIME_DIR: path.join(root, 'run'),
    };
    // A first start fills the UI folder; the measured starts use it cached.
    await measure(CLIENT, [], env);
    const page = `file://${path.join(root, 'data', 'parvel', 'run', 'start.html')}`;
    const client = [];
    const bare = [];
    for (let i = 0; i < ROUNDS; i++) {
      client.push(await measure(CLIENT, [], env));
      bare.push(await measure(BARE, [page], env));
    }
    const row = (name, xs) => {
      const ms = median(xs.map((x) => x.ms));
      const mib = median(xs.map((x) => x.rssKiB)) / 1024;
      console.log(`${name.padEnd(22)} start to page: ${ms.toFixed(0).padStart(5)} ms   idle RSS: ${mib.toFixed(1).padStart(6)} MiB`);
      return { ms, mib };
    };
    console.log(`${ROUNDS} rounds, medians`);
    const c = row('parvel', client);
    const b = row('bare WebKitGTK', bare);
    console.log(`ratio (goal <= 1.3)     time: ${(c.ms / b.ms).toFixed(2)}   memory: ${(c.mib / b.mib).toFixed(2)}`);
  } finally {
    await service.close();
    xvfb.kill('SIGTERM');
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
