'use strict';
// The stand-in service: the web host (interface files, program files and the
// API) over HTTPS, and the content host over plain HTTP.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { WebListing } = require('./weblisting');
const { ProgramFiles } = require('./program');
const { ContentRepository } = require('./contentrepo');
const { contentSegments } = require('./names');
const { createApi } = require('./api');
const { contentType, send, logged, requestPath } = require('./httputil');

const HERE = path.resolve(__dirname, '..');

const DEFAULTS = {
  host: '127.0.0.1',
  webPort: 8443, // the client's default web host and API host
  contentPort: 8080, // the client's default content host
  www: path.join(HERE, 'www'),
  content: path.join(HERE, 'content'),
  tlsCert: path.join(HERE, 'tls', 'cert.pem'),
  tlsKey: path.join(HERE, 'tls', 'key.pem'),
  serviceKey: path.join(HERE, 'keys', 'service-private.pem'),
  program: null,
  quiet: false,
  state: null, // the API's state file; null: devservice/state/state.json
  reset: false, // start the API from the demo data
  loginCode: null, // a fixed log-in code (tests, demos)
  webDelayMs: 0, // each web-host file answered this much later (tests that watch a download)
};

function webHandler(listing, api, delayMs = 0) {
  const handler = (req, res) => {
    const pathname = requestPath(req);
    if (pathname === null) return send(req, res, 400, 'bad request\n');
    if (api.handles(pathname)) return api.handle(req, res, pathname);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.setHeader('Allow', 'GET, HEAD');
      return send(req, res, 405, 'method not allowed\n');
    }
    if (pathname === '/mobile.txt') return send(req, res, 200, listing.text(), 'text/plain; charset=utf-8');
    const name = pathname.slice(1);
    const bytes = listing.read(name);
    if (bytes === null) return send(req, res, 404, 'not found\n');
    return send(req, res, 200, bytes, contentType(name));
  };
  if (!(delayMs > 0)) return handler;
  return (req, res) => {
    const pathname = requestPath(req);
    if (pathname !== null && api.handles(pathname)) return handler(req, res);
    setTimeout(() => handler(req, res), delayMs);
  };
}

function contentHandler(repo) {
  return (req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.setHeader('Allow', 'GET, HEAD');
      return send(req, res, 405, 'method not allowed\n');
    }
    const pathname = requestPath(req);
    const segments = pathname === null ? null : contentSegments(pathname);
    if (segments === null) return send(req, res, 404, 'not found\n');
    const bytes = repo.read(segments);
    if (bytes === null) return send(req, res, 404, 'not found\n');
    return send(req, res, 200, bytes, contentType(segments[segments.length - 1]));
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

/// Starts both hosts. Answers { webUrl, contentUrl, webPort, contentPort,
/// listing, content, close() }. Port 0 picks a free port.
async function startService(options = {}) {
  const o = { ...DEFAULTS, ...options };
  const log = o.quiet ? null : o.log || ((line) => process.stdout.write(line + '\n'));
  const warn = o.warn || ((text) => process.stderr.write(`warning: ${text}\n`));

  const privateKeyPem = fs.readFileSync(o.serviceKey, 'utf8');
  const program = o.program ? new ProgramFiles(path.resolve(o.program), privateKeyPem, { warn }) : null;
  const listing = new WebListing(o.www, { program, warn });
  listing.text(); // fails early on a missing www folder
  const content = new ContentRepository(o.content);
  const api = createApi({
    privateKeyPem,
    content,
    statePath: o.state,
    reset: o.reset,
    loginCode: o.loginCode,
    log: o.codeLog,
    now: o.now,
    warn,
  });

  const web = https.createServer(
    { cert: fs.readFileSync(o.tlsCert), key: fs.readFileSync(o.tlsKey) },
    logged('web', webHandler(listing, api, o.webDelayMs), log),
  );
  const contentServer = http.createServer(logged('content', contentHandler(content), log));

  const webPort = await listen(web, o.webPort, o.host);
  let contentPort;
  try {
    contentPort = await listen(contentServer, o.contentPort, o.host);
  } catch (err) {
    web.close();
    throw err;
  }
  const hostText = o.host.includes(':') ? `[${o.host}]` : o.host;
  return {
    webPort,
    contentPort,
    webUrl: `https://${hostText}:${webPort}/`,
    contentUrl: `http://${hostText}:${contentPort}/`,
    listing,
    content,
    api,
    close() {
      const closing = [web, contentServer].map(
        (s) =>
          new Promise((resolve) => {
            s.close(() => resolve());
            s.closeAllConnections();
          }),
      );
      return Promise.all(closing);
    },
  };
}

module.exports = { startService, DEFAULTS };
