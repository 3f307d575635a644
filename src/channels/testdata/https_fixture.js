// Small HTTPS server for the HttpFetch, Comm and Updater tests (Node standard
// library only). Prints "PORT <n>" once it listens on a free port.
//
//   node https_fixture.js --cert C --key K [--host H] [--root DIR] [--api-status N]
//
//   /production/...        answers 200 with a JSON echo of the request
//                          (or status N with no body when --api-status is given)
//   /status/<code>         answers that status with the body "status <code>"
//   /flaky/<key>/<n>       500 for the first n requests of key, then 200 "ok"
//   /nul                   200 with a body holding a NUL
//   /stall                 200, sends 5 bytes of a longer body, then nothing
//   /__hits?p=<path>       how many requests reached <path> so far
//   any path with "__500"  always 500
//   anything else          a file under --root (query ignored), else 404
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];

const hits = new Map();
const flaky = new Map();

function send(res, code, body, type) {
  res.writeHead(code, { 'Content-Type': type || 'text/plain', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function handle(req, res, body) {
  const url = new URL(req.url, 'https://fixture');
  const p = url.pathname;
  hits.set(p, (hits.get(p) || 0) + 1);
  let m;
  if (p.startsWith('/production/')) {
    if (args['api-status']) return send(res, Number(args['api-status']), '');
    return send(res, 200, JSON.stringify({
      method: req.method, path: p, ua: req.headers['user-agent'] || '',
      ctype: req.headers['content-type'] || '', body: body.toString('latin1'),
    }), 'application/json');
  }
  if ((m = /^\/status\/(\d+)$/.exec(p))) return send(res, Number(m[1]), 'status ' + m[1]);
  if ((m = /^\/flaky\/([^/]+)\/(\d+)$/.exec(p))) {
    const seen = (flaky.get(m[1]) || 0) + 1;
    flaky.set(m[1], seen);
    return seen <= Number(m[2]) ? send(res, 500, 'try again') : send(res, 200, 'ok');
  }
  if (p === '/stall') {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 1000 });
    res.write('hello');
    return;  // the client gives up (low-speed limit) and closes the connection
  }
  if (p === '/nul') return send(res, 200, Buffer.from('ab\0cd', 'latin1'));
  if (p === '/__hits') return send(res, 200, String(hits.get(url.searchParams.get('p')) || 0));
  if (p.includes('__500')) return send(res, 500, 'broken');
  if (args.root) {
    const rel = decodeURIComponent(p).replace(/^\/+/, '');
    const file = path.resolve(args.root, rel);
    if (file.startsWith(path.resolve(args.root) + path.sep)) {
      try {
        if (fs.statSync(file).isFile()) return send(res, 200, fs.readFileSync(file), 'application/octet-stream');
      } catch (e) { /* missing: 404 below */ }
    }
  }
  send(res, 404, 'not found');
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks)));
});
server.listen(0, args.host || '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
