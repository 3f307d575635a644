'use strict';
// The web host's file list ("mobile.txt"): one "name,base64-SHA1" line per
// interface file, after a first line the client ignores.
//
// The list is rebuilt from the disk on every request. Digests are cached by
// (size, mtime, inode), so an unchanged file is not read again, while a new or
// edited page, or a new build of the program, shows at the very next check.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { isWebName, MAX_WEB_DEPTH } = require('./names');

// The client reads at most 1000 lines and the first one is the header.
const MAX_ENTRIES = 998;

function sha1Base64(bytes) {
  return crypto.createHash('sha1').update(bytes).digest('base64');
}

/// Builds the listing of a www folder plus, optionally, the program files.
class WebListing {
  /// @param {string} root   folder of the interface files
  /// @param {object} [opts] program: a ProgramFiles or null; warn: function(text)
  constructor(root, opts = {}) {
    this.root = path.resolve(root);
    this.program = opts.program || null;
    this.warn = opts.warn || (() => {});
    this.cache = new Map(); // absolute path -> { key, digest }
    this.warned = new Set();
    this.generation = 0;
    this.lastText = '';
  }

  warnOnce(text) {
    if (this.warned.has(text)) return;
    this.warned.add(text);
    this.warn(text);
  }

  // Every listable file below root, as '/'-separated names, sorted.
  scan() {
    const names = [];
    const walk = (dir, prefix, depth) => {
      let entries;
      try {
        entries = fs.readdirSync(dir, { withFileTypes: true });
      } catch (err) {
        if (depth === 0) throw err;
        return;
      }
      for (const entry of entries) {
        if (entry.name.startsWith('.')) continue;
        const name = prefix + entry.name;
        if (entry.isDirectory()) {
          if (depth + 1 < MAX_WEB_DEPTH) walk(path.join(dir, entry.name), name + '/', depth + 1);
          else this.warnOnce(`www: ${name}/ is nested too deeply for the client; not listed`);
        } else if (entry.isFile()) {
          if (isWebName(name)) names.push(name);
          else this.warnOnce(`www: "${name}" is not a name the client can take; not listed`);
        }
      }
    };
    walk(this.root, '', 0);
    names.sort();
    return names;
  }

  digestOf(file) {
    const st = fs.statSync(file);
    const key = `${st.size}:${st.mtimeMs}:${st.ino}`;
    const hit = this.cache.get(file);
    if (hit && hit.key === key) return hit.digest;
    const digest = sha1Base64(fs.readFileSync(file));
    this.cache.set(file, { key, digest });
    return digest;
  }

  /// Current entries: [{ name, digest }], interface files first, then program files.
  entries() {
    const out = [];
    for (const name of this.scan()) {
      if (out.length >= MAX_ENTRIES) {
        this.warnOnce(`www: more than ${MAX_ENTRIES} files; the rest is not listed`);
        break;
      }
      try {
        out.push({ name, digest: this.digestOf(path.join(this.root, name)) });
      } catch {
        // Removed between the scan and the read: it is simply not listed this time.
      }
    }
    if (this.program) {
      for (const file of this.program.files()) out.push({ name: file.name, digest: sha1Base64(file.bytes) });
    }
    return out;
  }

  /// The text served as mobile.txt.
  text() {
    const entries = this.entries();
    const body = entries.map((e) => `${e.name},${e.digest}\n`).join('');
    if (body !== this.lastText) {
      this.lastText = body;
      this.generation += 1;
    }
    return `# Parvel interface files; listing ${this.generation}; ${entries.length} files\n` + body;
  }

  /// The bytes of one listed name, or null when it is not served.
  read(name) {
    if (this.program && name.startsWith('_')) {
      const file = this.program.files().find((f) => f.name === name);
      return file ? file.bytes : null;
    }
    if (!isWebName(name)) return null;
    try {
      const file = path.join(this.root, name);
      if (!fs.lstatSync(file).isFile()) return null;
      return fs.readFileSync(file);
    } catch {
      return null;
    }
  }
}

module.exports = { WebListing, sha1Base64, MAX_ENTRIES };
