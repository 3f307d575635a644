'use strict';
// Day files: every certified message is listed in "mess<day>.txt" of the
// content folder of each user involved, under its archive key
// "m<after>-<before>" (the message id's two halves swapped). The client drops
// its own copy of a message an hour after it was made once a day file lists
// it. A user's content folder is "<userid>.<folder>", which the content host
// serves at /<userid with '-' as '/'>/<folder>/ ("+62-812-5550101.abc" is
// /+62/812/5550101/abc/).
// Runs on Node's one thread; writes go through ContentRepository.writeFile,
// which keeps the files' versions rising.

const fs = require('node:fs');
const { contentPath } = require('../names');

/// Archive key of a message id with exactly one "-".
function archiveKey(id) {
  const dash = id.indexOf('-');
  return `m${id.slice(dash + 1)}-${id.slice(0, dash)}`;
}

/// Content folder segments of a user's own folder, or null.
function userFolderSegments(userid, user) {
  if (!user || typeof user.folder !== 'string' || user.folder === '') return null;
  const parts = contentPath(`${userid}.${user.folder}`, 'x').slice(1).split('/');
  return parts.slice(0, -1);
}

class DayFiles {
  /// content: a ContentRepository, or null (then nothing is written).
  constructor(content, state, warn = () => {}) {
    this.content = content;
    this.state = state;
    this.warn = warn;
  }

  /// Makes sure a user's content folder (and its groups' folders) exist, so
  /// the client can read their version lists before the first day file.
  ensureFolders(userid) {
    if (!this.content) return;
    const user = this.state.user(userid);
    const folders = [userFolderSegments(userid, user)];
    for (const [gid, g] of Object.entries((user && user.groups) || {})) {
      if (g && typeof g.folder === 'string' && g.folder) {
        folders.push(contentPath(`${gid}.${g.folder}`, 'x').slice(1).split('/').slice(0, -1));
      }
    }
    for (const segments of folders) {
      const dir = segments && this.content.resolve(segments);
      if (dir) fs.mkdirSync(dir, { recursive: true });
    }
  }

  /// Lists message id (certified at time) in the day files of the users.
  list(id, time, userids) {
    if (!this.content) return;
    const day = time.split('.')[0];
    const fileName = `mess${day}.txt`;
    const key = archiveKey(id);
    for (const userid of new Set(userids)) {
      const segments = userFolderSegments(userid, this.state.user(userid));
      if (!segments) continue;
      try {
        let entries = {};
        const old = this.content.read([...segments, fileName]);
        if (old) {
          try {
            const parsed = JSON.parse(old.toString('utf8'));
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) entries = parsed;
          } catch {
            // A damaged day file is rewritten from what we list now.
          }
        }
        if (Object.hasOwn(entries, key)) continue;
        entries[key] = { time };
        this.content.writeFile(segments, fileName, Buffer.from(JSON.stringify(entries), 'utf8'));
      } catch (err) {
        this.warn(`day file ${fileName} of ${userid}: ${err.message}`);
      }
    }
  }
}

module.exports = { DayFiles, archiveKey, userFolderSegments };
