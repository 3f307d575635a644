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

module.exports = { validDeviceId, validMessageId };
