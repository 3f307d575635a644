'use strict';
// End to end: the real client under Xvfb against the stand-in service, each
// test with fresh XDG folders.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const h = require('./harness');

// Window geometry on the 1280 x 800 screen: 550 x 350, centred.
const WIN = { x: (1280 - 550) / 2, y: (800 - 350) / 2, w: 550, h: 350 };
const same = (a, b, tol = 8) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

test('a first start shows the splash with progress, downloads the pages and shows start.html', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  // Each page file comes a little late, so the splash and its progress stay
  // up long enough to be seen, however fast the machine.
  await h.startStandIn(t, { webDelayMs: 150 });
  const client = h.startClient(t, display, dirs);
  const shots = h.tempDir(t, 'parvel-shots-');
  let splash = false;
  let progress = false;
  for (let i = 0; i < 300 && !client.log.includes('Page loaded:') && !(splash && progress); i++) {
    const file = h.screenshot(display, path.join(shots, `s${i}.png`));
    const cx = WIN.x + WIN.w / 2;
    if (same(h.pixel(file, WIN.x + 5, WIN.y + 40), [255, 255, 255])) splash = true;
    // Any fill inside the bar's outline, whatever the percentage.
    if (h.row(file, cx - 148, WIN.y + WIN.h - 50, 296).some((p) => same(p, [0, 128, 192], 24))) progress = true;
    await h.sleep(20);  // lets the client's output be read
  }
  const page = await h.waitForPage(client, 'start\\.html');
  assert.doesNotMatch(client.log, /Page loaded: about:blank/, 'the warm-up page never counts as shown');
  assert.ok(splash, 'the splash was painted white');
  assert.ok(progress, 'the progress bar was filled');
  // "file://" + the UI folder, whose path begins with "/".
  assert.equal(page, `file://${dirs.data}/parvel/run/start.html`);
  assert.ok(fs.existsSync(path.join(dirs.data, 'parvel', 'run', 'start.html')));
  assert.match(fs.readFileSync(path.join(dirs.data, 'parvel', 'run', 'version.dat'), 'latin1'), /^[1-9]\d*,1$/);
});

test('the close slot turns dark red under the mouse, and clicking it ends the process with 0', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const client = h.startClient(t, display, dirs);
  await h.waitForPage(client, 'start\\.html');
  await h.sleep(1500);  // maximised to the whole screen, page painted
  const shots = h.tempDir(t, 'parvel-shots-');
  h.movePointer(display, 600, 400);
  await h.sleep(300);
  const before = h.screenshot(display, path.join(shots, 'before.png'));
  assert.deepEqual(h.pixel(before, 1278, 2), [0, 0, 0], 'the strip is black at rest');
  h.movePointer(display, 1270, 10);
  await h.sleep(500);
  const hover = h.screenshot(display, path.join(shots, 'hover.png'));
  assert.ok(same(h.pixel(hover, 1278, 2), [208, 0, 0], 2), `hover colour ${h.pixel(hover, 1278, 2)}`);
  // Left of the buttons the strip stays black: the slot's fill stops at its rectangle.
  assert.deepEqual(h.pixel(hover, 600, 2), [0, 0, 0]);

  h.click(display);
  const exit = await Promise.race([client.exited, h.sleep(15000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.match(client.log, /WM_CLOSE!/);
});

test('the exit push from the service closes the window and the process exits 0', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const client = h.startClient(t, display, dirs);
  await h.waitForPage(client, 'start\\.html');
  assert.equal(await h.pipeCall(dirs.run, 'Request', 'exit', ''), '1');
  const exit = await Promise.race([client.exited, h.sleep(15000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, signal: null });
});

test('pages reach the script object and the push callbacks (WebDriver)', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const wd = await h.startWebDriver(t, display, dirs);
  await h.until('the start page', async () => /start\.html$/.test(await wd.url()), 60000, 250);

  assert.equal(await wd.run('return TallyraInt.GetCookie("appos")'), 'Windows');
  assert.equal(await wd.run('return ParvelInt.GetCookie("appver")'), '1.15');
  assert.equal(await wd.run('return window.ParvelInt === window.TallyraInt'), true);
  assert.equal(await wd.run('return typeof TallyraInt.Load("no-such-file.dat")'), 'undefined');
  const names = await wd.run('return Object.keys(TallyraInt)');
  assert.deepEqual(names, ['SetCookie', 'GetCookie', 'Save', 'Load', 'GetNextRecord', 'Post',
    'HideMerchant', 'StartApp', 'Request', 'Response', 'Log', 'NeedFile']);

  // A table update reaches the page's callback.
  await wd.run(`window.__tables = [];
    window.tly = window.tly || {};
    const previous = window.tly.InternalTableUpdateCallback;
    window.tly.InternalTableUpdateCallback = (n) => { window.__tables.push(n); if (previous) previous(n); };`);
  // "offline" changes the connection status, which the service pushes as "~1sync"
  // (an unchanged status is not pushed again).
  assert.equal(await wd.run('return TallyraInt.Request("offline", "")'), '1');
  await h.until('the sync table update', async () => (await wd.run('return window.__tables')).includes('sync'), 15000, 200);
  assert.match(await wd.run('return TallyraInt.Load("sync.dat") || ""'), /status:"2Offline/);
  assert.equal(await wd.run('return TallyraInt.Save("e2e-note.dat", "hello")'), '1');
  await h.until('the table update of the saved file', async () => (await wd.run('return window.__tables')).includes('e2e-note.dat'), 15000, 200);
  assert.equal(await wd.run('return TallyraInt.Load("e2e-note.dat")'), 'hello');

  // A page that cannot load shows the error page with the address and the code.
  const closed = await h.closedPort();
  await wd.go(`http://127.0.0.1:${closed}/`).catch(() => {});
  const text = await h.until('the error page', async () => {
    const t2 = await wd.run('return document.body ? document.body.innerText : ""');
    return t2.includes('Failed to load URL') && t2;
  }, 20000, 250);
  assert.equal(text.split(' with error ')[0], `Failed to load URL http://127.0.0.1:${closed}/`);
  assert.match(text, / with error .+ \(-102\)\.$/);
});

test('the export buttons of index.html save valid files through the save dialog (WebDriver)', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const out = h.tempDir(t, 'parvel-saved-');
  // The dialog's answers: the path the user types (without an extension, so
  // the default one is added), or nothing for Cancel.
  const answers = path.join(dirs.root, 'save-answers');
  const answer = (text) => fs.writeFileSync(answers, text);
  const wd = await h.startWebDriver(t, display, dirs, { PARVEL_TEST_SAVE_ANSWERS: answers });
  await h.until('the start page', async () => /start\.html$/.test(await wd.url()), 60000, 250);
  await wd.go(`file://${dirs.data}/parvel/run/index.html`);
  await h.until('index.html', async () => (await wd.run('return document.readyState')) === 'complete' &&
    /index\.html$/.test(await wd.url()), 30000, 250);
  const saved = (file) => h.until(`${file} written`, () => fs.existsSync(file) && fs.statSync(file).size > 0, 20000, 100);

  answer(path.join(out, 'activity'));
  await wd.click('#export-xlsx');
  const xlsx = path.join(out, 'activity.xlsx');
  await saved(xlsx);
  const book = JSON.parse(execFileSync('python3', [path.join(h.SOURCE, 'devservice', 'test', 'pages', 'check_xlsx.py'), xlsx]).toString());
  assert.equal(book.sheet, 'Activity');
  assert.deepEqual(book.rows[0], ['When', 'Type', 'From', 'To', 'Amount', 'Currency', 'Receipt or message', 'Status']);

  answer(path.join(out, 'activity'));
  await wd.click('#export-pdf');
  const pdf = path.join(out, 'activity.pdf');
  await saved(pdf);
  assert.equal(fs.readFileSync(pdf).subarray(0, 8).toString(), '%PDF-1.4');
  assert.match(execFileSync('pdftotext', ['-layout', pdf, '-']).toString(), /Parvel activity/);
  assert.match(execFileSync('pdfinfo', [pdf]).toString(), /Pages:\s+[1-9]/);

  // Data that is not base64 keeps the file the user chose to replace.
  const before = fs.readFileSync(xlsx);
  answer(xlsx);
  assert.equal(await wd.run('return TallyraInt.Request("saveas", "\\"not base64!\\"")'), '1');
  const log = await h.until('the refusal', () => /Export not saved \(the data is damaged\)/.test(wd.log()) && wd.log(), 20000, 100);
  assert.match(log, new RegExp(`damaged\\): ${xlsx.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  assert.deepEqual(fs.readFileSync(xlsx), before);
  assert.deepEqual(fs.readdirSync(out).sort(), ['activity.pdf', 'activity.xlsx']);
});

test('the real save dialog: a typed name gets the default extension, and replacing it is asked (WebDriver)', async (t) => {
  const display = await h.startXvfb(t);
  const dirs = h.freshFolders(t);
  await h.startStandIn(t);
  const out = h.tempDir(t, 'parvel-saved-');
  const wd = await h.startWebDriver(t, display, dirs);
  await h.until('the start page', async () => /start\.html$/.test(await wd.url()), 60000, 250);
  await wd.go(`file://${dirs.data}/parvel/run/index.html`);
  await h.until('index.html', async () => /index\.html$/.test(await wd.url()), 30000, 250);
  const env = { ...process.env, DISPLAY: display };
  const xdo = (...args) => execFileSync('xdotool', args, { env, timeout: 20000 }).toString().trim();
  const windowNamed = (name) => { try { return xdo('search', '--onlyvisible', '--name', name).split('\n')[0]; } catch { return ''; } };
  // Types into the window once it shows and presses Return until it goes
  // (the name entry takes a moment before Return saves).
  const answer = async (name, keys) => {
    const id = await h.until(`the window "${name}"`, () => windowNamed(name), 20000, 100)
      .catch((e) => { h.screenshot(display, '/tmp/e2e-dialog.png'); console.log(wd.log()); throw e; });
    xdo('windowfocus', '--sync', id);
    if (keys.text) xdo('type', '--delay', '10', keys.text);
    // A repeated key must never reach a question that the previous key
    // brought up (on a busy machine the dialog may take a while to close).
    const question = '^Confirm Save As$';
    for (let i = 0; i < 20 && windowNamed(name) === id; i++) {
      await h.sleep(i === 0 ? 300 : 1000);
      if (windowNamed(name) === id && (name === question || !windowNamed(question))) xdo('key', keys.key);
    }
    assert.notEqual(windowNamed(name), id, `the window "${name}" was answered`);
  };

  await wd.click('#export-xlsx');
  await answer('^Save As$', { text: path.join(out, 'real'), key: 'Return' });
  const xlsx = path.join(out, 'real.xlsx');
  await h.until('real.xlsx', () => fs.existsSync(xlsx) && fs.statSync(xlsx).size > 0, 20000, 100);
  const book = JSON.parse(execFileSync('python3', [path.join(h.SOURCE, 'devservice', 'test', 'pages', 'check_xlsx.py'), xlsx]).toString());
  assert.equal(book.sheet, 'Activity');

  // The same name again: the file exists under the name with its extension,
  // so the question comes; "No" (Escape) keeps the file.
  fs.writeFileSync(xlsx, 'kept');
  await wd.click('#export-xlsx');
  await answer('^Save As$', { text: path.join(out, 'real'), key: 'Return' });
  await answer('^Confirm Save As$', { key: 'Escape' });
  await h.sleep(500);
  assert.equal(fs.readFileSync(xlsx, 'latin1'), 'kept');
  assert.deepEqual(fs.readdirSync(out), ['real.xlsx']);
});
