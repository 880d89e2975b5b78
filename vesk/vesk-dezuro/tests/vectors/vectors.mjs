// The shard coding and the manifest computed a second time, from their definitions, with
// @noble/hashes' BLAKE3: one "name value" line each (values in lower-case hex), read by
// outside_vectors_test.cpp.
import { blake3 } from '@noble/hashes/blake3.js';

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const le = (v, width) => {
  const out = new Uint8Array(width);
  let x = BigInt(v);
  for (let i = 0; i < width; i++) { out[i] = Number(x & 0xffn); x >>= 8n; }
  return out;
};
const H = (b) => blake3(b);
const say = (name, bytes) => console.log(`${name} ${hex(bytes)}`);

// The artifacts of the table: byte t is (31 t + 7) mod 256.
const artifact = (len) => Uint8Array.from({ length: len }, (_, t) => (31 * t + 7) & 255);
const keyMaterial = enc.encode('dezuro shard key of a test store');
const producer = H(enc.encode('producer'));
const shardSize = 4096;

const stream = (key, nonce, index, len) => blake3(cat(nonce, le(index, 4)), { key, dkLen: len });
const merkle = (leaves) => {
  if (leaves.length === 0) return new Uint8Array(32);
  let level = leaves;
  while (level.length > 1) {
    const next = [];
    for (let i = 0; i < level.length; i += 2) next.push(H(cat(level[i], level[i + 1] ?? level[i])));
    level = next;
  }
  return level[0];
};

for (const len of [0, 1, 4096, 4097, 65536]) {
  const data = artifact(len);
  const root = H(data);
  const nonce = H(cat(root, le(len, 8)));
  const key = H(keyMaterial);
  const k = Math.max(1, Math.ceil(len / shardSize));
  const padded = new Uint8Array(k * shardSize);
  padded.set(data);
  const plain = [];
  for (let i = 0; i < k; i++) plain.push(padded.slice(i * shardSize, (i + 1) * shardSize));
  const parity = new Uint8Array(shardSize);
  for (const s of plain) for (let t = 0; t < shardSize; t++) parity[t] ^= s[t];
  plain.push(parity);
  const cids = plain.map((s, j) => {
    const ks = stream(key, nonce, j, shardSize);
    return H(s.map((b, t) => b ^ ks[t]));
  });
  say(`set.${len}.content_root`, root);
  say(`set.${len}.nonce`, nonce);
  cids.forEach((c, j) => say(`set.${len}.cid.${j}`, c));
  say(`set.${len}.shard_merkle_root`, merkle(cids));
}

// Keystreams of odd lengths (block and chunk edges), whole, for one key, nonce and index.
{
  const key = H(enc.encode('keystream key'));
  const nonce = H(enc.encode('keystream nonce'));
  for (const [index, len] of [[0, 1], [1, 63], [2, 64], [3, 65], [4294967295, 1025], [16, 4096]])
    say(`stream.${index}.${len}`, stream(key, nonce, index, len));
}

// Merkle roots over 1 to 5 leaves hash(i).
for (let n = 0; n <= 5; n++) say(`merkle.${n}`, merkle(Array.from({ length: n }, (_, i) => H(le(i, 4)))));

// Identity, authoring, fingerprint and root.
{
  const seed = enc.encode('ormek-node');
  const macKey = H(seed);
  const id = H(macKey);
  say('identity.mac_key', macKey);
  say('identity.id', id);
  const entries = [
    ['a0', [1, 2, 3], H(enc.encode('one')), 1700000000n],
    ['a/b', [0, 0, 1], H(enc.encode('two')), 1700000001n],
    ['zeta', [4294967295, 0, 7], H(enc.encode('three')), 18446744073709551615n],
  ];
  let rootInput = [];
  const rows = entries.map(([name, [ma, mi, pa], content, ts]) => {
    const facts = cat(enc.encode(name), le(ma, 4), le(mi, 4), le(pa, 4), content);
    const sig = blake3(cat(facts, le(ts, 8), id), { key: macKey });
    const fp = H(cat(facts, id, le(ts, 8)));
    say(`entry.${name}.sig`, sig);
    say(`entry.${name}.fingerprint`, fp);
    return [name, fp];
  });
  rows.sort((x, y) => Buffer.compare(Buffer.from(enc.encode(x[0])), Buffer.from(enc.encode(y[0]))));
  for (const [name, fp] of rows) rootInput.push(enc.encode(name), fp);
  say('manifest.root', H(cat(...rootInput)));
  say('manifest.empty_root', H(new Uint8Array(0)));
}
