// The small modules: the address book is the one thing the pages write to browser
// storage, so it must take nothing but a name and a public address; the modules of the
// facilities this build lacks refuse plainly.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageText, run } from './load.mjs';

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), dump: () => Object.fromEntries(m) };
}

test('the address book keeps only names with 64-hex addresses, under its own key', () => {
  const localStorage = memoryStorage();
  const book = run(pageText('ormek-address-book.js'), { localStorage }).OrmekAddressBook;
  const a = 'A'.repeat(64);
  book.add('  Zoe  ', a);
  book.add('Ann', 'b'.repeat(64));
  book.add('Zed', a); // same address: renamed, not doubled
  assert.deepEqual(JSON.parse(JSON.stringify(book.list())), [
    { name: 'Ann', address: 'b'.repeat(64) }, { name: 'Zed', address: 'a'.repeat(64) }]);
  assert.equal(book.nameOf(a), 'Zed');
  const refused = [
    ['x', 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about', /64 hex/],
    ['x', 'c'.repeat(128), /64 hex/], ['x', `0x${'c'.repeat(64)}`, /64 hex/], ['x', 'g'.repeat(64), /64 hex/],
    ['   ', 'c'.repeat(64), /name/],
  ];
  for (const [name, address, why] of refused) assert.throws(() => book.add(name, address), why, address);
  assert.deepEqual(Object.keys(localStorage.dump()), ['ormek-addrbook']);
  book.remove(a.toLowerCase());
  assert.equal(book.list().length, 1);
  // A tampered entry in storage is not handed to the page.
  localStorage.setItem('ormek-addrbook', JSON.stringify([{ name: 'k', address: 'secret words here' }, { name: 'ok', address: 'd'.repeat(64) }]));
  assert.deepEqual(book.list().map((e) => e.name), ['ok']);
  localStorage.setItem('ormek-addrbook', '{not json');
  assert.equal(book.list().length, 0);
  // Without storage the book is empty and says why it cannot save.
  const none = run(pageText('ormek-address-book.js')).OrmekAddressBook;
  assert.equal(none.list().length, 0);
  assert.throws(() => none.add('x', 'e'.repeat(64)), /storage is off/);
});

test('MetaMask, swapping and Bluetooth say they are absent', async () => {
  const cases = [
    ['ormek-metamask.js', 'OrmekMetaMask', (m) => m.connect(), /MetaMask is not available/],
    ['ormek-ble.js', 'OrmekBle', (m) => m.pair(), /Bluetooth is not available/],
  ];
  for (const [file, global, call, why] of cases) {
    const m = run(pageText(file))[global];
    assert.equal(m.available, false, file);
    await assert.rejects(call(m), why, file);
  }
  for (const [file, global, fn] of [['ormek-swap.js', 'OrmekSwap', 'open'], ['ormek-exchange.js', 'OrmekExchange', 'open'],
    ['wormek-market.js', 'WormekMarket', 'mount']]) {
    const m = run(pageText(file))[global];
    const shown = [];
    assert.equal(m[fn]({ replaceChildren: (t) => shown.push(t) }), false, file);
    assert.match(shown[0], /not available in this build/, file);
  }
  const networks = JSON.parse(pageText('ormek-swap-networks.json'));
  assert.equal(networks.schema, 'ormek-swap-networks/1');
  assert.deepEqual(networks.networks, []);
});
