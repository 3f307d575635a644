'use strict';
// The service API on the web host: HTTPS POST of a JSON body to
// "/production/auth" (and "/production/auth-dev" for clients started with /dev).
//
// The exchange itself (log-in, signed requests, certificates, uploads) is not
// served yet. Bodies are already read, size-checked and parsed here, and the
// two kinds of body the client sends are told apart, so the exchange can be
// filled in behind exchange() and upload() without touching the hosts.
//
// Until then every request is answered 501 with a JSON reason. The client
// retries that like any failure and keeps its messages pending, which is what
// it would do with the real service unreachable.

const { send, sendJson } = require('../httputil');

const PATHS = { '/production/auth': { dev: false }, '/production/auth-dev': { dev: true } };

// Uploads carry whole content files as base64; leave room for a few megabytes.
const MAX_BODY_BYTES = 8 * 1024 * 1024;

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    let chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      if (chunks === null) return; // over the limit: the rest is dropped
      size += chunk.length;
      if (size > limit) {
        chunks = null;
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (chunks !== null) resolve(Buffer.concat(chunks));
    });
    req.on('error', reject);
  });
}

/// Makes the API handler. ctx gives what the exchange will need: the service
/// key (privateKeyPem) and the content store (content) for uploads.
function createApi(ctx = {}) {
  function notImplemented(kind, dev) {
    return {
      status: 501,
      body: { error: 'not implemented yet', request: kind, endpoint: dev ? 'auth-dev' : 'auth' },
    };
  }

  // A message exchange: {"mess": ..., "dstack"?: ...} (one object, or the
  // array the client wraps around it).
  function exchange(_request, endpoint) {
    return notImplemented('exchange', endpoint.dev);
  }

  // A content upload: {"save": signed {"user","name","ver","data"}}.
  function upload(request, _endpoint) {
    const { createUpload } = require('./upload');
    return createUpload({
      content: ctx.content,
      privateKeyPem: ctx.privateKeyPem,
      lookupDeviceKey: ctx.lookupDeviceKey || (() => null),
      lookupUserFolder: ctx.lookupUserFolder || (() => null),
    }).upload(request);
  }

  /// Answers true when it handled the request (it owns the path).
  function handles(pathname) {
    return Object.prototype.hasOwnProperty.call(PATHS, pathname);
  }

  async function handle(req, res, pathname) {
    const endpoint = PATHS[pathname];
    if (req.method !== 'POST') {
      res.setHeader('Allow', 'POST');
      sendJson(req, res, 405, { error: 'use POST' });
      return;
    }
    let body;
    try {
      body = await readBody(req, MAX_BODY_BYTES);
    } catch (err) {
      if (err.status === 413) {
        // Answer at once and drop the connection rather than read the rest.
        res.setHeader('Connection', 'close');
        res.on('finish', () => req.destroy());
        sendJson(req, res, 413, { error: 'body too large' });
      }
      else if (!res.headersSent) send(req, res, 400, 'bad request\n');
      return;
    }
    // The client posts the body "up to its first NUL" with libcurl's form type.
    let text = body.toString('utf8');
    const nul = text.indexOf('\0');
    if (nul >= 0) text = text.slice(0, nul);
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      sendJson(req, res, 400, { error: 'body is not JSON' });
      return;
    }
    const first = Array.isArray(request) ? request[0] : request;
    let answer;
    if (first && typeof first === 'object' && typeof first.save === 'string') answer = upload(request, endpoint);
    else if (first && typeof first === 'object' && typeof first.mess === 'string') answer = exchange(request, endpoint);
    else answer = { status: 400, body: { error: 'expected "mess" or "save"' } };
    sendJson(req, res, answer.status, answer.body);
  }

  return { handles, handle, ctx };
}

module.exports = { createApi, MAX_BODY_BYTES };
