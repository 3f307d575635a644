/* Point of sale. A sale is two texts in the client's root folder:
   "advertise.dat", the receipt code the payment must carry, and "active.dat",
   {"sales": {"status": "receiving", "total": ...}}. The client turns the
   status into "paid" when a matching payment arrives and tells the page with
   the update "active.dat". The menu comes from a content folder. */
(function () {
  'use strict';
  var P = window.Parvel;
  var $ = P.$;
  var el = P.el;

  var DEFAULT_MENU_FOLDER = 'shop-12.menu';
  var params = new URLSearchParams(location.search);
  var merchantId = params.get('merchant') || P.getCookie('merchant') || '';
  var menuFolder = P.getCookie('posmenu') || DEFAULT_MENU_FOLDER;

  var menu = { items: [], currency: 'EUR' };
  var order = {}; // item id -> quantity
  var sale = null; // the "sales" object shown, or null

  // ---- merchant and shop -----------------------------------------------------

  function renderMerchant() {
    var table = P.loadJson('account.dat');
    var entry = P.isObject(table) && merchantId && P.isObject(table[merchantId]) ? table[merchantId] : null;
    var name = entry ? P.text(entry.name) : '';
    $('merchant-name').textContent = name ? name + ' – point of sale' : 'Point of sale';
    document.title = 'Parvel – ' + (name || 'Point of sale');
  }

  function loadFont(file) {
    var data = P.load(menuFolder + '/' + file);
    if (!data || data === '{}') {
      P.needFile(menuFolder + '/' + file);
      return;
    }
    if (typeof FontFace !== 'function') return;
    var face = new FontFace('ShopBrand', 'url(data:font/ttf;base64,' + data + ')');
    face.load().then(function (f) {
      document.fonts.add(f);
      $('order-title').style.fontFamily = 'ShopBrand, serif';
    }, function () { /* a broken font leaves the system font */ });
  }

  function renderShop() {
    var shop = P.loadJson(menuFolder + '/shop.dat');
    if (!P.isObject(shop) || !P.text(shop.name)) return;
    $('order-title').textContent = P.text(shop.name);
    var tagline = P.text(shop.tagline);
    $('shop-tagline').hidden = !tagline;
    $('shop-tagline').textContent = tagline;
    if (P.text(shop.font)) loadFont(P.text(shop.font));
  }

  function imageSource(file) {
    if (!/^[\w.-]+\.(png|jpe?g)$/i.test(file)) return '';
    var data = P.load(menuFolder + '/' + file);
    if (!data || data === '{}') {
      P.needFile(menuFolder + '/' + file); // the update for it re-renders the menu
      return '';
    }
    return 'data:image/' + (/png$/i.test(file) ? 'png' : 'jpeg') + ';base64,' + data;
  }

  function renderMenu() {
    var data = P.loadJson(menuFolder + '/menu.dat');
    var items = P.isObject(data) && Array.isArray(data.items) ? data.items : [];
    menu.items = items.filter(function (i) {
      return P.isObject(i) && P.text(i.id) && P.text(i.name) && isFinite(Number(i.price)) && Number(i.price) > 0;
    });
    if (P.isObject(data) && /^[A-Z0-9]{1,8}$/.test(P.text(data.currency))) {
      menu.currency = data.currency;
      if (!Object.keys(order).length) $('currency').value = menu.currency;
    }
    var list = $('menu');
    list.textContent = '';
    $('menu-card').hidden = menu.items.length === 0;
    menu.items.forEach(function (item) {
      var src = imageSource(P.text(item.image));
      list.appendChild(el('li', null, [
        el('button', {
          type: 'button',
          class: 'menu-item',
          'data-item': item.id,
          'aria-label': 'Add ' + item.name + ', ' + P.formatAmount(Number(item.price), menu.currency),
          onclick: function () { changeItem(item.id, 1); },
        }, [
          src ? el('img', { src: src, alt: '' }) : null,
          el('span', { text: item.name }),
          el('span', { class: 'price', text: P.formatAmount(Number(item.price), menu.currency) }),
        ]),
      ]));
    });
    renderOrder();
  }

  // ---- order -------------------------------------------------------------------

  function itemById(id) {
    for (var i = 0; i < menu.items.length; i++) if (menu.items[i].id === id) return menu.items[i];
    return null;
  }

  function orderTotal() {
    var cents = 0;
    Object.keys(order).forEach(function (id) {
      var item = itemById(id);
      if (item) cents += Math.round(Number(item.price) * 100) * order[id];
    });
    return cents / 100;
  }

  function changeItem(id, delta) {
    order[id] = (order[id] || 0) + delta;
    if (order[id] <= 0) delete order[id];
    renderOrder();
    $('amount').value = Object.keys(order).length ? orderTotal().toFixed(2) : '';
  }

  function renderOrder() {
    var list = $('order');
    list.textContent = '';
    Object.keys(order).forEach(function (id) {
      var item = itemById(id);
      if (!item) return;
      list.appendChild(el('li', null, [
        el('span', { class: 'grow', text: order[id] + ' × ' + item.name }),
        el('button', { type: 'button', class: 'secondary', 'aria-label': 'One ' + item.name + ' less', text: '−', onclick: function () { changeItem(id, -1); } }),
        el('button', { type: 'button', class: 'secondary', 'aria-label': 'One ' + item.name + ' more', text: '+', onclick: function () { changeItem(id, 1); } }),
      ]));
    });
  }

  // ---- sale ----------------------------------------------------------------------

  function newReceiptCode() {
    var n = new Uint32Array(1);
    crypto.getRandomValues(n);
    return 'R-' + String(100000 + (n[0] % 900000));
  }

  function parseAmount(text) {
    var t = text.trim().replace(/\s/g, '');
    if (/^\d+,\d{1,2}$/.test(t)) t = t.replace(',', '.');
    return /^\d+(\.\d{1,2})?$/.test(t) && Number(t) > 0 ? Math.round(Number(t) * 100) / 100 : null;
  }

  function orderLines() {
    return Object.keys(order).map(function (id) {
      var item = itemById(id);
      return { id: id, name: item ? item.name : id, qty: order[id], price: item ? Number(item.price) : 0 };
    });
  }

  $('sale-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var amountInput = $('amount');
    amountInput.removeAttribute('aria-invalid');
    var total = parseAmount(amountInput.value);
    var currency = $('currency').value.trim().toUpperCase();
    if (total === null) {
      amountInput.setAttribute('aria-invalid', 'true');
      P.notice($('form-result'), 'error', 'Enter the amount to receive, for example 12.50.');
      amountInput.focus();
      return;
    }
    if (!/^[A-Z0-9]{1,8}$/.test(currency)) {
      P.notice($('form-result'), 'error', 'Enter a currency code, for example EUR.');
      $('currency').focus();
      return;
    }
    var code = newReceiptCode();
    var next = {
      status: 'receiving',
      total: total,
      currency: currency,
      receipt: code,
      merchant: merchantId,
      items: orderLines(),
      started: new Date().toISOString(),
    };
    var ok = P.save('advertise.dat', code) && P.save('active.dat', JSON.stringify({ sales: next }));
    if (!ok) {
      clearSale();
      P.notice($('form-result'), 'error', 'The client did not take the sale. Please try again in a moment.');
      return;
    }
    P.notice($('form-result'), 'ok', '');
    showSale(next);
    $('sale-title').focus();
  });

  $('clear-order').addEventListener('click', function () {
    order = {};
    renderOrder();
    $('amount').value = '';
    $('amount').focus();
  });

  function clearSale() {
    P.save('advertise.dat', '');
    P.save('active.dat', '{}');
  }

  function resetToIdle() {
    clearSale();
    order = {};
    renderOrder();
    $('amount').value = '';
    showSale(null);
    $('amount').focus();
  }
  $('cancel-sale').addEventListener('click', resetToIdle);
  $('new-sale').addEventListener('click', resetToIdle);

  function showSale(s) {
    sale = s;
    var box = $('sale');
    box.textContent = '';
    box.className = 'sale-state';
    var status = s ? P.text(s.status) : '';
    var money = s ? P.formatAmount(Number(s.total), P.text(s.currency) || 'EUR') : '';
    if (status === 'receiving') {
      box.appendChild(el('p', null, [el('span', { class: 'spinner', 'aria-hidden': 'true' }), ' Waiting for payment']));
      box.appendChild(el('p', { class: 'big', text: money }));
      box.appendChild(el('p', null, ['Receipt code ', el('span', { class: 'sale-code', text: P.text(s.receipt) })]));
      box.appendChild(el('p', {
        class: 'muted',
        text: 'Ask the customer to pay ' + money + (merchantId ? ' to ' + merchantId : '') +
          ' and to enter this code as the receipt.',
      }));
      $('sale-actions').hidden = false;
      $('cancel-sale').hidden = false;
      $('new-sale').hidden = true;
    } else if (status === 'paid' || status === 'success') {
      box.classList.add('paid');
      box.appendChild(el('p', { class: 'big', text: 'Paid' }));
      if (s.total !== undefined) box.appendChild(el('p', { text: money + ' received.' }));
      if (P.text(s.receipt)) box.appendChild(el('p', { class: 'muted', text: 'Receipt code ' + P.text(s.receipt) }));
      $('sale-actions').hidden = false;
      $('cancel-sale').hidden = true;
      $('new-sale').hidden = false;
    } else {
      box.appendChild(el('p', { class: 'muted', text: 'No sale running. Enter an amount to start one.' }));
      $('sale-actions').hidden = true;
    }
    $('start-sale').disabled = status === 'receiving';
  }

  function readSale() {
    var active = P.loadJson('active.dat');
    var s = P.isObject(active) && P.isObject(active.sales) ? active.sales : null;
    var before = sale ? P.text(sale.status) : '';
    showSale(s);
    if (s && before === 'receiving' && (s.status === 'paid' || s.status === 'success')) $('new-sale').focus();
  }

  // ---- customers nearby --------------------------------------------------------------

  /// Devices linked nearby that serve no shop: customers who can pay this till
  /// directly, also while the service is out of reach.
  function renderNearby() {
    var table = P.loadJson('nearby.dat');
    var names = [];
    if (P.isObject(table)) {
      Object.keys(table).forEach(function (key) {
        var e = table[key];
        if (P.isObject(e) && !P.text(e.mid)) names.push(P.text(e.name) || P.text(e.userid) || 'A customer');
      });
    }
    names.sort();
    var line = $('nearby-customers');
    line.hidden = names.length === 0;
    line.textContent = names.length === 0 ? ''
      : (names.length === 1 ? 'A customer is near: ' : names.length + ' customers are near: ') + names.join(', ');
  }

  // ---- updates ---------------------------------------------------------------------

  P.onTable('active.dat', readSale);
  P.onTable('nearby.dat', renderNearby);
  P.onTable('account', renderMerchant);
  P.onTable('sync', function () { P.renderSync($('sync')); });
  P.onTable('*', function (name) {
    // A content file of the menu folder arrived or changed.
    if (name.indexOf(menuFolder + '/') !== 0) return;
    if (/\/shop\.dat$|\.ttf$/.test(name)) renderShop();
    else renderMenu();
  });

  $('sale-title').tabIndex = -1;
  if (merchantId) P.setCookie('merchant', merchantId);
  P.renderSync($('sync'));
  renderMerchant();
  renderShop();
  renderMenu();
  readSale();
  renderNearby();
})();
