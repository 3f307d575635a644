'use strict';
// The service API on the web host: HTTPS POST of a JSON body to
// "/production/auth" (and "/production/auth-dev" for clients started with /dev).
//
// Bodies are read, size-checked and parsed here, and the two kinds of body the
// client sends are told apart: a message exchange goes to Exchange (log-in,
// signed requests, payments, acknowledgements; see devservice/README.md,
// "Service API"), a content upload to upload(). Exchange answers are status
// 200 and zero or more JSON objects separated by commas (the client wraps
// them in "[" and "]"); 4xx is kept for bodies that are not a request at all.

const crypto = require('node:crypto');
const path = require('node:path');
const { send, sendJson } = require('../httputil');
const { ServiceState } = require('./state');
const { Certifier } = require('./certs');
const { DayFiles } = require('./dayfiles');
const { Exchange } = require('./exchange');

const DEFAULT_STATE = path.resolve(__dirname, '..', '..', 'state', 'state.json');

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

/// Makes the API handler. ctx: the service key (privateKeyPem), the content
/// store (content), the state file (statePath, reset), a fixed log-in code
/// (loginCode), where log-in codes go (log) and the clock (now).
function createApi(ctx = {}) {
  const privateKey = crypto.createPrivateKey(ctx.privateKeyPem);
  const now = ctx.now || Date.now;
  const state = new ServiceState({ file: ctx.statePath || DEFAULT_STATE, reset: Boolean(ctx.reset), now });
  const certs = new Certifier(state, privateKey);
  const dayFiles = new DayFiles(ctx.content || null, state, ctx.warn);
  const messages = new Exchange({
    state,
    certs,
    dayFiles,
    privateKey,
    publicKey: crypto.createPublicKey(privateKey),
    loginCode: ctx.loginCode || null,
    log: ctx.log || ((line) => process.stderr.write(`${line}\n`)),
    now,
  });
  // For uploads: the registered public key body of a device, or null.
  ctx.lookupDeviceKey = (devid) => state.deviceKey(devid);

  function notImplemented(kind, dev) {
    return {
      status: 501,
      body: { error: 'not implemented yet', request: kind, endpoint: dev ? 'auth-dev' : 'auth' },
    };
  }

  // A message exchange: {"mess": ..., "dstack"?: ...} (one object, or the
  // array the client wraps around it).
  function exchange(request, _endpoint) {
    const { answers, done } = messages.handle(request);
    return { status: 200, text: answers.map((a) => JSON.stringify(a)).join(','), done };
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
    if (answer.text === undefined) {
      sendJson(req, res, answer.status, answer.body);
      return;
    }
    // Deliveries count as done once the answer carrying them is written.
    res.on('finish', () => {
      try {
        answer.done();
      } catch (err) {
        // The answer is out; a failed save only means the deliveries come again.
        (ctx.warn || (() => {}))(`saving the state after an answer: ${err.message}`);
      }
    });
    send(req, res, answer.status, answer.text, 'application/json');
  }

  return { handles, handle, ctx, state };
}

module.exports = { createApi, MAX_BODY_BYTES };
