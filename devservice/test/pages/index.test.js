'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const DEV = '0A1B2C3D.4E5F6A7B';
const ACCOUNT = {
  '-': {
    versionnr: 3, id: 'u1', serverack: true, working: false, name: 'Ann de Vries', goto: '', isMerchant: false,
    bleAvailable: false, folder: 'q7mrw2xk9vdt4hpa', details: 'EUR 10.5;USD 3', phone: '+31612345678', email: 'ann@example.org',
  },
  m1: { versionnr: 3, id: 'm1', serverack: true, working: false, name: 'Café Lumen', isMerchant: true, bleAvailable: false, folder: 'q7mrw2xk9vdt4hpa', details: 'EUR 5, USD 2' },
  m2: { versionnr: 3, id: 'm2', serverack: true, working: false, name: 'Bike Corner', isMerchant: true, bleAvailable: false, folder: 'q7mrw2xk9vdt4hpa', details: 'No data yet' },
  g1: { versionnr: 3, id: 'g1', serverack: true, working: false, name: 'Club', folder: 'f', isMerchant: true, bleAvailable: false, details: 'No wallet' },
};

function record(version, stamp, payload, cert) {
  const id = `${DEV}-${stamp}.0000000${version}`;
  const item = { versionnr: version, id, srctext: JSON.stringify({ id, ...payload }) };
  if (cert) item.srccert = JSON.stringify({ id, ...cert });
  return item;
}

const MESSAGES = [
  record(1, '20261214.093000', { userid: 'u1', devid: DEV, to: 'm1', todev: '.1', currency: 'EUR', amount: 12.5, receipt: 'R-1001' }, { time: '20261214.093001' }),
  record(2, '20261214.100000', { userid: 'u2', devid: 'X', to: 'u1', todev: DEV, text: 'Thanks for lunch!' }),
  record(3, '20261214.110000', { userid: 'u3', devid: 'Y', to: 'u1', todev: DEV, currency: 'USD', amount: 3 }, { time: '20261214.110002', err: 'refused' }),
  record(4, '20261214.120000', { userid: 'u2', devid: 'X', to: 'u1', todev: DEV, text: '<img src=x onerror="window.__xss=1">' }),
];

const FIXTURE = {
  cookies: { userid: 'u1', printrequest: '1' },
  load: { 'account.dat': JSON.stringify(ACCOUNT), 'sync.dat': '{1:{status:"1Online"}}', 'message:0': JSON.stringify(MESSAGES), 'message:4': '[]' },
};

function tempFile(t, name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-export-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// The data of a "saveas"/"share" call: a quoted base64 text.
function exported(call) {
  const data = call.args[1];
  assert.equal(data[0], '"');
  assert.equal(data[data.length - 1], '"');
  const b64 = data.slice(1, -1);
  assert.match(b64, /^[A-Za-z0-9+/]+=*$/);
  return Buffer.from(b64, 'base64');
}

test('index.html', async (t) => {
  const context = await h.launch(t);

  await t.test('the account table shows the own wallet, the merchants and the groups', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const { page } = p;
    assert.equal(await page.textContent('#own-name'), 'Ann de Vries');
    const own = await page.$$eval('#own-balances li', (lis) => lis.map((li) => li.innerText));
    assert.equal(own.length, 2);
    assert.match(own[0], /10\.50/);
    assert.match(own[0], /EUR|€/);
    assert.match(own[1], /3\.00/);
    assert.match(await page.textContent('#own-contact'), /ann@example\.org/);
    const merchants = await page.$$eval('#merchants .entry', (es) => es.map((e) => [e.dataset.id, e.innerText]));
    assert.deepEqual(merchants.map((m) => m[0]), ['m2', 'm1'], 'sorted by name');
    assert.match(merchants[1][1], /Café Lumen[\s\S]*5\.00[\s\S]*2\.00/);
    assert.match(merchants[0][1], /No data yet/);
    assert.equal(await page.getAttribute('#merchants [data-id="m1"] a', 'href'), 'active.html?merchant=m1');
    const groups = await page.$$eval('#groups .entry', (es) => es.map((e) => [e.dataset.id, e.innerText]));
    assert.equal(groups.length, 1);
    assert.match(groups[0][1], /Club[\s\S]*No wallet/);
    assert.equal(await page.getAttribute('#sync', 'data-state'), 'online');
    assert.deepEqual(p.errors, []);
    assert.deepEqual(h.onlyLocal(p.requests), []);
    await h.screenshot(page, 'index.png');
  });

  await t.test('activity comes from message:<n> and shows text, never markup or JSON', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const { page } = p;
    const rows = await page.$$eval('#activity-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.equal(rows.length, 4);
    const byText = (s) => rows.find((r) => r.join('|').includes(s));
    const pay = byText('R-1001');
    assert.deepEqual([pay[1], pay[2], pay[3], pay[5], pay[7]], ['Payment', 'You', 'm1', 'EUR', 'Confirmed']);
    assert.match(pay[4], /12\.50/);
    assert.deepEqual(byText('Thanks').slice(1, 4), ['Message', 'u2', 'You']);
    assert.equal(byText('USD')[7], 'Refused');
    assert.ok(byText('<img src=x'), 'markup in a message is shown as text');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.ok(!(await h.visibleText(page)).includes('{"'));

    await page.selectOption('#activity-filter', 'message');
    assert.equal(await page.$$eval('#activity-table tbody tr', (trs) => trs.length), 2);
  });

  await t.test('each table update reloads its own table and nothing else', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const cases = [
      ['account', ['account.dat']],
      ['message', ['message:4']],
      ['sync', ['sync.dat']],
      ['active.dat', []],
      ['shop-12.menu/menu.dat', []],
    ];
    for (const [table, loads] of cases) {
      await p.clearCalls();
      await p.fire(table);
      assert.deepEqual((await p.calls('Load')).map((c) => c.args[0]), loads, table);
    }
    // Changed data shows after the update.
    await p.set(() => {
      const a = JSON.parse(window.__fx.load['account.dat']);
      a['-'].details = 'EUR 99';
      window.__fx.load['account.dat'] = JSON.stringify(a);
      window.__fx.load['sync.dat'] = '{1:{status:"2Offline 5 min."}}';
    });
    await p.fire('account');
    await p.fire('sync');
    assert.match(await p.page.textContent('#own-balances'), /99\.00/);
    assert.equal(await p.page.textContent('#sync'), 'Offline 5 min.');
    assert.equal(await p.page.getAttribute('#sync', 'data-state'), 'offline');
  });

  await t.test('send passes exactly "to", currency, the amount and the receipt', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const { page } = p;
    await page.fill('#to', '+31 6 555 0101');
    await page.fill('#amount', '12,5');
    await page.fill('#currency', 'eur');
    await page.fill('#receipt', 'R-1001');
    await page.check('#print');
    await page.click('#send');
    assert.deepEqual(await p.calls('Request'), [{
      name: 'Request',
      args: ['send', '{"to":"+31 6 555 0101","currency":"EUR","value":"12.50","receipt":"R-1001","print":"1"}'],
    }]);
    assert.match(await page.textContent('#send-result'), /on its way/);

    await p.clearCalls();
    await page.fill('#to', 'u2xx');
    await page.fill('#amount', '3');
    await page.click('#send');
    assert.deepEqual((await p.calls('Request'))[0].args, ['send', '{"to":"u2xx","currency":"EUR","value":"3.00"}']);
  });

  await t.test('shops nearby are listed from nearby.dat and paid at their till', async () => {
    const nearby = {
      'AAAA0001.00000001': { versionnr: 4, id: 'AAAA0001.00000001', userid: 'u9', name: 'Budi', details: 'Consumer Message',
        distance: 'same network', active: true, mid: 'MC-1', mname: 'Kopi <b>Corner</b>', mdetails: '', mhide: false },
      'AAAA0002.00000002': { versionnr: 5, id: 'AAAA0002.00000002', userid: 'u8', name: 'Sri', details: 'Consumer Message',
        distance: 'same network', active: false },
      'AAAA0003.00000003': { versionnr: 6, id: 'AAAA0003.00000003', userid: 'u7', name: 'Hidden', details: 'x',
        distance: 'same network', active: false, mid: 'MC-3', mname: 'Hidden shop', mhide: true },
    };
    const none = await h.open(context, 'index.html', FIXTURE);
    assert.equal(await none.page.isHidden('#nearby-card'), true, 'no card without shops nearby');
    const p = await h.open(context, 'index.html', { ...FIXTURE, load: { ...FIXTURE.load, 'nearby.dat': JSON.stringify(nearby) } });
    const { page } = p;
    const shops = await page.$$eval('#nearby .entry', (es) => es.map((e) => [e.dataset.id, e.innerText]));
    assert.deepEqual(shops.map((e) => e[0]), ['AAAA0001.00000001'], 'shops only, hidden ones left out');
    assert.match(shops[0][1], /Kopi <b>Corner<\/b>[\s\S]*Budi · same network · linked/);
    await page.click('#nearby [data-id="AAAA0001.00000001"] button:has-text("Pay this shop")');
    assert.equal(await page.inputValue('#to'), 'MC-1');
    await page.fill('#amount', '3');
    await page.click('#send');
    assert.deepEqual((await p.calls('Request'))[0].args,
      ['send', '{"to":"MC-1","currency":"EUR","value":"3.00","todev":"AAAA0001.00000001"}']);
    // Another recipient typed by hand goes through the service as before.
    await p.clearCalls();
    await page.fill('#to', 'MC-2');
    await page.fill('#amount', '1');
    await page.click('#send');
    assert.deepEqual((await p.calls('Request'))[0].args, ['send', '{"to":"MC-2","currency":"EUR","value":"1.00"}']);
    await page.click('#nearby button:has-text("Hide")');
    assert.deepEqual((await p.calls('HideMerchant'))[0].args, ['MC-1', '1']);
    assert.deepEqual(p.errors, []);
  });

  await t.test('send refuses bad input and reports a client that did not take it', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const { page } = p;
    const bad = [
      ['abc', '5', 'EUR', 'to'],
      ['u2xx', '0', 'EUR', 'amount'],
      ['u2xx', '1.234', 'EUR', 'amount'],
      ['u2xx', '-4', 'EUR', 'amount'],
      ['u2xx', '4', 'E U R', 'currency'],
    ];
    for (const [to, amount, currency, field] of bad) {
      await page.fill('#to', to);
      await page.fill('#amount', amount);
      await page.fill('#currency', currency);
      await page.click('#send');
      assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true', `${to} ${amount} ${currency}`);
    }
    assert.deepEqual(await p.calls('Request'), []);

    await p.set(() => { window.__fx.requestAnswer = undefined; });
    await page.fill('#to', 'u2xx');
    await page.fill('#amount', '4');
    await page.fill('#currency', 'EUR');
    await page.click('#send');
    assert.match(await page.textContent('#send-result [role="alert"]'), /not sent/);
    assert.equal(await page.inputValue('#amount'), '4', 'the form keeps what was typed');
  });

  await t.test('the visible table exports as a real .xlsx with "saveas"', async (tt) => {
    const p = await h.open(context, 'index.html', FIXTURE);
    await p.page.click('#export-xlsx');
    const calls = await p.calls('Request');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].args[0], 'saveas');
    const file = tempFile(tt, 'activity.xlsx', exported(calls[0]));
    const book = JSON.parse(execFileSync('python3', [path.join(__dirname, 'check_xlsx.py'), file]).toString());
    assert.equal(book.sheet, 'Activity');
    assert.deepEqual(book.rows[0], ['When', 'Type', 'From', 'To', 'Amount', 'Currency', 'Receipt or message', 'Status']);
    assert.equal(book.rows.length, 5);
    const pay = book.rows.find((r) => r[6] === 'R-1001');
    assert.deepEqual(pay.slice(1), ['Payment', 'You', 'm1', 12.5, 'EUR', 'R-1001', 'Confirmed']);
    assert.ok(book.rows.some((r) => r[6] === '<img src=x onerror="window.__xss=1">'), 'text survives XML escaping');

    // The balances tab is what gets exported while it is shown.
    await p.clearCalls();
    await p.page.click('#tab-balances');
    await p.page.click('#export-xlsx');
    const file2 = tempFile(tt, 'balances.xlsx', exported((await p.calls('Request'))[0]));
    const balances = JSON.parse(execFileSync('python3', [path.join(__dirname, 'check_xlsx.py'), file2]).toString());
    assert.equal(balances.sheet, 'Balances');
    assert.deepEqual(balances.rows.slice(1, 3), [['Ann de Vries', 'Own wallet', 'EUR', 10.5], ['Ann de Vries', 'Own wallet', 'USD', 3]]);
    assert.ok(balances.rows.some((r) => r[0] === 'Club' && r[3] === 'No wallet'));
  });

  await t.test('the visible table exports as a real .pdf with "share"', async (tt) => {
    const many = [];
    for (let i = 1; i <= 70; i++) {
      many.push(record(i, `202612${String(10 + (i % 5)).padStart(2, '0')}.0${i % 10}0000`, { userid: 'u1', to: 'shop' + i, currency: 'EUR', amount: i }));
    }
    const fixture = { ...FIXTURE, load: { ...FIXTURE.load, 'message:0': JSON.stringify([...MESSAGES, ...many]) } };
    const p = await h.open(context, 'index.html', fixture);
    await p.page.click('#export-pdf');
    const calls = await p.calls('Request');
    assert.equal(calls[0].args[0], 'share');
    const pdf = exported(calls[0]);
    assert.equal(pdf.subarray(0, 8).toString(), '%PDF-1.4');
    const file = tempFile(tt, 'activity.pdf', pdf);
    const text = execFileSync('pdftotext', ['-layout', file, '-']).toString();
    assert.match(text, /Parvel activity/);
    assert.match(text, /R-1001/);
    assert.match(text, /Thanks for lunch!/);
    assert.match(text, /shop70/, 'rows on later pages are there too');
    const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file]).toString())[1]);
    assert.ok(pages >= 2, `${pages} pages`);
    assert.match(text, new RegExp(`Page ${pages} of ${pages}`));
  });

  await t.test('sign out asks first; sync, restart and exit are plain commands', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    const { page } = p;
    await page.focus('#sign-out');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('confirm').open), true);
    await page.keyboard.press('Escape');
    assert.deepEqual(await p.calls('Request'), [], 'Escape cancels');
    await page.keyboard.press('Enter'); // focus is back on "Sign out"
    await page.focus('#confirm-yes');
    await page.keyboard.press('Enter');
    await page.click('#sync-now');
    await page.click('#restart');
    await page.click('#exit');
    assert.deepEqual((await p.calls('Request')).map((c) => c.args), [['logout'], ['sync'], ['restart'], ['exit']]);
  });

  await t.test('a client that answers nothing leaves a working page', async () => {
    const p = await h.open(context, 'index.html', { offline: true });
    const { page } = p;
    assert.match(await page.textContent('#own-name'), /not available/);
    assert.match(await page.textContent('#activity-empty'), /No activity yet/);
    await page.click('#sync-now');
    assert.match(await page.textContent('#notices'), /did not answer/);
    await page.click('#export-pdf');
    assert.match(await page.textContent('#export-result'), /did not take/);
    assert.deepEqual(p.errors, []);
  });

  await t.test('fits the window at 200% zoom', async () => {
    const p = await h.open(context, 'index.html', FIXTURE);
    assert.equal(await h.overflowsAtDoubleZoom(p.page), false);
  });
});
