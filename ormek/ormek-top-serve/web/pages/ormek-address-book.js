// The Send window's address book: names for recipients' public addresses, kept in this
// browser under "ormek-addrbook". Only a name and a 64-hex address are stored, never a
// key or a phrase: an entry that looks like anything else is refused.
(function (root) {
  'use strict';
  const KEY = 'ormek-addrbook';
  const HEX64 = /^[0-9a-f]{64}$/;
  const MAX_ENTRIES = 500;
  const MAX_NAME = 64;

  function store() {
    try {
      return root.localStorage ?? null;
    } catch {
      return null; // storage switched off
    }
  }

  function list() {
    const s = store();
    if (!s) return [];
    try {
      const v = JSON.parse(s.getItem(KEY) || '[]');
      return Array.isArray(v) ? v.filter((e) => e && typeof e.name === 'string' && HEX64.test(e.address)) : [];
    } catch {
      return [];
    }
  }

  function save(entries) {
    const s = store();
    if (!s) throw new Error('This browser keeps no address book (storage is off).');
    s.setItem(KEY, JSON.stringify(entries));
  }

  function add(name, address) {
    const n = String(name ?? '').trim().slice(0, MAX_NAME);
    const a = String(address ?? '').trim().toLowerCase();
    if (!n) throw new Error('Give the contact a name.');
    if (!HEX64.test(a)) throw new Error('A contact’s address is 64 hex characters.');
    const entries = list().filter((e) => e.address !== a);
    if (entries.length >= MAX_ENTRIES) throw new Error(`The address book holds at most ${MAX_ENTRIES} contacts.`);
    entries.push({ name: n, address: a });
    entries.sort((x, y) => x.name.localeCompare(y.name));
    save(entries);
    return entries;
  }

  function remove(address) {
    const a = String(address ?? '').trim().toLowerCase();
    const entries = list().filter((e) => e.address !== a);
    save(entries);
    return entries;
  }

  function nameOf(address) {
    const a = String(address ?? '').toLowerCase();
    return list().find((e) => e.address === a)?.name ?? null;
  }

  root.OrmekAddressBook = { list, add, remove, nameOf };
})(typeof window !== 'undefined' ? window : globalThis);
