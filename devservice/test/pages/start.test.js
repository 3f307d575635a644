'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test('start.html', async (t) => {
  const context = await h.launch(t);

  await t.test('the two sign-in steps send exactly the login, then login and code, by keyboard alone', async () => {
    const p = await h.open(context, 'start.html', { load: { 'sync.dat': '{1:{status:"1Online"}}' } });
    const { page } = p;
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login', 'the login field has the focus');
    await page.keyboard.type('+31 6 1234 5678');
    await page.keyboard.press('Enter');
    assert.deepEqual(await p.calls('Post'), [{ name: 'Post', args: ['{"login":"+31612345678"}'] }]);

    assert.equal(await page.isVisible('#step-2'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'smscode');
    assert.match(await page.textContent('#code-sent-to'), /\+31612345678/);
    await page.keyboard.type('123 456');
    await page.keyboard.press('Enter');
    const posts = await p.calls('Post');
    assert.deepEqual(posts[1], { name: 'Post', args: ['{"login":"+31612345678","smscode":"123456"}'] });

    assert.match(await page.textContent('#message'), /Signing in/);
    assert.equal(await page.isDisabled('#sign-in'), true, 'no second submit while waiting');
    await h.screenshot(page, 'start-waiting.png');

    await p.set(() => { window.__fx.cookies.userid = 'u1'; });
    await p.fire('account');
    assert.equal(await page.isVisible('#done'), true);
    assert.match(await h.visibleText(page), /You are signed in/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-wallet');
    assert.deepEqual(p.errors, []);
    assert.deepEqual(h.onlyLocal(p.requests), []);
  });

  await t.test('a refusal shows a readable error and lets the user try again', async () => {
    const cases = [
      ['badcode', /That code is not right/],
      ['Too many attempts, wait a minute', /Too many attempts, wait a minute/],
      ['{"err":"E_42"}', /did not accept the sign-in/],
    ];
    for (const [error, shown] of cases) {
      const p = await h.open(context, 'start.html');
      const { page } = p;
      await page.fill('#login', 'ann@example.org');
      await page.click('#send-code');
      await page.fill('#smscode', '1234');
      await page.click('#sign-in');
      await p.set((e) => { window.__fx.cookies.error = e; }, error);
      await p.fire('account');
      const alert = await page.textContent('#message [role="alert"]');
      assert.match(alert, shown, error);
      assert.ok(!(await h.visibleText(page)).includes('{"'), 'no raw JSON');
      assert.equal(await page.isDisabled('#sign-in'), false);
      assert.equal(await page.getAttribute('#smscode', 'aria-invalid'), 'true');
      if (error === 'badcode') await h.screenshot(page, 'start.png');
      await page.close();
    }
  });

  await t.test('input is checked before anything is sent', async () => {
    const p = await h.open(context, 'start.html');
    await p.page.fill('#login', 'ab');
    await p.page.click('#send-code');
    assert.deepEqual(await p.calls('Post'), []);
    assert.match(await p.page.textContent('#message'), /Enter your phone number/);
    await p.page.fill('#login', 'ann@example.org');
    await p.page.click('#send-code');
    await p.page.fill('#smscode', '12');
    await p.page.click('#sign-in');
    assert.equal((await p.calls('Post')).length, 1, 'a two-digit code is not sent');
  });

  await t.test('a signed-in device and a silent client are both handled', async () => {
    let p = await h.open(context, 'start.html', { cookies: { userid: 'u1' } });
    assert.equal(await p.page.isVisible('#done'), true);

    p = await h.open(context, 'start.html', { offline: true });
    await p.page.fill('#login', '+31612345678');
    await p.page.click('#send-code');
    await p.page.fill('#smscode', '123456');
    await p.page.click('#sign-in');
    assert.equal(await p.page.textContent('#sync'), 'Status unknown');
    assert.deepEqual(p.errors, []);
  });

  await t.test('fits the window at 200% zoom', async () => {
    const p = await h.open(context, 'start.html');
    assert.equal(await h.overflowsAtDoubleZoom(p.page), false);
  });
});
