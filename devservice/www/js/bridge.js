/* The pages' only way to the client: the script object (TallyraInt, also
   ParvelInt) and the table-update callback. Every call may answer undefined
   (the client is busy, offline or missing), so nothing here throws and every
   answer is checked before use. */
(function () {
  'use strict';

  var P = (window.Parvel = window.Parvel || {});

  function scriptObject() {
    return window.TallyraInt || window.ParvelInt || null;
  }

  /// Calls one function of the script object with the given text arguments
  /// (only those given). Answers a string, or undefined.
  P.call = function (name) {
    var o = scriptObject();
    if (!o || typeof o[name] !== 'function') return undefined;
    var args = [];
    for (var i = 1; i < arguments.length; i++) args.push(String(arguments[i]));
    try {
      var r = o[name].apply(o, args);
      return typeof r === 'string' ? r : undefined;
    } catch (e) {
      return undefined;
    }
  };

  P.connected = function () { return scriptObject() !== null; };
  P.getCookie = function (key) { return P.call('GetCookie', key); };
  P.setCookie = function (key, value) { P.call('SetCookie', key, value); };
  P.load = function (path) { return P.call('Load', path); };
  P.save = function (path, text) { return P.call('Save', path, text) === '1'; };
  P.needFile = function (path) { return P.call('NeedFile', path) === '1'; };
  P.post = function (text) { P.call('Post', text); };
  /// A page command; answers true when the client took it.
  P.request = function (command, data) {
    return (data === undefined ? P.call('Request', command) : P.call('Request', command, data)) === '1';
  };

  /// Load and JSON.parse; null for no answer or a text that is not JSON.
  P.loadJson = function (path) {
    var text = P.load(path);
    if (typeof text !== 'string' || text === '') return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  };

  P.isObject = function (v) { return v !== null && typeof v === 'object' && !Array.isArray(v); };
  P.text = function (v) { return typeof v === 'string' ? v : (typeof v === 'number' && isFinite(v) ? String(v) : ''); };

  // Table updates: handlers by table name, '*' for every table.
  var handlers = {};
  P.onTable = function (name, fn) {
    (handlers[name] = handlers[name] || []).push(fn);
  };
  function dispatch(name) {
    var list = (handlers[name] || []).concat(handlers['*'] || []);
    for (var i = 0; i < list.length; i++) {
      try {
        list[i](String(name));
      } catch (e) {
        if (window.console) console.error('table update ' + name + ': ' + e);
      }
    }
  }
  window.tly = window.tly || {};
  window.tly.InternalTableUpdateCallback = dispatch;

  /// The connection status: "sync.dat" holds {1:{status:"<digit><label>"}},
  /// which is not strict JSON, so the status text is picked out directly.
  P.parseSync = function (text) {
    var status = '';
    if (typeof text === 'string') {
      var m = /status\s*"?\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(text);
      if (m) status = m[1].replace(/\\(.)/g, '$1');
    }
    var states = { '0': 'connecting', '1': 'online', '2': 'offline', '3': 'updating' };
    var fallback = { connecting: 'Connecting', online: 'Online', offline: 'Offline', updating: 'Updating' };
    var state = states[status.charAt(0)] || 'unknown';
    var label = status.slice(1).trim();
    if (!label) label = fallback[state] || 'Status unknown';
    return { state: state, label: label };
  };

  P.renderSync = function (element) {
    var s = P.parseSync(P.load('sync.dat'));
    element.setAttribute('data-state', s.state);
    element.textContent = s.label;
    element.setAttribute('title', 'Connection: ' + s.label);
    return s;
  };

  /// "EUR 10.5;USD 3" (own entry) or "EUR 5, USD 2" (merchant) into
  /// [{currency, value}]; texts without numbers (such as "No data yet") give [].
  P.parseBalances = function (details) {
    var out = [];
    if (typeof details !== 'string' || details === '') return out;
    var parts = details.split(/;|, /);
    for (var i = 0; i < parts.length; i++) {
      var m = /^\s*(\S+)\s+(-?\d+(?:\.\d+)?)\s*$/.exec(parts[i]);
      if (m) out.push({ currency: m[1], value: Number(m[2]) });
    }
    return out;
  };

  P.formatAmount = function (value, currency) {
    var n = Number(value);
    if (!isFinite(n)) return String(value);
    try {
      if (/^[A-Z]{3}$/.test(currency)) {
        return new Intl.NumberFormat(undefined, { style: 'currency', currency: currency }).format(n);
      }
    } catch (e) { /* not a currency the browser knows */ }
    var text = n.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 6 });
    return currency ? text + ' ' + currency : text;
  };

  /// A message id ("<device>-YYYYMMDD.HHMMSS.<n>") gives the UTC time it was made.
  P.timeOfId = function (id) {
    var m = /-(\d{4})(\d{2})(\d{2})\.(\d{2})(\d{2})(\d{2})\./.exec(typeof id === 'string' ? id : '');
    if (!m) return null;
    return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  };

  P.formatTime = function (date) {
    if (!date) return '';
    return date.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  };

  /// Builds an element. Text goes in as text, never as HTML: messages and
  /// names come from other users.
  P.el = function (tag, attrs, children) {
    var e = document.createElement(tag);
    if (attrs) {
      for (var k in attrs) {
        if (!Object.prototype.hasOwnProperty.call(attrs, k) || attrs[k] === undefined || attrs[k] === null) continue;
        if (k === 'text') e.textContent = attrs[k];
        else if (k === 'class') e.className = attrs[k];
        else if (k.slice(0, 2) === 'on' && typeof attrs[k] === 'function') e.addEventListener(k.slice(2), attrs[k]);
        else if (attrs[k] === true) e.setAttribute(k, '');
        else if (attrs[k] !== false) e.setAttribute(k, String(attrs[k]));
      }
    }
    (children || []).forEach(function (c) {
      if (c === null || c === undefined || c === false) return;
      e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return e;
  };

  P.$ = function (id) { return document.getElementById(id); };

  /// Replaces the children of a live region with a notice of one kind.
  P.notice = function (region, kind, text, extra) {
    region.textContent = '';
    if (!text) { region.hidden = true; return; }
    region.hidden = false;
    region.appendChild(P.el('div', { class: 'notice ' + kind, role: kind === 'error' ? 'alert' : null }, [text].concat(extra || [])));
  };

  /// Error texts from the service are shown when they read as words;
  /// anything that looks like code or data gets a plain sentence instead.
  P.humanError = function (text, fallback) {
    if (typeof text !== 'string' || text.trim() === '') return '';
    var t = text.trim();
    var known = {
      badcode: 'That code is not right. Check the message and try again.',
      expired: 'That code has expired. Ask for a new one.',
      unknown: 'We do not know this phone number or e-mail address.',
      blocked: 'This account is blocked. Please contact support.',
    };
    if (known[t.toLowerCase()]) return known[t.toLowerCase()];
    if (/^[\p{L}\p{N} .,;:'!?()\-]{2,200}$/u.test(t) && /\s/.test(t)) return t;
    return fallback;
  };
})();
