'use strict';
// Shared fixtures for the service tests: a service on free ports over
// temporary folders, and a request helper that trusts the development CA.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const https = require('node:https');
const { startService } = require('../../lib/service');

const DEVSERVICE = path.resolve(__dirname, '..', '..');
const CA = fs.readFileSync(path.join(DEVSERVICE, 'tls', 'cert.pem'));

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-devservice-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/// Writes { "a/b.html": "text" | Buffer } below dir.
function writeTree(dir, files) {
  for (const [name, body] of Object.entries(files)) {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, body);
  }
}

/// A running service for one test, closed after it. Options go to startService.
async function serve(t, options = {}) {
  // Each service gets its own state file from the demo data, never the tree's.
  const state = options.state || path.join(tempDir(t), 'state.json');
  const service = await startService({
    webPort: 0, contentPort: 0, quiet: true, warn: () => {}, reset: !options.state, ...options, state,
  });
  t.after(() => service.close());
  return service;
}

/// One request; answers { status, headers, body: Buffer }. rawPath sends a
/// path as it is, without the URL parser's clean-up of "..". ca 'system'
/// trusts only the system's certificate store.
function request(url, { method = 'GET', body = null, ca = CA, headers = {}, rawPath = null } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  const opts = {
    method, ca: ca === 'system' ? undefined : ca, headers, agent: false,
    hostname: u.hostname, port: u.port, path: rawPath ?? u.pathname + u.search,
  };
  return new Promise((resolve, reject) => {
    const req = lib.request(opts, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

/// Parses a mobile.txt text the way the client does: first line ignored,
/// "name,digest" lines; answers a Map name -> digest.
function parseListing(text) {
  const lines = text.split('\n').slice(1);
  const map = new Map();
  for (const line of lines) {
    const fields = line.split(',');
    if (fields.length >= 2) map.set(fields[0], fields[1]);
  }
  return map;
}

module.exports = { DEVSERVICE, CA, tempDir, writeTree, serve, request, parseListing };
