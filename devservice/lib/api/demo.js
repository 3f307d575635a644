'use strict';
// The demo data a fresh or reset service starts from: a consumer with a
// group, and a shop owner who acts for the merchant "Kopi Corner". Both have
// balances in two currencies. scripts/run prints how to sign in as them.

const DEMO_CONSUMER = '+62-812-5550101';
const DEMO_MERCHANT_USER = '+62-813-5550202';
const DEMO_MERCHANT = 'MC-5550300';

function demoState() {
  return {
    format: 1,
    clock: '',
    users: {
      [DEMO_CONSUMER]: {
        name: 'Ayu Lestari',
        phone: DEMO_CONSUMER,
        email: 'ayu@example.com',
        folder: 'c4n8s2w7k1m5q9ra',
        ui: 'consumer',
        goto: '',
        balances: { EUR: '120.50', IDR: '250000.00' },
        merchants: [],
        groups: { 'club-77': { name: 'Kopi Club', folder: 'g7t2m9q4w1x8k3va' } },
      },
      [DEMO_MERCHANT_USER]: {
        name: 'Budi Santoso',
        phone: DEMO_MERCHANT_USER,
        email: 'budi@example.com',
        folder: 'm2k8w4q1z7c5t9xa',
        ui: 'merchant',
        goto: '',
        balances: { EUR: '15.00', IDR: '50000.00' },
        merchants: [DEMO_MERCHANT],
        groups: {},
      },
    },
    merchants: {
      [DEMO_MERCHANT]: { name: 'Kopi Corner', balances: { EUR: '340.00', IDR: '1200000.00' } },
    },
    devices: {},
    messages: {},
  };
}

module.exports = { demoState, DEMO_CONSUMER, DEMO_MERCHANT_USER, DEMO_MERCHANT };
