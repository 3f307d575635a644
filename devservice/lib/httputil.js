'use strict';
// Small pieces shared by both hosts: content types, answers, the request log.

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.dat': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.gz': 'application/gzip',
  '.sig': 'text/plain; charset=us-ascii',
};

function contentType(name) {
  const dot = name.lastIndexOf('.');
  return (dot >= 0 && TYPES[name.slice(dot).toLowerCase()]) || 'application/octet-stream';
}

function send(req, res, status, body, type = 'text/plain; charset=utf-8') {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  res.setHeader('Content-Type', type);
  res.setHeader('Content-Length', bytes.length);
  // The client adds ?_=<n> to defeat caches; say the same for anything between.
  res.setHeader('Cache-Control', 'no-store');
  res.writeHead(status);
  res.end(req.method === 'HEAD' ? undefined : bytes);
}

function sendJson(req, res, status, value) {
  send(req, res, status, JSON.stringify(value), 'application/json');
}

/// Wraps a handler with the one-line-per-request log and a last-resort 500.
function logged(label, handler, log) {
  return (req, res) => {
    const start = process.hrtime.bigint();
    res.on('finish', () => {
      if (!log) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      const size = res.getHeader('Content-Length') ?? '-';
      log(`${new Date().toISOString()} ${label} ${req.method} ${req.url} ${res.statusCode} ${size} ${ms.toFixed(1)}ms`);
    });
    Promise.resolve()
      .then(() => handler(req, res))
      .catch((err) => {
        process.stderr.write(`${label}: ${req.method} ${req.url}: ${err && err.stack ? err.stack : err}\n`);
        if (!res.headersSent) send(req, res, 500, 'internal error\n');
        else res.destroy();
      });
  };
}

/// The request path, percent-decoded, or null when it cannot be decoded.
function requestPath(req) {
  try {
    return decodeURIComponent(new URL(req.url, 'http://host').pathname);
  } catch {
    return null;
  }
}

module.exports = { contentType, send, sendJson, logged, requestPath };
