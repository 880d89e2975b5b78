// The wallet page's pure helpers, run from the served page's own text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inlineScript, run } from './load.mjs';

const code = inlineScript('ormek-wallet-dude.html', 'wallet-core');
const core = run(code).OrmekWalletCore;
const U64_MAX = (1n << 64n) - 1n;

test('amounts become base units at the page scale, or a clear refusal', () => {
  const accepted = [
    ['1', '10000000000'], ['1.5', '15000000000'], [' 2.25 ', '22500000000'], ['0.0000000001', '1'],
    ['.5', '5000000000'], ['3.', '30000000000'], ['007', '70000000000'], ['1.0000000000', '10000000000'],
    ['1844674407.3709551615', U64_MAX.toString()],
  ];
  for (const [text, base] of accepted) assert.equal(core.toBaseUnits(text, 10, U64_MAX), base, text);
  const refused = [
    ['', /Enter an amount/], ['.', /Enter an amount/], ['abc', /Enter an amount/], ['-1', /Enter an amount/],
    ['+1', /Enter an amount/], ['1e5', /Enter an amount/], ['1,5', /Enter an amount/], ['1.2.3', /Enter an amount/],
    ['١', /Enter an amount/], ['0', /greater than 0/], ['0.00000000000', /at most 10 decimals/],
    ['0.0', /greater than 0/], ['1.00000000001', /at most 10 decimals/],
    ['1844674407.3709551616', /too large/],
  ];
  for (const [text, why] of refused) assert.throws(() => core.toBaseUnits(text, 10, U64_MAX), why, JSON.stringify(text));
  // Without a cap an amount may use the full 128 bits, and no more.
  const coins = (v) => `${v / 10n ** 10n}.${(v % 10n ** 10n).toString().padStart(10, '0')}`;
  const u128Max = (1n << 128n) - 1n;
  assert.equal(core.toBaseUnits(coins(u128Max)), u128Max.toString());
  assert.throws(() => core.toBaseUnits(coins(u128Max + 1n)), /too large/);
});

test('the page scale follows window.ORMEK_DP and falls back to 10 decimals', () => {
  const two = run(code, { ORMEK_DP: 2 }).OrmekWalletCore;
  assert.equal(two.toBaseUnits('1.25'), '125');
  assert.throws(() => two.toBaseUnits('1.255'), /at most 2 decimals/);
  assert.equal(two.fromBaseUnits('125'), '1.25');
  for (const bad of [-1, 2.5, '4', 99]) assert.equal(run(code, { ORMEK_DP: bad }).OrmekWalletCore.scale().dp, 10, String(bad));
});

test('base units read back as the amount typed, without rounding', () => {
  for (const text of ['1', '1.5', '0.0000000001', '123456789.0123456789', '1844674407.3709551615']) {
    assert.equal(core.fromBaseUnits(core.toBaseUnits(text)), text);
  }
  assert.equal(core.fromBaseUnits('0'), '0');
  for (const bad of ['', '-1', '1.5', 'x', null, 5]) assert.equal(core.fromBaseUnits(bad), '—', String(bad));
});

test('only 1, 2 and 5 times a power of ten are denominations', () => {
  const yes = ['1', '2', '5', '10', '20', '50', '100000', '5000000000', '200000000000000000000'];
  const no = ['0', '3', '4', '6', '11', '15', '25', '120', '1000000001'];
  for (const v of yes) assert.equal(core.isDenomination(v), true, v);
  for (const v of no) assert.equal(core.isDenomination(v), false, v);
});

const note = (index, value, extra = {}) => ({ index, position: index, value, ...extra });

test('a payment offers at most 24 unspent notes, largest first, in the body form', () => {
  const notes = Array.from({ length: 30 }, (_, i) => note(i, String((i + 1) * 10)));
  notes[29].spent = true; // the largest, spent: never offered
  notes.push(note(40, '9007199254740993', { gen: 'v7', blinding: 'ab', memo: 'm' }));
  notes.push(note(41, '9007199254740992'));
  notes.push(note(-1, '999999999999999999')); // no usable index
  notes.push(note(42, '12x'));
  const offered = JSON.parse(JSON.stringify(core.candidateNotes(notes)));
  assert.equal(offered.length, 24);
  assert.deepEqual(offered.slice(0, 3), [
    { index: 40, value: '9007199254740993', gen: 'v7' },
    { index: 41, value: '9007199254740992' },
    { index: 28, value: '290' },
  ]);
  assert.deepEqual(offered.at(-1), { index: 7, value: '80' });
  assert.equal(core.candidateNotes([]).length, 0);
  assert.equal(core.candidateNotes(undefined).length, 0);
});

test('a send spends the smallest covering note, else the two largest, else nothing', () => {
  const notes = [note(1, '50'), note(2, '500'), note(3, '120'), note(4, '1000', { spent: true }), note(5, '130')];
  const ids = (list) => (list ? [...list.map((n) => n.index)] : null);
  const cases = [
    [100n, 0n, [3]], [100n, 20n, [3]], [100n, 21n, [5]], [500n, 0n, [2]], [600n, 0n, [2, 5]],
    [630n, 0n, [2, 5]], [631n, 0n, null], [1n, 0n, [1]],
  ];
  for (const [amount, fee, want] of cases) assert.deepEqual(ids(core.pickSpend(notes, amount, fee)), want, `${amount}+${fee}`);
  assert.equal(core.pickSpend([note(1, '5')], 1n, 100000n), null);
});

// A record as the node writes it: kind, view tag, then the 32-byte ephemeral key (filled
// with 0xee here, so a reader that looks for the kind inside the key sees 0xee).
function tagFrame({ magic = 'ORT1', epoch = 3, from = 10n, total = 13n, count = 2, entries = count, kinds = [2, 0] } = {}) {
  const b = new Uint8Array(28 + 34 * entries);
  b.set(new TextEncoder().encode(magic), 0);
  const dv = new DataView(b.buffer);
  dv.setUint32(4, epoch, true);
  dv.setBigUint64(8, from, true);
  dv.setBigUint64(16, total, true);
  dv.setUint32(24, count, true);
  kinds.slice(0, entries).forEach((k, i) => {
    b[28 + 34 * i] = k;
    b[28 + 34 * i + 1] = k === 2 ? 0x5a : 0;
    b.fill(0xee, 28 + 34 * i + 2, 28 + 34 * (i + 1));
  });
  return b;
}

// A devnet node's answer to GET /v1/shielded/tags (epoch 1, three sealed notes), as it
// came over the wire.
const NODE_TAGS_HEX =
  '4f52543101000000000000000000000003000000000000000300000002226a013e0068f5bddc75f23c16270c60d54a4ea72f5cd8548bec89d654aa59' +
  '8d4602344e0c7c7866889acf508ef8d16ada9062c2bdc0ab5f1a4a1818c75bb960eaa84d0205004f563c6e02fe0d8bf624501a6ba18f42a5e300be3956b86bdab467d9a83214';

test('the tag frame is read with its positions, and a malformed one is refused', () => {
  const t = core.readTags(tagFrame());
  assert.equal(t.epoch, 3);
  assert.equal(t.from, 10);
  assert.equal(t.total, 13);
  assert.deepEqual(JSON.parse(JSON.stringify(t.entries)), [{ position: 10, kind: 2 }, { position: 11, kind: 0 }]);
  assert.equal(core.readTags(tagFrame({ from: 0n, total: 0n, count: 0 })).entries.length, 0);
  const node = core.readTags(Uint8Array.from(Buffer.from(NODE_TAGS_HEX, 'hex')));
  assert.deepEqual(JSON.parse(JSON.stringify(node)),
    { epoch: 1, from: 0, total: 3, entries: [0, 1, 2].map((position) => ({ position, kind: 2 })) });
  const refused = [
    [new Uint8Array(27), /too short/], [tagFrame({ magic: 'ORT2' }), /not a tag reply/],
    [tagFrame({ entries: 1 }), /wrong length/], [tagFrame({ entries: 3, kinds: [1, 1, 1] }), /wrong length/],
    [tagFrame({ total: 11n }), /does not add up/], [tagFrame({ from: 1n << 60n, total: 1n << 61n }), /does not add up/],
  ];
  for (const [bytes, why] of refused) assert.throws(() => core.readTags(bytes), why);
});

test('signed request texts and envelope reads', () => {
  assert.equal(core.registerMessage('aa', 'bb', 'cc', '0', 7), 'ormek-rpc/v1|shield-register|aa|bb|cc|0|nonce=7');
  assert.equal(core.shieldMessage('aa', '5', 'cm', '0', 9), 'ormek-rpc/v1|shield|aa|5|cm|0|nonce=9');
  assert.equal(core.pick({ ok: true, data: { balance: '5' }, ts: 1 }, 'balance'), '5');
  assert.equal(core.pick({ balance: '6', data: { balance: '5' } }, 'balance'), '6');
  assert.equal(core.pick(null, 'balance'), undefined);
  assert.equal(core.pick({ data: 'x' }, 'balance'), undefined);
  assert.equal(core.shortHex('0123456789abcdef0123'), '01234567…abcdef0123'.replace('abcdef0123', 'ef0123'));
  assert.equal(core.shortHex(undefined), '—');
});
