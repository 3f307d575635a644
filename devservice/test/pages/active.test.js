'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const FOLDER = 'shop-12.menu';
const ACCOUNT = {
  '-': { id: 'u1', name: 'Ann', details: '' },
  m1: { id: 'm1', name: 'Café Lumen', details: 'EUR 5', isMerchant: true },
};

// The demo content folder, as the client hands it over: data files as text,
// images and fonts as base64.
function fixture(extra = {}) {
  const load = {
    'account.dat': JSON.stringify(ACCOUNT),
    'sync.dat': '{1:{status:"1Online"}}',
    [`${FOLDER}/menu.dat`]: h.contentText('shop/12/menu/menu.dat'),
    [`${FOLDER}/shop.dat`]: h.contentText('shop/12/menu/shop.dat'),
    [`${FOLDER}/brand.ttf`]: h.contentBase64('shop/12/menu/brand.ttf'),
  };
  for (const img of ['espresso', 'cappuccino', 'tea', 'croissant', 'cake']) {
    load[`${FOLDER}/${img}.png`] = h.contentBase64(`shop/12/menu/${img}.png`);
  }
  return { load, ...extra };
}

test('active.html', async (t) => {
  const context = await h.launch(t);

  await t.test('a sale writes the receipt code to advertise.dat and a receiving sale to active.dat', async () => {
    const p = await h.open(context, 'active.html', fixture(), { query: '?merchant=m1' });
    const { page } = p;
    assert.match(await page.textContent('#merchant-name'), /Café Lumen/);
    assert.equal(await page.textContent('#order-title'), 'Café Lumen', 'the shop name from shop.dat');
    assert.deepEqual((await p.calls('SetCookie')).map((c) => c.args), [['merchant', 'm1']]);
    assert.equal(await page.$$eval('#menu .menu-item img', (imgs) => imgs.filter((i) => i.naturalWidth > 0).length), 5);

    await page.click('[data-item="espresso"]');
    await page.click('[data-item="espresso"]');
    await page.click('[data-item="cake"]');
    assert.equal(await page.inputValue('#amount'), '9.30');
    await page.click('#start-sale');

    const saves = await p.calls('Save');
    assert.deepEqual(saves.map((c) => c.args[0]), ['advertise.dat', 'active.dat']);
    const code = saves[0].args[1];
    assert.match(code, /^R-\d{6}$/);
    const active = JSON.parse(saves[1].args[1]);
    assert.equal(active.sales.status, 'receiving');
    assert.equal(active.sales.total, 9.3);
    assert.equal(active.sales.currency, 'EUR');
    assert.equal(active.sales.receipt, code);
    assert.deepEqual(active.sales.items.map((i) => [i.id, i.qty]), [['espresso', 2], ['cake', 1]]);
    assert.match(await page.textContent('#sale'), new RegExp(`Waiting for payment[\\s\\S]*${code}`));
    assert.equal(await page.isDisabled('#start-sale'), true);
    await page.waitForFunction(() => document.fonts.check('16px ShopBrand'));
    await h.screenshot(page, 'active.png');

    // The client settles the sale and announces "active.dat".
    await p.set(() => {
      const a = JSON.parse(window.__fx.load['active.dat']);
      a.sales.status = 'paid';
      window.__fx.load['active.dat'] = JSON.stringify(a);
    });
    await p.clearCalls();
    await p.fire('active.dat');
    assert.deepEqual((await p.calls('Load')).map((c) => c.args[0]), ['active.dat']);
    assert.match(await page.textContent('#sale'), /Paid[\s\S]*received/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-sale');
    await h.screenshot(page, 'active-paid.png');

    await page.keyboard.press('Enter'); // "New sale"
    const reset = (await p.calls('Save')).map((c) => c.args);
    assert.deepEqual(reset, [['advertise.dat', ''], ['active.dat', '{}']]);
    assert.match(await page.textContent('#sale'), /No sale running/);
    assert.deepEqual(p.errors, []);
    assert.deepEqual(h.onlyLocal(p.requests), []);
  });

  await t.test('a sale without a total settles as "success"; a running sale resumes on reload', async () => {
    const running = { sales: { status: 'receiving', total: 4.5, currency: 'EUR', receipt: 'R-123456' } };
    const p = await h.open(context, 'active.html', fixture({ load: { ...fixture().load, 'active.dat': JSON.stringify(running) } }));
    assert.match(await p.page.textContent('#sale'), /Waiting for payment[\s\S]*R-123456/);
    await p.set(() => { window.__fx.load['active.dat'] = '{"sales":{"status":"success"}}'; });
    await p.fire('active.dat');
    assert.match(await p.page.textContent('#sale'), /Paid/);
  });

  await t.test('a typed amount works without a menu, and a failed save is reported', async () => {
    const p = await h.open(context, 'active.html', { load: { 'sync.dat': '{1:{status:"2Offline"}}' }, saveAnswer: '' });
    const { page } = p;
    assert.equal(await page.isHidden('#menu-card'), true);
    assert.deepEqual((await p.calls('NeedFile')).length, 0, 'no menu, no images asked for');
    await page.fill('#amount', 'abc');
    await page.click('#start-sale');
    assert.equal(await page.getAttribute('#amount', 'aria-invalid'), 'true');
    assert.deepEqual(await p.calls('Save'), []);
    await page.fill('#amount', '12,75');
    await page.click('#start-sale');
    assert.match(await page.textContent('#form-result [role="alert"]'), /did not take the sale/);
    assert.match(await page.textContent('#sale'), /No sale running/);
  });

  await t.test('menu files that are not there yet are asked for and shown when they arrive', async () => {
    const fx = fixture();
    delete fx.load[`${FOLDER}/cake.png`];
    const p = await h.open(context, 'active.html', fx);
    assert.ok((await p.calls('NeedFile')).some((c) => c.args[0] === `${FOLDER}/cake.png`));
    await p.set((f) => { window.__fx.load[`${f}/cake.png`] = window.__fx.load[`${f}/tea.png`]; }, FOLDER);
    await p.fire(`${FOLDER}/cake.png`);
    assert.equal(await p.page.$$eval('[data-item="cake"] img', (i) => i.length), 1);
  });

  await t.test('a customer nearby is shown while the till is linked to it', async () => {
    const p = await h.open(context, 'active.html', fixture(), { query: '?merchant=m1' });
    assert.equal(await p.page.isHidden('#nearby-customers'), true);
    await p.set(() => {
      window.__fx.load['nearby.dat'] = JSON.stringify({
        'AAAA0002.00000002': { id: 'AAAA0002.00000002', userid: 'u8', name: 'Sri', details: 'Consumer Message', distance: 'same network', active: true },
        'AAAA0001.00000001': { id: 'AAAA0001.00000001', userid: 'u9', name: 'Budi', details: 'x', distance: 'same network', mid: 'MC-1', mname: 'Shop' },
      });
    });
    await p.fire('nearby.dat');
    assert.equal(await p.page.textContent('#nearby-customers'), 'A customer is near: Sri');
    assert.deepEqual(p.errors, []);
  });

  await t.test('fits the window at 200% zoom', async () => {
    const p = await h.open(context, 'active.html', fixture(), { query: '?merchant=m1' });
    assert.equal(await h.overflowsAtDoubleZoom(p.page), false);
  });
});
