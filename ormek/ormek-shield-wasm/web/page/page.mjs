// The browser prover's test page: restores a wallet from its recovery words, finds its
// notes through a node's tag and leaf routes, and proves private sends and withdrawals
// in a module Worker, posting them to the node. The main thread only keeps the page
// alive (a tick counter), so a proof must never stop it. The tests drive it through
// `window.wallet` and read what it shows; `window.prover` runs one export on the main
// thread or in the worker.
import * as shield from '/wasm/ormek_shield.js';
import * as phrase from '/ormek-wallet-phrase.mjs';

const FEE = 100000n;
const $ = (id) => document.getElementById(id);
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const unhex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));

// --- the prover in a module Worker: one message per call, answered by id ---
const worker = new Worker('/wasm/ormek_shield.js', { type: 'module' });
const waiting = new Map();
let nextId = 1;
worker.onmessage = ({ data }) => {
  const call = waiting.get(data.id);
  if (!call) return;
  waiting.delete(data.id);
  if ('error' in data) call.reject(new Error(data.error));
  else call.resolve(data.result);
};
worker.onerror = (e) => {
  for (const call of waiting.values()) call.reject(new Error(`the prover worker failed: ${e.message}`));
  waiting.clear();
};
function inWorker(fn, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, fn, args });
  });
}

// --- the main thread's heartbeat: a 20 ms interval and the animation frames (not on
// "/?quiet", where timings on one core measure the prover alone) ---
const beat = { ticks: 0, frames: 0, last: performance.now(), longest: 0 };
if (!new URLSearchParams(location.search).has('quiet')) {
  setInterval(() => {
    const now = performance.now();
    beat.longest = Math.max(beat.longest, now - beat.last);
    beat.last = now;
    $('ticks').textContent = String(++beat.ticks);
  }, 20);
  (function frame() {
    beat.frames++;
    requestAnimationFrame(frame);
  })();
}

// Runs `work` and reports how the main thread fared meanwhile.
async function measured(work) {
  const t0 = performance.now(), ticks = beat.ticks, frames = beat.frames;
  beat.longest = 0;
  beat.last = t0;
  const result = await work();
  const ms = performance.now() - t0;
  const m = { ms, ticks: beat.ticks - ticks, frames: beat.frames - frames,
    longestGapMs: Math.max(beat.longest, performance.now() - beat.last) };
  $('proof-ticks').textContent =
    `${m.ticks} ticks and ${m.frames} frames in ${ms.toFixed(0)} ms (longest gap ${m.longestGapMs.toFixed(0)} ms)`;
  return { result, measure: m };
}

async function getJson(url) {
  const r = await fetch(url);
  const body = await r.json();
  if (!r.ok || body.ok === false) throw new Error(`${url}: ${body.error ?? r.status}`);
  return body;
}
async function postText(url, text) {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
  const body = await r.json();
  if (!r.ok || !body.ok || !body.txid) throw new Error(`${url}: ${body.error ?? r.status}`);
  return body.txid;
}

// --- the wallet ---
const w = { seed: null, wallet: null, pkShield: null, pkEnc: null, notes: [], leaves: null, capacity: 0 };

// The wallet's Ed25519 public key (its transparent address) from its 32-byte seed.
async function walletAddress(seed) {
  const pkcs8 = new Uint8Array([...unhex('302e020100300506032b657004220420'), ...seed]);
  try {
    const key = await crypto.subtle.importKey('pkcs8', pkcs8, { name: 'Ed25519' }, true, ['sign']);
    const { x } = await crypto.subtle.exportKey('jwk', key);
    return hex(Uint8Array.from(atob(x.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0)));
  } finally {
    pkcs8.fill(0);
  }
}

function show(state) {
  $('state').textContent = state;
}

async function restore(words) {
  await phrase.ready();
  const problem = phrase.check(words);
  if (problem) throw new Error(problem);
  const [best] = phrase.candidates(words, '');
  try {
    w.seed = hex(best.secret);
    w.wallet = await walletAddress(best.secret);
  } finally {
    best.secret.fill(0);
  }
  w.pkShield = await inWorker('shieldPublicKeyV7', w.seed);
  w.pkEnc = await inWorker('shieldEncryptPublicKey', w.seed);
  $('address').textContent = w.wallet;
  $('pk-shield').textContent = w.pkShield;
  $('pk-enc').textContent = w.pkEnc;
  show('restored');
  return { wallet: w.wallet, pkShield: w.pkShield, pkEnc: w.pkEnc };
}

// The live epoch's notes of this wallet: the tag reply names the records that carry an
// envelope, each is trial-opened in the worker; a note whose nullifier is listed is spent.
async function scan(api) {
  const tags = new Uint8Array(await (await fetch(`${api}/v1/shielded/tags`)).arrayBuffer());
  const dv = new DataView(tags.buffer);
  if (tags.length < 28 || new TextDecoder().decode(tags.subarray(0, 4)) !== 'ORT1') throw new Error('no tag reply');
  const epoch = dv.getUint32(4, true), from = Number(dv.getBigUint64(8, true)), count = dv.getUint32(24, true);
  if (tags.length !== 28 + 34 * count) throw new Error('a tag reply of the wrong length');
  const page = await getJson(`${api}/v1/shielded/leaves?epoch=${epoch}`);
  const spent = new Set((await getJson(`${api}/v1/shielded/nullifiers`)).nullifiers);
  w.leaves = JSON.stringify(page.leaves);
  w.capacity = page.capacity;
  w.epoch = epoch;
  const notes = [];
  for (let i = 0; i < count; i++) {
    const kind = tags[28 + 34 * i], position = from + i;
    const ct = page.ciphertexts[position - page.from];
    if ((kind !== 1 && kind !== 2) || typeof ct !== 'string') continue;
    let opened;
    try {
      opened = JSON.parse(await inWorker('openNoteCiphertextV7', w.seed, ct));
    } catch {
      continue; // sealed to someone else
    }
    const nullifier = await inWorker('scopedNullifierV7', epoch, await inWorker('noteNullifierV7', w.seed, position));
    notes.push({ position, value: opened.value, blinding: opened.blinding_hex, memo: opened.memo,
      spent: spent.has(nullifier) });
  }
  w.notes = notes;
  $('notes').replaceChildren(...notes.map((n) => {
    const li = document.createElement('li');
    li.textContent = `#${n.position}: ${n.value}${n.spent ? ' (spent)' : ''}${n.memo ? ` "${n.memo}"` : ''}`;
    li.dataset.position = String(n.position);
    li.dataset.spent = String(n.spent);
    return li;
  }));
  show('scanned');
  return { epoch, notes };
}

function unspentCovering(total) {
  const note = w.notes.find((n) => !n.spent && BigInt(n.value) >= total);
  if (!note) throw new Error(`no unspent note covers ${total}`);
  return note;
}

// A private send of `amount` to the recipient's keys, proved in the worker.
async function send(api, pkShield, pkEnc, amount, memo = '') {
  const note = unspentCovering(BigInt(amount) + FEE);
  $('send-status').textContent = 'proving';
  const { result, measure } = await measured(() => inWorker('buildPrivateSendV7', w.seed, note.blinding, note.value,
    note.position, w.leaves, w.capacity, pkShield, pkEnc, String(amount), memo));
  const txid = await postText(`${api}/v1/shielded_send`, result);
  $('send-status').textContent = `sent ${txid}`;
  show('sent');
  return { txid, measure, body: JSON.parse(result) };
}

// A withdrawal of `amount` to this wallet's own transparent address.
async function unshield(api, amount) {
  const note = unspentCovering(BigInt(amount));
  $('unshield-status').textContent = 'proving';
  const { result, measure } = await measured(() => inWorker('buildUnshieldV7', w.seed, note.blinding, note.value,
    note.position, w.leaves, w.capacity, w.wallet, String(amount)));
  const txid = await postText(`${api}/v1/unshield`, result);
  $('unshield-status').textContent = `withdrawn ${txid}`;
  show('withdrawn');
  return { txid, measure, body: JSON.parse(result) };
}

function guarded(fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } catch (e) {
      show(`error: ${e.message}`);
      throw e;
    }
  };
}

window.wallet = { restore: guarded(restore), scan: guarded(scan), send: guarded(send), unshield: guarded(unshield) };
window.prover = {
  async main(fn, args) {
    await shield.init();
    return shield.api[fn](...args);
  },
  worker: inWorker,
  measured,
};
window.phrase = phrase;
show('ready');
