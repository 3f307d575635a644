'use strict';
// The content host's store: a folder tree in which the request path is the
// folder path ("/shop/12/menu/menu.dat" is content/shop/12/menu/menu.dat).
//
// A folder's "version.txt" is made from its files unless the folder carries
// one of its own, which is then served as it is (handy for trying odd lists).
// A file's version is its modification time in whole seconds since
// 2024-01-01 UTC: it needs no state, survives restarts and fresh clones, only
// grows when a file is edited, and stays far inside the client's 32-bit range.
// writeFile (for the service's uploads) keeps versions strictly rising even
// when two writes fall in the same second.

const fs = require('node:fs');
const path = require('node:path');
const { isSafeSegment, isContentSegment } = require('./names');

const VERSION_EPOCH_S = Date.UTC(2024, 0, 1) / 1000;
const VERSION_FILE = 'version.txt';

function versionOfMtime(mtimeMs) {
  return Math.max(1, Math.floor(mtimeMs / 1000) - VERSION_EPOCH_S);
}

/// Files and version lists of the content host, below one root folder.
class ContentRepository {
  constructor(root) {
    this.root = path.resolve(root);
  }

  // Absolute path of safe segments, or null.
  resolve(segments) {
    if (!Array.isArray(segments) || !segments.every(isContentSegment)) return null;
    return path.join(this.root, ...segments);
  }

  /// The version list of the folder at dirSegments as JSON text, or null when
  /// the folder does not exist.
  versionList(dirSegments) {
    const dir = this.resolve(dirSegments);
    if (dir === null) return null;
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return null;
    }
    const versions = {};
    for (const entry of entries) {
      if (!entry.isFile() || !isSafeSegment(entry.name) || entry.name === VERSION_FILE) continue;
      try {
        versions[entry.name] = String(versionOfMtime(fs.statSync(path.join(dir, entry.name)).mtimeMs));
      } catch {
        // Removed while listing.
      }
    }
    return JSON.stringify(versions);
  }

  /// Bytes served for a request path: a file, or a folder's version list.
  /// Answers null for anything that is not there.
  read(segments) {
    const file = this.resolve(segments);
    if (file === null) return null;
    try {
      if (fs.lstatSync(file).isFile()) return fs.readFileSync(file);
    } catch {
      // Fall through: a missing version.txt is made from the folder.
    }
    if (segments[segments.length - 1] === VERSION_FILE) {
      const text = this.versionList(segments.slice(0, -1));
      return text === null ? null : Buffer.from(text, 'utf8');
    }
    return null;
  }

  /// Stores a file (creating its folders) and answers its new version, which
  /// is always above the version it had before.
  writeFile(dirSegments, fileName, bytes) {
    const dir = this.resolve(dirSegments);
    if (dir === null || !isSafeSegment(fileName) || fileName === VERSION_FILE) {
      throw new Error('unsafe content name');
    }
    const file = path.join(dir, fileName);
    let before = 0;
    try {
      before = versionOfMtime(fs.statSync(file).mtimeMs);
    } catch {
      // New file.
    }
    fs.mkdirSync(dir, { recursive: true });
    // Hidden while it is written, so a version list never announces half a file.
    const temp = path.join(dir, `.${fileName}.${process.pid}.tmp`);
    fs.writeFileSync(temp, bytes);
    const version = Math.max(versionOfMtime(Date.now()), before + 1);
    const seconds = VERSION_EPOCH_S + version;
    fs.utimesSync(temp, seconds, seconds);
    fs.renameSync(temp, file);
    return version;
  }
}

module.exports = { ContentRepository, versionOfMtime, VERSION_EPOCH_S, VERSION_FILE };
