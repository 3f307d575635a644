'use strict';
// The program files the web host offers when a built client is configured:
// "_win32/parvel.exe" (the program's bytes, under the name the client expects
// on every system) and "_win32/parvel.exe.sig", the base64 RSA-SHA256
// signature of those bytes made with the service key.

const fs = require('node:fs');
const crypto = require('node:crypto');

const PROGRAM_NAME = '_win32/parvel.exe';
const SIGNATURE_NAME = '_win32/parvel.exe.sig';

function signProgram(bytes, privateKeyPem) {
  return crypto.sign('sha256', bytes, privateKeyPem).toString('base64');
}

/// Reads the configured program on demand; the signature is cached until the
/// file changes (a rebuild shows at the next check without a restart).
class ProgramFiles {
  constructor(programPath, privateKeyPem, opts = {}) {
    this.programPath = programPath;
    this.privateKeyPem = privateKeyPem;
    this.warn = opts.warn || (() => {});
    this.cached = null; // { key, bytes, signature }
    this.missingWarned = false;
  }

  /// [{ name, bytes }]: both files, or none while the program cannot be read.
  files() {
    let st;
    try {
      st = fs.statSync(this.programPath);
      if (!st.isFile()) throw new Error('not a file');
    } catch (err) {
      if (!this.missingWarned) {
        this.warn(`program ${this.programPath} cannot be read (${err.message}); not listed`);
        this.missingWarned = true;
      }
      this.cached = null;
      return [];
    }
    this.missingWarned = false;
    const key = `${st.size}:${st.mtimeMs}:${st.ino}`;
    if (!this.cached || this.cached.key !== key) {
      const bytes = fs.readFileSync(this.programPath);
      this.cached = { key, bytes, signature: Buffer.from(signProgram(bytes, this.privateKeyPem), 'ascii') };
    }
    return [
      { name: PROGRAM_NAME, bytes: this.cached.bytes },
      { name: SIGNATURE_NAME, bytes: this.cached.signature },
    ];
  }
}

module.exports = { ProgramFiles, signProgram, PROGRAM_NAME, SIGNATURE_NAME };
