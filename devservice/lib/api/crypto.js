'use strict';
// The text forms the client and the service exchange, from the service's side:
//   signed text      base64(RSA-SHA1 by the service over text) "~" text ["~" sealed]
//   peer-signed text service signature "~" certificate JSON "~" base64(device
//                    signature over payload) "~" payload
//   sealed text      base64(RSA PKCS#1 v1.5 of a random 32-byte key) ":"
//                    base64(AES-256-ECB with PKCS#7 padding under that key)
// Device keys travel as the base64 body of their SubjectPublicKeyInfo PEM.
//
// Every function answers null (or false) on any malformed input instead of
// throwing: the texts come from the network. Stateless; safe to share.

const crypto = require('node:crypto');

// Strict base64 for texts we read: standard alphabet, '=' only at the end.
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/// Bytes of a base64 text, or null when it is not clean base64.
function decodeBase64(text) {
  if (typeof text !== 'string' || text.length === 0 || !BASE64.test(text)) return null;
  return Buffer.from(text, 'base64');
}

/// A public key object from a key body, or null. Only RSA keys of 1024 to 4096
/// bits are taken: anything else is not a key a client of ours makes.
function publicKeyFromBody(body) {
  if (typeof body !== 'string' || body.length > 2048) return null;
  const der = decodeBase64(body);
  if (der === null) return null;
  try {
    const key = crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
    if (key.asymmetricKeyType !== 'rsa') return null;
    const bits = key.asymmetricKeyDetails.modulusLength;
    return bits >= 1024 && bits <= 4096 ? key : null;
  } catch {
    return null;
  }
}

/// The body of a public key as the client writes it (SPKI PEM without markers
/// and line breaks).
function publicKeyBody(key) {
  return crypto.createPublicKey(key).export({ type: 'spki', format: 'der' }).toString('base64');
}

function signBase64(text, privateKey) {
  return crypto.sign('sha1', Buffer.from(text, 'utf8'), privateKey).toString('base64');
}

function verifyBase64(text, signature, publicKey) {
  const sig = decodeBase64(signature);
  if (sig === null || publicKey === null) return false;
  try {
    return crypto.verify('sha1', Buffer.from(text, 'utf8'), publicKey, sig);
  } catch {
    return false;
  }
}

/// Splits like the client: at most `max` parts, the last takes the rest.
function splitParts(text, max) {
  const parts = [];
  let rest = text;
  while (parts.length < max - 1) {
    const at = rest.indexOf('~');
    if (at < 0) break;
    parts.push(rest.slice(0, at));
    rest = rest.slice(at + 1);
  }
  parts.push(rest);
  return parts;
}

function aes(decrypt, key, data) {
  const c = decrypt
    ? crypto.createDecipheriv('aes-256-ecb', key, null)
    : crypto.createCipheriv('aes-256-ecb', key, null);
  return Buffer.concat([c.update(data), c.final()]);
}

/// A sealed text of `text` for the holder of publicKey.
function seal(text, publicKey) {
  const oneTime = crypto.randomBytes(32);
  const wrapped = crypto.publicEncrypt({ key: publicKey, padding: crypto.constants.RSA_PKCS1_PADDING }, oneTime);
  return `${wrapped.toString('base64')}:${aes(false, oneTime, Buffer.from(text, 'utf8')).toString('base64')}`;
}

// Removes PKCS#1 v1.5 encryption padding (00 02 PS 00 M, PS at least 8 non-zero
// bytes) by hand: Node 20 refuses RSA_PKCS1_PADDING for private decryption.
function unpadPkcs1Type2(block) {
  if (block.length < 11 || block[0] !== 0 || block[1] !== 2) return null;
  const zero = block.indexOf(0, 2);
  if (zero < 10) return null;
  return block.subarray(zero + 1);
}

const MAX_SEALED_CHARS = 256 * 1024;

/// Opens a sealed text made for the service; answers the text or null.
function open(sealed, privateKey) {
  if (typeof sealed !== 'string' || sealed.length > MAX_SEALED_CHARS) return null;
  const colon = sealed.indexOf(':');
  if (colon < 0) return null;
  const wrapped = decodeBase64(sealed.slice(0, colon));
  const body = decodeBase64(sealed.slice(colon + 1));
  if (wrapped === null || body === null || body.length % 16 !== 0) return null;
  try {
    const block = crypto.privateDecrypt({ key: privateKey, padding: crypto.constants.RSA_NO_PADDING }, wrapped);
    const oneTime = unpadPkcs1Type2(block);
    // The client takes the first 32 bytes of what it decrypts as the key.
    if (oneTime === null || oneTime.length < 32) return null;
    return aes(true, oneTime.subarray(0, 32), body).toString('utf8');
  } catch {
    return null;
  }
}

module.exports = {
  decodeBase64,
  publicKeyFromBody,
  publicKeyBody,
  signBase64,
  verifyBase64,
  splitParts,
  seal,
  open,
};
