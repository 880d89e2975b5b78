// The browser link's handshake codec and gossip mapping. The byte vectors were written
// with Python's struct module (little-endian u16/u64), not with this codec.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageText, run } from './load.mjs';

const hexOf = (b) => Buffer.from(b).toString('hex');
const bytesOf = (h) => new Uint8Array(Buffer.from(h, 'hex'));

function load(extra) {
  return run(pageText('ormek-dude-p2p.js'), extra).OrmekDudeP2P;
}
const p2p = load();
const c = p2p.codec;

const OWN_HELLO =
  '0600060000000f000000000000006d61696e6e65742d67656e657369730d0000000000000062726f777365722d362e362e3005000000' +
  '000000000c0000000000000062726f777365722d6e6f64650e00000000000000776562736f636b65742d6f6e6c790900000000000000' +
  '676f737369707375620a00000000000000626c6f636b2d73796e6311000000000000007265616c2d74696d652d757064617465732000' +
  '000000000000' + '00'.repeat(32);

test('our hello encodes to the independent vector and decodes back', () => {
  const bytes = c.encodeHello(c.ownHello());
  assert.equal(hexOf(bytes), OWN_HELLO);
  const back = c.decodeHello(bytesOf(OWN_HELLO));
  assert.deepEqual([...back.version], [6, 6, 0]);
  assert.equal(back.network, 'mainnet-genesis');
  assert.equal(back.nodeVersion, 'browser-6.6.0');
  assert.deepEqual([...back.features], ['browser-node', 'websocket-only', 'gossipsub', 'block-sync', 'real-time-updates']);
  assert.equal(hexOf(back.genesis), '00'.repeat(32));
});

test('replies encode to the independent vectors and decode back', () => {
  const cases = [
    [{ result: 0 }, '00'],
    [{ result: 1, ours: [6, 6, 0], theirs: [7, 0, 1] }, '01060006000000070000000100'],
    [{ result: 2, ours: 'mainnet-genesis', theirs: 'ormek-g3' },
      '020f000000000000006d61696e6e65742d67656e6573697308000000000000006f726d656b2d6733'],
    [{ result: 3 }, '03'],
    [{ result: 4, missing: ['gossipsub', 'block-sync'] },
      '0402000000000000000900000000000000676f737369707375620a00000000000000626c6f636b2d73796e63'],
  ];
  for (const [reply, vector] of cases) {
    assert.equal(hexOf(c.encodeReply(reply)), vector, `result ${reply.result}`);
    assert.deepEqual(JSON.parse(JSON.stringify(c.decodeReply(bytesOf(vector)))), reply, `result ${reply.result}`);
  }
});

test('a hello is judged on protocol, then network, then genesis, then features', () => {
  const ours = c.ownHello();
  const peer = (change) => Object.assign(c.ownHello(), change);
  const zero31 = new Uint8Array(31);
  const oneByte = new Uint8Array(32);
  oneByte[31] = 1;
  const cases = [
    ['same hello', peer({}), 0],
    ['minor one ahead', peer({ version: [6, 7, 9] }), 0],
    ['minor one behind', peer({ version: [6, 5, 0] }), 0],
    ['minor two ahead', peer({ version: [6, 8, 0] }), 1],
    ['other major', peer({ version: [5, 6, 0] }), 1],
    ['other major and network', peer({ version: [7, 6, 0], network: 'x' }), 1],
    ['other network', peer({ network: 'ormek-g3' }), 2],
    ['other network and genesis', peer({ network: 'ormek-g3', genesis: oneByte }), 2],
    ['shorter genesis', peer({ genesis: zero31 }), 3],
    ['one genesis byte differs', peer({ genesis: oneByte, features: [] }), 3],
    ['no gossipsub', peer({ features: ['browser-node'] }), 4],
  ];
  for (const [name, theirs, result] of cases) {
    const judged = c.judgeHello(ours, theirs);
    assert.equal(judged.result, result, name);
    // The reply the peer gets carries the same verdict.
    assert.equal(c.decodeReply(c.answerHello(c.encodeHello(theirs))).result, result, name);
  }
  assert.deepEqual([...c.judgeHello(ours, peer({ features: [] })).missing], ['gossipsub']);
  assert.deepEqual([...c.judgeHello(ours, peer({ version: [6, 8, 0] })).theirs], [6, 8, 0]);
});

test('malformed messages are refused with a codec error, never anything else', () => {
  const good = bytesOf(OWN_HELLO);
  const refused = (bytes, why) => {
    assert.throws(() => c.decodeHello(bytes), (e) => e instanceof c.CodecError, why);
    assert.equal(c.answerHello(bytes), null, why);
  };
  for (let n = 0; n < good.length; n++) refused(good.slice(0, n), `cut at ${n}`);
  refused(Uint8Array.of(...good, 0), 'a byte after the end');
  const huge = good.slice();
  huge.set([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f], 6); // network id length 2^63 - 1
  refused(huge, 'length beyond the message');
  const manyFeatures = good.slice();
  manyFeatures.set([0, 0, 0, 0, 0, 0, 0, 0x10], 6 + 8 + 15 + 8 + 13); // feature count 2^60
  refused(manyFeatures, 'feature count beyond the message');
  const badUtf8 = good.slice();
  badUtf8[14] = 0xff; // first byte of the network id
  refused(badUtf8, 'network id not UTF-8');
  refused(new Uint8Array(64 * 1024 + 1), 'longer than a handshake can be');
  for (const reply of ['', '05', '01060006', '0000', '020100000000000000']) {
    assert.throws(() => c.decodeReply(bytesOf(reply)), (e) => e instanceof c.CodecError, `reply ${reply}`);
  }
});

test('gossip messages become page events only for the two wallet topics', () => {
  const enc = (v) => new TextEncoder().encode(typeof v === 'string' ? v : JSON.stringify(v));
  const cases = [
    ['/ormek/g0/blocks', { header: { height: 12 }, height: 3 }, { type: 'ormek-p2p-block', detail: { height: 12 } }],
    ['/ormek/g0/blocks', { height: 7 }, { type: 'ormek-p2p-block', detail: { height: 7 } }],
    ['/ormek/g0/blocks', { height: -1 }, null],
    ['/ormek/g0/blocks', { height: '7' }, null],
    ['/ormek/g0/blocks', 'not json', null],
    ['/ormek/g0/balance', { wallet: 'ab', balance: '5' }, { type: 'ormek-p2p-balance', detail: { wallet: 'ab', balance: '5' } }],
    ['/ormek/g0/balance', 'null', null],
    ['/tzo/mainnet-genesis/blocks', { height: 7 }, null],
  ];
  for (const [topic, msg, want] of cases) {
    assert.deepEqual(JSON.parse(JSON.stringify(c.gossipEvent(topic, enc(msg)))), want, `${topic} ${JSON.stringify(msg)}`);
  }
});

test('loaded in a page it starts itself, offline, and says so', async () => {
  const events = [];
  class CustomEvent {
    constructor(type, init) {
      this.type = type;
      this.detail = init.detail;
    }
  }
  const link = load({ document: {}, CustomEvent, dispatchEvent: (e) => events.push(e) });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(link.status(), 'offline');
  assert.deepEqual(events.map((e) => [e.type, e.detail.status]), [['ormek-p2p-status', 'offline']]);
  assert.equal(link.peers().length, 0);
  assert.equal(link.stats().connections, 0);
  assert.equal(await link.stop(), 'stopped');
  assert.equal(events.at(-1).detail.status, 'stopped');
  assert.equal(await link.start(), 'offline');
});
