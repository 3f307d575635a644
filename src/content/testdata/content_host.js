// Test content host: plain HTTP, serves the files under the folder given as the
// first argument (the query string is ignored), 404 for anything else. Prints
// its port on the first line of standard output.
//
// For tests of work that overlaps a transfer:
// - GET of a file F reads F's bytes at once; while "F.hold" exists it then
//   creates "F.seen" and waits, and answers the bytes read before.
// - POST /production/auth (an upload {"save": ...}) appends the body as one
//   line to "uploads.log"; while "upload.hold" exists it creates "upload.seen"
//   and waits. It answers {"savefile": inner name, "version": the next number
//   from 10 up}, or the text of "upload.answer" when that file exists.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2]);
let nextVersion = 10;

function afterHold(holdFile, seenFile, then) {
  if (!fs.existsSync(holdFile)) {
    then();
    return;
  }
  fs.writeFileSync(seenFile, '');
  const timer = setInterval(() => {
    if (fs.existsSync(holdFile)) return;
    clearInterval(timer);
    then();
  }, 5);
}

function upload(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(path.join(root, 'uploads.log'), body + '\n');
    afterHold(path.join(root, 'upload.hold'), path.join(root, 'upload.seen'), () => {
      const answerFile = path.join(root, 'upload.answer');
      let answer;
      if (fs.existsSync(answerFile)) {
        answer = fs.readFileSync(answerFile, 'utf8');
      } else {
        let name = '';
        try {
          // "sig~inner", or "certsig~cert~sig~inner" with a certificate.
          const parts = JSON.parse(body).save.split('~');
          name = JSON.parse(parts.slice(parts.length >= 4 ? 3 : 1).join('~')).name;
        } catch {
          // Unreadable: answered with an empty name.
        }
        answer = JSON.stringify({ savefile: name, version: String(nextVersion++) });
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(answer);
    });
  });
}

const server = http.createServer((req, res) => {
  const urlPath = decodeURIComponent(req.url.split('?')[0]);
  if (req.method === 'POST' && urlPath === '/production/auth') {
    upload(req, res);
    return;
  }
  const file = path.resolve(root, '.' + urlPath);
  if (!file.startsWith(root + path.sep)) {
    res.writeHead(404);
    res.end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404);
      res.end();
      return;
    }
    afterHold(file + '.hold', file + '.seen', () => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(data);
    });
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
