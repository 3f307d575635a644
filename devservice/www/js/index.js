/* The signed-in home: wallet, merchants and groups from "account.dat",
   activity from "message:<n>", the connection from "sync.dat", the shops
   nearby from "nearby.dat" (paid at their till's device), the payment
   form, the client commands and the export of the visible table. */
(function () {
  'use strict';
  var P = window.Parvel;
  var $ = P.$;
  var el = P.el;

  var DEFAULT_CURRENCY = 'EUR';

  // ---- account ---------------------------------------------------------------

  var account = { own: null, merchants: [], groups: [] };

  function kindOf(key, entry) {
    if (key === '-') return 'own';
    // Groups carry the fixed details text "No wallet"; merchants carry balances.
    if (entry.type === 'group' || entry.details === 'No wallet') return 'group';
    return 'merchant';
  }

  function readAccount() {
    var table = P.loadJson('account.dat');
    var next = { own: null, merchants: [], groups: [] };
    if (!P.isObject(table)) return next;
    Object.keys(table).forEach(function (key) {
      var e = table[key];
      if (!P.isObject(e)) return;
      var item = {
        id: P.text(e.id) || key,
        name: P.text(e.name),
        details: P.text(e.details),
        phone: P.text(e.phone),
        email: P.text(e.email),
        balances: P.parseBalances(P.text(e.details)),
      };
      var kind = kindOf(key, e);
      if (kind === 'own') next.own = item;
      else if (kind === 'group') next.groups.push(item);
      else next.merchants.push(item);
    });
    var byName = function (a, b) { return (a.name || a.id).localeCompare(b.name || b.id); };
    next.merchants.sort(byName);
    next.groups.sort(byName);
    return next;
  }

  function renderAccount() {
    account = readAccount();
    var own = account.own;
    $('own-name').textContent = own ? own.name || own.id || '' : 'Your account is not available right now.';
    var list = $('own-balances');
    list.textContent = '';
    if (own && own.balances.length) {
      own.balances.forEach(function (b) {
        list.appendChild(el('li', null, [
          el('span', { class: 'amount', text: P.formatAmount(b.value, b.currency) }),
          el('span', { class: 'currency', text: b.currency }),
        ]));
      });
    } else {
      list.appendChild(el('li', { class: 'empty', text: own ? 'No balance yet' : '' }));
    }
    $('own-contact').textContent = own ? [own.phone, own.email].filter(Boolean).join(' · ') : '';

    renderEntries($('merchants'), account.merchants, 'You manage no merchant accounts.', function (m) {
      return el('a', {
        class: 'button secondary',
        href: 'active.html?merchant=' + encodeURIComponent(m.id),
        text: 'Point of sale',
        'aria-label': 'Open the point of sale for ' + (m.name || m.id),
      });
    });
    renderEntries($('groups'), account.groups, 'You are in no groups.', null);

    var datalist = $('currencies');
    datalist.textContent = '';
    var seen = {};
    (own ? own.balances : []).forEach(function (b) {
      if (seen[b.currency]) return;
      seen[b.currency] = true;
      datalist.appendChild(el('option', { value: b.currency }));
    });
    renderBalancesTable();
  }

  function renderEntries(list, items, emptyText, action) {
    list.textContent = '';
    if (!items.length) {
      list.appendChild(el('li', { class: 'empty', text: emptyText }));
      return;
    }
    items.forEach(function (item) {
      var details = item.balances.length
        ? item.balances.map(function (b) { return P.formatAmount(b.value, b.currency); }).join(' · ')
        : item.details;
      list.appendChild(el('li', { class: 'entry', 'data-id': item.id }, [
        el('div', { class: 'grow' }, [
          el('div', { class: 'name', text: item.name || item.id }),
          el('div', { class: 'details', text: details }),
        ]),
        action ? action(item) : null,
      ]));
    });
  }

  function balanceRows() {
    var rows = [];
    var add = function (item, kind) {
      if (!item) return;
      var name = item.name || item.id || 'My wallet';
      if (item.balances.length) {
        item.balances.forEach(function (b) { rows.push([name, kind, b.currency, b.value]); });
      } else {
        rows.push([name, kind, '', item.details || 'No balance yet']);
      }
    };
    add(account.own, 'Own wallet');
    account.merchants.forEach(function (m) { add(m, 'Merchant'); });
    account.groups.forEach(function (g) { add(g, 'Group'); });
    return rows;
  }

  function renderBalancesTable() {
    var body = $('balances-table').tBodies[0];
    body.textContent = '';
    balanceRows().forEach(function (r) {
      body.appendChild(el('tr', null, [
        el('td', { text: r[0] }),
        el('td', { text: r[1] }),
        el('td', { text: r[2] }),
        el('td', { class: 'num', text: typeof r[3] === 'number' ? P.formatAmount(r[3], '') : r[3] }),
      ]));
    });
  }

  // ---- activity --------------------------------------------------------------

  var messages = {}; // id -> row model
  var newestVersion = 0;

  function parseJson(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      var v = JSON.parse(text);
      return P.isObject(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function rowOf(item, me) {
    var payload = parseJson(item.srctext) || {};
    var cert = parseJson(item.srccert);
    var amount = Number(payload.amount);
    if (!isFinite(amount) || payload.amount === '' || payload.amount === undefined) {
      amount = payload.value !== undefined && isFinite(Number(payload.value)) ? Number(payload.value) : null;
    }
    var currency = P.text(payload.currency);
    var isPayment = currency !== '' && amount !== null && amount !== 0;
    var from = P.text(payload.userid);
    var to = P.text(payload.to);
    var status = !cert ? 'pending' : cert.err !== undefined ? 'refused' : 'done';
    return {
      id: P.text(item.id),
      time: P.timeOfId(P.text(item.id)),
      type: isPayment ? 'payment' : 'message',
      from: me && from === me ? 'You' : from,
      to: me && to === me ? 'You' : to,
      amount: isPayment ? amount : null,
      currency: isPayment ? currency : '',
      text: P.text(payload.text) || P.text(payload.message) || P.text(payload.receipt),
      status: status,
    };
  }

  function loadMessages() {
    var list = P.loadJson('message:' + newestVersion);
    if (!Array.isArray(list)) return;
    var me = P.getCookie('userid') || '';
    list.forEach(function (item) {
      if (!P.isObject(item) || typeof item.id !== 'string') return;
      messages[item.id] = rowOf(item, me);
      var v = Number(item.versionnr);
      if (isFinite(v) && v > newestVersion) newestVersion = v;
    });
    renderActivity();
  }

  var STATUS_TEXT = { pending: 'Waiting for the service', done: 'Confirmed', refused: 'Refused' };
  var TYPE_TEXT = { payment: 'Payment', message: 'Message' };

  function visibleActivity() {
    var filter = $('activity-filter').value;
    return Object.keys(messages)
      .map(function (k) { return messages[k]; })
      .filter(function (m) { return filter === 'all' || m.type === filter; })
      .sort(function (a, b) { return (b.time ? b.time.getTime() : 0) - (a.time ? a.time.getTime() : 0) || (a.id < b.id ? 1 : -1); });
  }

  function renderActivity() {
    var body = $('activity-table').tBodies[0];
    body.textContent = '';
    var rows = visibleActivity();
    rows.forEach(function (m) {
      body.appendChild(el('tr', { 'data-id': m.id }, [
        el('td', { text: P.formatTime(m.time) }),
        el('td', { text: TYPE_TEXT[m.type] }),
        el('td', { text: m.from }),
        el('td', { text: m.to }),
        el('td', { class: 'num', text: m.amount === null ? '' : P.formatAmount(m.amount, '') }),
        el('td', { text: m.currency }),
        el('td', { text: m.text }),
        el('td', null, [el('span', { class: 'badge ' + m.status, text: STATUS_TEXT[m.status] })]),
      ]));
    });
    $('activity-empty').hidden = rows.length > 0;
  }

  // ---- tabs ------------------------------------------------------------------

  var tabs = ['activity', 'balances'];
  function selectTab(name, focus) {
    tabs.forEach(function (t) {
      var tab = $('tab-' + t);
      var on = t === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      $('panel-' + t).hidden = !on;
      if (on && focus) tab.focus();
    });
  }
  tabs.forEach(function (t, i) {
    var tab = $('tab-' + t);
    tab.addEventListener('click', function () { selectTab(t, false); });
    tab.addEventListener('keydown', function (ev) {
      var step = ev.key === 'ArrowRight' ? 1 : ev.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      ev.preventDefault();
      selectTab(tabs[(i + step + tabs.length) % tabs.length], true);
    });
  });
  $('activity-filter').addEventListener('change', renderActivity);

  // ---- export ----------------------------------------------------------------

  /// The table the user is looking at, as a title, headers and rows.
  function visibleTable() {
    if ($('tab-balances').getAttribute('aria-selected') === 'true') {
      return { title: 'Parvel balances', sheet: 'Balances', headers: ['Account', 'Kind', 'Currency', 'Balance'], rows: balanceRows() };
    }
    return {
      title: 'Parvel activity',
      sheet: 'Activity',
      headers: ['When', 'Type', 'From', 'To', 'Amount', 'Currency', 'Receipt or message', 'Status'],
      rows: visibleActivity().map(function (m) {
        return [P.formatTime(m.time), TYPE_TEXT[m.type], m.from, m.to, m.amount === null ? '' : m.amount,
          m.currency, m.text, STATUS_TEXT[m.status]];
      }),
    };
  }

  function exportAs(kind) {
    var t = visibleTable();
    var bytes;
    var when = new Date();
    if (kind === 'xlsx') bytes = P.exporter.xlsx(t.sheet, t.headers, t.rows);
    else bytes = P.exporter.pdf(t.title, t.headers, t.rows, 'Made ' + when.toLocaleString() + ' · ' + t.rows.length + ' rows');
    // The client strips the first and last character: the data goes quoted.
    var ok = P.request(kind === 'xlsx' ? 'saveas' : 'share', JSON.stringify(P.exporter.base64(bytes)));
    P.notice($('export-result'), ok ? 'ok' : 'error', ok
      ? 'Choose where to save the ' + (kind === 'xlsx' ? 'spreadsheet' : 'PDF') + ' in the window that opens.'
      : 'The client did not take the file. Please try again in a moment.');
  }
  $('export-xlsx').addEventListener('click', function () { exportAs('xlsx'); });
  $('export-pdf').addEventListener('click', function () { exportAs('pdf'); });

  // ---- send ------------------------------------------------------------------

  function amountText(input) {
    var t = input.trim().replace(/\s/g, '');
    // Accept a decimal comma when it is the only separator.
    if (/^\d+,\d{1,2}$/.test(t)) t = t.replace(',', '.');
    return /^\d+(\.\d{1,2})?$/.test(t) && Number(t) > 0 ? Number(t).toFixed(2) : null;
  }

  function fieldError(input, text) {
    input.setAttribute('aria-invalid', 'true');
    P.notice($('send-result'), 'error', text);
    input.focus();
  }

  $('send-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    ['to', 'amount', 'currency'].forEach(function (id) { $(id).removeAttribute('aria-invalid'); });
    var to = $('to').value.trim();
    var amount = amountText($('amount').value);
    var currency = $('currency').value.trim().toUpperCase();
    var receipt = $('receipt').value.trim();
    // The client refuses recipients of three characters or fewer.
    if (to.length <= 3) return fieldError($('to'), 'Enter who gets the payment: a phone number or an account.');
    if (amount === null) return fieldError($('amount'), 'Enter an amount above zero, for example 12.50.');
    if (!/^[A-Z0-9]{1,8}$/.test(currency)) return fieldError($('currency'), 'Enter a currency code, for example EUR.');

    // "amount" is set by the client itself, so the sum travels as "value".
    var data = { to: to, currency: currency, value: amount };
    // A shop chosen nearby is paid at its till, which settles the sale at once.
    if (chosen && chosen.mid === to) data.todev = chosen.id;
    if (receipt) data.receipt = receipt;
    if ($('print').checked) data.print = '1';
    var ok = P.request('send', JSON.stringify(data));
    if (ok) {
      P.notice($('send-result'), 'ok', 'Payment of ' + P.formatAmount(Number(amount), currency) + ' to ' + to +
        ' is on its way. It shows under Activity once the service confirms it.');
      $('amount').value = '';
      $('receipt').value = '';
      $('print').checked = false;
    } else {
      P.notice($('send-result'), 'error', 'The payment was not sent: the client is busy or offline. Please try again.');
    }
  });

  // ---- shops nearby -------------------------------------------------------------

  // The shop chosen from the nearby list: the payment goes to its till's device.
  var chosen = null;

  function readNearby() {
    var table = P.loadJson('nearby.dat');
    var shops = [];
    if (!P.isObject(table)) return shops;
    Object.keys(table).forEach(function (key) {
      var e = table[key];
      if (!P.isObject(e) || !P.text(e.mid) || e.mhide === true) return;
      shops.push({ id: P.text(e.id) || key, mid: P.text(e.mid), mname: P.text(e.mname) || P.text(e.mid),
        name: P.text(e.name), distance: P.text(e.distance), active: e.active === true });
    });
    shops.sort(function (a, b) { return a.mname.localeCompare(b.mname); });
    return shops;
  }

  function choose(shop) {
    chosen = shop;
    $('to').value = shop.mid;
    $('to').removeAttribute('aria-invalid');
    P.notice($('send-result'), 'info', 'Paying ' + shop.mname + ' at its till nearby.');
    $('amount').focus();
  }

  function renderNearby() {
    var shops = readNearby();
    var list = $('nearby');
    list.textContent = '';
    $('nearby-card').hidden = shops.length === 0;
    if (chosen && !shops.some(function (s) { return s.id === chosen.id; })) chosen = null;
    shops.forEach(function (shop) {
      list.appendChild(el('li', { class: 'entry', 'data-id': shop.id }, [
        el('div', { class: 'grow' }, [
          el('div', { class: 'name', text: shop.mname }),
          el('div', { class: 'details', text: [shop.name, shop.distance, shop.active ? 'linked' : ''].filter(Boolean).join(' · ') }),
        ]),
        el('button', { type: 'button', class: 'secondary', text: 'Pay this shop', 'aria-label': 'Pay ' + shop.mname,
          onclick: function () { choose(shop); } }),
        el('button', { type: 'button', class: 'ghost', text: 'Hide', 'aria-label': 'Hide ' + shop.mname,
          onclick: function () { P.call('HideMerchant', shop.mid, '1'); renderNearby(); } }),
      ]));
    });
  }

  // Typing another recipient forgets the chosen till.
  $('to').addEventListener('input', function () { chosen = null; });

  // ---- client commands --------------------------------------------------------

  function commandNotice(ok, text) {
    P.notice($('notices'), ok ? 'info' : 'error', ok ? text : 'The client did not answer. Please try again.');
  }

  $('sync-now').addEventListener('click', function () {
    commandNotice(P.request('sync'), 'Syncing with the service…');
  });
  $('restart').addEventListener('click', function () {
    commandNotice(P.request('restart'), 'Restarting Parvel…');
  });
  $('exit').addEventListener('click', function () {
    commandNotice(P.request('exit'), 'Closing Parvel…');
  });
  $('sign-out').addEventListener('click', function () {
    var dialog = $('confirm');
    if (typeof dialog.showModal !== 'function') {
      commandNotice(P.request('logout'), 'Signing out…');
      return;
    }
    dialog.returnValue = '';
    dialog.showModal();
  });
  $('confirm').addEventListener('close', function () {
    if ($('confirm').returnValue === 'yes') commandNotice(P.request('logout'), 'Signing out…');
    else $('sign-out').focus();
  });

  // ---- updates ---------------------------------------------------------------

  P.onTable('account', renderAccount);
  P.onTable('message', loadMessages);
  P.onTable('sync', function () { P.renderSync($('sync')); });
  P.onTable('nearby.dat', renderNearby);

  if (P.getCookie('printrequest') !== '1') {
    $('print').disabled = true;
    $('print').parentNode.appendChild(el('span', { class: 'hint', text: '(printing is not available right now)' }));
  }
  P.renderSync($('sync'));
  renderAccount();
  loadMessages();
  renderNearby();
})();
