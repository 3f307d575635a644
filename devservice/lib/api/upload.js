'use strict';
// The content upload of the service API: a device posts {"save": S}, where S
// is its peer-signed text "certificate signature~certificate~signature~inner"
// and inner is {"user", "name", "ver", "data"} (data in Base64 for pictures,
// fonts and archives, as the text itself for other files).
//
// Checks, in order: the certificate carries the service's signature; its
// "userid" and "key" are set and "userid" is the inner "user"; the inner text
// carries the device's signature, checked with the key registered for the
// certificate's "devid" when the service knows the device, otherwise with the
// key the certificate carries. The file then goes into the user's content
// folder at the next version, and the answer is {"savefile": name,
// "version": "<n>"}. A refusal is answered {"error": reason} (status 200, so
// the client neither retries at once nor counts the service as unreachable;
// it changes nothing and sends the file again later).

const crypto = require('node:crypto');
const { contentPath, isSafeSegment } = require('../names');
const { publicKeyFromBody, splitParts, verifyBase64 } = require('./crypto');

// Files kept as raw bytes and carried as Base64 (the client's encoded files).
const ENCODED = ['.jpeg', '.jpg', '.png', '.ttf', '.gz'];

function isEncoded(name) {
  return ENCODED.some((ending) => name.length > ending.length && name.endsWith(ending));
}

function parseObject(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/// Makes the upload handler. content: the ContentRepository; privateKeyPem:
/// the service key (its public half checks certificates); lookupDeviceKey(devid):
/// the device's registered public key body, or null when unknown;
/// lookupUserFolder(userid): the user's content folder name, or null, in which
/// case the folder named by the user id itself is used.
function createUpload({ content, privateKeyPem, lookupDeviceKey = () => null, lookupUserFolder = () => null }) {
  const serviceKey = crypto.createPublicKey(privateKeyPem);

  function refuse(reason) {
    return { status: 200, body: { error: reason } };
  }

  /// The folder segments and file name for a user's upload, or null.
  function placeOf(userid, name) {
    const folder = lookupUserFolder(userid) || userid;
    const segments = contentPath(folder, name).slice(1).split('/');
    return segments.every(isSafeSegment) ? { dir: segments.slice(0, -1), file: segments[segments.length - 1] } : null;
  }

  /// request: the parsed body ({"save": ...}, or an array around it).
  function upload(request) {
    const first = Array.isArray(request) ? request[0] : request;
    const parts = splitParts(first.save, 4);
    if (parts.length !== 4) return refuse('not signed with a device certificate');
    const [certSignature, certText, signature, innerText] = parts;
    if (!verifyBase64(certText, certSignature, serviceKey)) return refuse('certificate not signed by the service');
    const cert = parseObject(certText);
    if (!cert || typeof cert.userid !== 'string' || !cert.userid || typeof cert.key !== 'string' || !cert.key) {
      return refuse('certificate without user or key');
    }
    const registered = typeof cert.devid === 'string' ? lookupDeviceKey(cert.devid) : null;
    const deviceKey = publicKeyFromBody(registered ?? cert.key);
    if (deviceKey === null) return refuse('device key unreadable');
    if (!verifyBase64(innerText, signature, deviceKey)) return refuse('signature does not match the device key');
    const inner = parseObject(innerText);
    if (!inner || typeof inner.name !== 'string' || typeof inner.data !== 'string') return refuse('bad upload');
    if (inner.user !== cert.userid) return refuse('upload for another user');
    const place = placeOf(cert.userid, inner.name);
    if (!place) return refuse('name not allowed');
    let bytes;
    if (isEncoded(inner.name)) {
      if (!/^[A-Za-z0-9+/]*={0,2}$/.test(inner.data.replace(/[\s]/g, ''))) return refuse('data is not Base64');
      bytes = Buffer.from(inner.data, 'base64');
    } else {
      bytes = Buffer.from(inner.data, 'utf8');
    }
    let version;
    try {
      version = content.writeFile(place.dir, place.file, bytes);
    } catch {
      return refuse('name not allowed');
    }
    return { status: 200, body: { savefile: inner.name, version: String(version) } };
  }

  return { upload };
}

module.exports = { createUpload };
