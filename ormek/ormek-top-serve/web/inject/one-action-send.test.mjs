// The one-action send script in a stand-in page (node --test): what it posts, when it hands
// the send to the page's own flow, what it tells the user, and how long it follows a job.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const html = readFileSync(new URL('./one-action-send.html', import.meta.url), 'utf8');
const code = html.slice(html.indexOf('<script>') + 8, html.lastIndexOf('</script>'));

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

// A page with the send fields, a status hook, a note store and a scripted server.
function page({ to = B, amount = '1', addr = A, answers = {}, notes = null, parse = null, pageSend = true } = {}) {
  const calls = [];
  const said = [];
  const store = new Map();
  if (notes) store.set('ormek-shielded-notes-' + addr, JSON.stringify(notes));
  const listeners = [];
  const ctx = {
    calls, said, store, ownSends: 0, receipts: [],
    document: {
      getElementById: (id) => ({ 'send-to': { value: to }, 'send-amount': { value: amount } })[id] || null,
      addEventListener: (ev, fn) => listeners.push(fn),
    },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
    },
    setTimeout: (fn) => Promise.resolve().then(fn),
    fetch: async (path, init) => {
      calls.push({ path, body: init && init.body ? JSON.parse(init.body) : undefined });
      const next = answers[path.split('?')[0]];
      const a = typeof next === 'function' ? next(calls.length) : next;
      if (a === 'throw') throw new TypeError('network down');
      if (a === undefined || a === 404) return { status: 404, json: async () => ({}) };
      return { status: 200, json: async () => a };
    },
    ormekSendStatus: (text, kind) => said.push([kind, text]),
    ormekShowReceipt: (answer) => ctx.receipts.push(answer),
    MINE_ADDR: addr,
    parsePaymentCode: parse || undefined,
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  if (pageSend) ctx.doUnifiedSend = function () { ctx.ownSends++; };
  vm.runInContext(code, ctx);
  ctx.loaded = () => listeners.forEach((fn) => fn());
  return ctx;
}

test('refusals before anything is sent', async () => {
  const cases = [
    [{ to: 'not an address' }, "Enter the recipient's 64-character ORMEK address first."],
    [{ to: A.slice(1) }, "Enter the recipient's 64-character ORMEK address first."],
    [{ amount: '0' }, 'Enter an amount above 0 with at most 10 decimals.'],
    [{ amount: '0.00000000001' }, 'Enter an amount above 0 with at most 10 decimals.'],
    [{ amount: '1e3' }, 'Enter an amount above 0 with at most 10 decimals.'],
    [{ amount: '.' }, 'Enter an amount above 0 with at most 10 decimals.'],
    [{ addr: '' }, 'No wallet address loaded.'],
  ];
  for (const [opts, want] of cases) {
    const p = page(opts);
    await p.doUnifiedSend();
    assert.deepEqual(p.said.at(-1), ['error', want], JSON.stringify(opts));
    assert.equal(p.calls.length, 0);
    assert.equal(p.ownSends, 0);
  }
});

test('the body posted to /api/v1/pay', async () => {
  const notes = [];
  for (let i = 0; i < 30; i++) notes.push({ index: i, value: String((i * 7919) % 1000 + 1), spent: i % 5 === 0 });
  const p = page({ to: '  ' + B.toUpperCase() + ' ', amount: ' 1.5 ', notes, answers: { '/api/v1/pay': { ok: true, stage: 'paid', tx: 't' } } });
  await p.doUnifiedSend();
  const body = p.calls[0].body;
  assert.equal(p.calls[0].path, '/api/v1/pay');
  assert.deepEqual(Object.keys(body), ['to', 'amount', 'memo', 'from', 'notes']);
  assert.equal(body.to, B);
  assert.equal(body.amount, '15000000000');
  assert.equal(body.memo, '');
  assert.equal(body.from, A);
  const want = notes.filter((n) => !n.spent).sort((x, y) => Number(y.value) - Number(x.value)).slice(0, 24)
    .map((n) => ({ index: n.index, value: n.value }));
  assert.deepEqual(body.notes, want);
  assert.equal(p.receipts.length, 1);
});

test('the page scale and the page own flow', async () => {
  const p = page({ amount: '2.25', answers: { '/api/v1/pay': { ok: true, stage: 'paid' } } });
  p.ORMEK_DP = 2;
  p.ORMEK_UNITS = 100;
  await p.doUnifiedSend();
  assert.equal(p.calls[0].body.amount, '225');
  for (const a of [404, 'throw']) {
    const q = page({ answers: { '/api/v1/pay': a } });
    await q.doUnifiedSend();
    assert.equal(q.ownSends, 1, String(a));
  }
});

test('answers that stop at once', async () => {
  const cases = [
    [{ ok: false, error: 'that is this wallet\'s own address' }, ['error', 'that is this wallet\'s own address']],
    [{ ok: false }, ['error', 'The payment could not be started.']],
  ];
  for (const [answer, want] of cases) {
    const p = page({ answers: { '/api/v1/pay': answer } });
    await p.doUnifiedSend();
    assert.deepEqual(p.said.at(-1), want);
    assert.equal(p.calls.length, 1);
  }
});

test('a job followed to its end', async () => {
  const status = ['proving', 'proving', 'unconfirmed'];
  const p = page({
    answers: {
      '/api/v1/pay': { ok: true, stage: 'shielding', job: 'j1', shield_index: 7, shield_value: '500' },
      '/api/v1/pay/status': (n) => ({ ok: true, stage: status[n - 2], progress: 'step ' + n }),
    },
  });
  await p.doUnifiedSend();
  assert.deepEqual(JSON.parse(p.store.get('ormek-shielded-notes-' + A)), [{ index: 7, value: '500' }]);
  assert.deepEqual(p.calls.slice(1).map((c) => c.body), [{ job: 'j1' }, { job: 'j1' }, { job: 'j1' }]);
  assert.equal(p.said.at(-1)[0], 'warn');
  assert.match(p.said.at(-1)[1], /Do not press SEND again/);

  // One that never ends: 150 polls, then the user hears it may still land.
  const q = page({ answers: { '/api/v1/pay': { ok: true, stage: 'preparing', job: 'j2' }, '/api/v1/pay/status': { ok: true, stage: 'proving' } } });
  await q.doUnifiedSend();
  assert.equal(q.calls.length, 1 + 150);
  assert.match(q.said.at(-1)[1], /may still land/);
  assert.equal(q.said[0][1], 'Counting the coins for this payment…');

  const r = page({ answers: { '/api/v1/pay': { ok: true, stage: 'preparing', job: 'j3' }, '/api/v1/pay/status': { ok: false, stage: 'failed', error: 'proof failed' } } });
  await r.doUnifiedSend();
  assert.deepEqual(r.said.at(-1), ['error', 'proof failed']);
});

test('payment codes', async () => {
  const keys = { pk_shield: 'c'.repeat(64), pk_encrypt: 'd'.repeat(64) };
  const code = (extra) => () => ({ wallet: B.toUpperCase(), ...extra });
  const paid = { '/api/v1/pay': { ok: true, stage: 'paid' } };

  let p = page({ to: 'vesk:code', parse: code(keys), answers: { ...paid, '/v1/shielded/address': { ok: true, ...keys } } });
  await p.doUnifiedSend();
  assert.equal(p.calls[0].path, '/v1/shielded/address?wallet=' + B);
  assert.equal(p.calls[1].body.to, B);

  p = page({ to: 'vesk:code', parse: code(keys), answers: { ...paid, '/v1/shielded/address': { data: { ...keys, pk_encrypt: 'e'.repeat(64) } } } });
  await p.doUnifiedSend();
  assert.deepEqual(p.said.at(-1), ['error', 'This payment code carries different keys than the ones bbbbbbbbbb… published on the chain — not paying it. Ask the recipient for a fresh code.']);
  assert.equal(p.calls.length, 1);

  p = page({ to: 'vesk:code', parse: code({}), answers: paid });  // a code without keys
  await p.doUnifiedSend();
  assert.equal(p.calls[0].body.to, B);

  p = page({ to: 'vesk:code', parse: () => ({ amount: '5' }), answers: paid });  // names no wallet
  await p.doUnifiedSend();
  assert.equal(p.ownSends, 1);
  assert.equal(p.calls.length, 0);
});

test('installs once and keeps the page send defined after it', async () => {
  const p = page({ pageSend: false, answers: { '/api/v1/pay': 404 } });
  const ours = p.doUnifiedSend;
  vm.runInContext(code, p);
  assert.equal(p.doUnifiedSend, ours);
  let late = 0;
  p.doUnifiedSend = () => late++;  // a module script of the page, run after this one
  p.loaded();
  assert.equal(p.doUnifiedSend, ours);
  await p.doUnifiedSend();
  assert.equal(late, 1);
});
