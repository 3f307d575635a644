'use strict';
// Message ids: "<17-character device id>-YYYYMMDD.HHMMSS.<number>", with
// exactly one "-", whose first half is the sending device.

const DEVICE_ID = /^[0-9A-Fa-f]{8}\.[0-9A-Fa-f]{8}$/;
const AFTER = /^\d{8}\.\d{6}\.\d{1,12}$/;

function validDeviceId(devid) {
  return typeof devid === 'string' && DEVICE_ID.test(devid);
}

/// True when id is a message id made by device devid.
function validMessageId(id, devid) {
  if (typeof id !== 'string' || !validDeviceId(devid)) return false;
  const parts = id.split('-');
  return parts.length === 2 && parts[0] === devid && AFTER.test(parts[1]);
}

// Messages are remembered (for repeats) for this long; older message ids are
// refused, so that a message can never be applied a second time after its
// record was dropped.
const KEEP_MS = 30 * 24 * 3600 * 1000;
const ACCEPT_MS = KEEP_MS - 24 * 3600 * 1000;

/// The UTC time (ms) written in a valid message id.
function idTimeMs(id) {
  const m = /-(\d{4})(\d{2})(\d{2})\.(\d{2})(\d{2})(\d{2})\./.exec(id);
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : 0;
}

/// True when a message id is too old to be taken as a new message.
function tooOld(id, nowMs) {
  return idTimeMs(id) < nowMs - ACCEPT_MS;
}

module.exports = { validDeviceId, validMessageId, tooOld, KEEP_MS };
