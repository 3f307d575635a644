/* Two-step sign-in: "Post" with the login, then with the login and the code
   from the message. The outcome arrives as the table update "account": a user
   id means success (the client then opens index.html itself), an "error"
   cookie means the service refused. */
(function () {
  'use strict';
  var P = window.Parvel;
  var $ = P.$;

  var WAIT_NOTE_MS = 20000; // after this, say that the answer is slow
  var POLL_MS = 3000; // while waiting, in case an update is missed

  var state = { step: 1, login: '', waiting: false, waitTimer: 0, pollTimer: 0 };
  var message = $('message');

  function normaliseLogin(text) {
    var t = text.trim();
    // Phone numbers lose their spacing; e-mail addresses stay as typed.
    if (/^\+?[\d\s().-]+$/.test(t)) t = t.replace(/[\s().-]/g, '');
    return t;
  }

  function setInvalid(input, invalid) {
    if (invalid) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  function setBusy(busy) {
    ['send-code', 'sign-in', 'resend', 'change-login'].forEach(function (id) { $(id).disabled = busy; });
    $('smscode').readOnly = busy;
  }

  function showStep(step) {
    state.step = step;
    $('step-1').hidden = step !== 1;
    $('step-2').hidden = step !== 2;
    $('done').hidden = step !== 'done';
    $('step-1-mark').toggleAttribute('aria-current', step === 1);
    $('step-2-mark').toggleAttribute('aria-current', step === 2);
    if (step === 1) $('step-1-mark').setAttribute('aria-current', 'step');
    if (step === 2) $('step-2-mark').setAttribute('aria-current', 'step');
  }

  function stopWaiting() {
    state.waiting = false;
    clearTimeout(state.waitTimer);
    clearInterval(state.pollTimer);
    setBusy(false);
  }

  function startWaiting() {
    state.waiting = true;
    setBusy(true);
    message.hidden = false;
    message.textContent = '';
    message.appendChild(P.el('div', { class: 'notice info', role: 'status' }, [
      P.el('span', { class: 'spinner', 'aria-hidden': 'true' }), ' Signing in…',
    ]));
    clearTimeout(state.waitTimer);
    state.waitTimer = setTimeout(function () {
      if (!state.waiting) return;
      setBusy(false);
      P.notice(message, 'warn', 'Still waiting for the service. Check your connection; you can also send the code again.');
    }, WAIT_NOTE_MS);
    clearInterval(state.pollTimer);
    state.pollTimer = setInterval(checkOutcome, POLL_MS);
  }

  function showDone() {
    stopWaiting();
    P.notice(message, 'ok', '');
    showStep('done');
    $('open-wallet').focus();
  }

  function checkOutcome() {
    var user = P.getCookie('userid');
    if (user) {
      showDone();
      return;
    }
    if (!state.waiting) return;
    var error = P.getCookie('error');
    if (error) {
      stopWaiting();
      P.notice(message, 'error', P.humanError(error, 'The service did not accept the sign-in. Please try again.'));
      var input = state.step === 2 ? $('smscode') : $('login');
      setInvalid(input, true);
      input.focus();
    }
  }

  function sendLogin() {
    P.post(JSON.stringify({ login: state.login }));
  }

  $('step-1').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var input = $('login');
    var login = normaliseLogin(input.value);
    if (login.length < 4) {
      setInvalid(input, true);
      P.notice(message, 'error', 'Enter your phone number or e-mail address.');
      input.focus();
      return;
    }
    setInvalid(input, false);
    state.login = login;
    sendLogin();
    $('code-sent-to').textContent = 'We sent a code to ' + login + '. It may take a minute to arrive.';
    P.notice(message, 'ok', '');
    showStep(2);
    $('smscode').value = '';
    $('smscode').focus();
  });

  $('step-2').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var input = $('smscode');
    var code = input.value.replace(/\s/g, '');
    if (!/^\d{4,8}$/.test(code)) {
      setInvalid(input, true);
      P.notice(message, 'error', 'Enter the code from the message: 4 to 8 digits.');
      input.focus();
      return;
    }
    setInvalid(input, false);
    P.post(JSON.stringify({ login: state.login, smscode: code }));
    startWaiting();
  });

  $('resend').addEventListener('click', function () {
    sendLogin();
    P.notice(message, 'ok', 'A new code is on its way to ' + state.login + '.');
    $('smscode').focus();
  });

  $('change-login').addEventListener('click', function () {
    stopWaiting();
    P.notice(message, 'ok', '');
    showStep(1);
    $('login').focus();
  });

  P.onTable('account', checkOutcome);
  P.onTable('sync', function () { P.renderSync($('sync')); });

  P.renderSync($('sync'));
  if (P.getCookie('userid')) showDone();
  else $('login').focus();
})();
