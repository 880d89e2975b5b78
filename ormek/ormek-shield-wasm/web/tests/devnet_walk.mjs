// The browser wallet's road on a running devnet, driven in headless Chromium (run by
// the ormek-shield-wasm-devnet test, which starts the nodes). The page restores W from 12
// fresh words; node 0's reward wallet deposits 2 ORMEK into a note of W's; the page finds
// the note (tags, leaves, trial-opening in its worker), proves a private send to X in the
// worker while its main thread keeps ticking, posts it, then withdraws 1 ORMEK to W's own
// address. Each step is checked on every node; the page's text is checked and a
// screenshot kept. Exit status 0 when every check held.
//
// Settings: ORMEK_DEVNET_DIR, ORMEK_API_PORTS (node i's API port, comma-separated),
// ORMEK_PAGE_PORT (the page's port, in the nodes' allowed origins), ORMEK_WASM_DIST,
// ORMEK_TEST_OUT (where the screenshot goes), ORMEK_CHROMIUM.
import assert from 'node:assert/strict';
import { createPrivateKey, createPublicKey, randomBytes, sign } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';
import { launch } from '../browser.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const dist = env('ORMEK_WASM_DIST');
const apis = env('ORMEK_API_PORTS').split(',').map((p) => `http://127.0.0.1:${p}`);
const web = fileURLToPath(new URL('..', import.meta.url));

const COIN = 10_000_000_000n;
const DEPOSIT = 2n * COIN, WITHDRAW = COIN, FEE = 100_000n;
const TO_X = DEPOSIT - FEE - WITHDRAW; // W's change is then exactly the withdrawal

const t0 = performance.now();
const step = (what) => console.log(`[${((performance.now() - t0) / 1000).toFixed(1).padStart(6)}s] ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, limitMs, pred) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      if (await pred()) return;
    } catch {
      // not yet: a node may be between answers
    }
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(250);
  }
}
const getJson = async (url) => (await fetch(url)).json();
const appliedEverywhere = (id) => until(`${id} applied on every node`, 120_000, async () => {
  for (const api of apis) {
    const j = await getJson(`${api}/v1/transactions/${id}`);
    if ((j.data ?? j).status !== 'applied') return false;
  }
  return true;
});

// Ed25519 from a 32-byte seed: the wallet's address (public key hex) and a signer.
function ed25519(seed) {
  const key = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
    format: 'der', type: 'pkcs8' });
  const x = createPublicKey(key).export({ format: 'jwk' }).x;
  return { address: Buffer.from(x, 'base64url').toString('hex'), sign: (text) => sign(null, Buffer.from(text), key).toString('hex') };
}

const shield = await import(join(dist, 'ormek_shield.js'));
const phrase = await import(join(dist, 'ormek-wallet-phrase.mjs'));
await shield.init(await readFile(join(dist, 'ormek_shield_bg.wasm')));
await phrase.init(await readFile(join(dist, 'ormek_wallet_phrase.wasm')));

// W, as the test knows it: the same words, the first candidate's secret.
const words = phrase.generateWords();
const [wCandidate] = phrase.candidates(words, '');
const wSeed = Buffer.from(wCandidate.secret).toString('hex');
const W = { seed: wSeed, address: ed25519(Buffer.from(wCandidate.secret)).address,
  pkShield: shield.shieldPublicKeyV7(wSeed), pkEnc: shield.shieldEncryptPublicKey(wSeed) };
const xSeed = randomBytes(32).toString('hex');
const X = { seed: xSeed, pkShield: shield.shieldPublicKeyV7(xSeed), pkEnc: shield.shieldEncryptPublicKey(xSeed) };
const funderSeed = Buffer.from((await readFile(join(env('ORMEK_DEVNET_DIR'), 'node-0', 'ormek-data', 'snap', 'dezuro',
  'producer-signing.seed'), 'utf8')).trim(), 'hex');
assert.equal(funderSeed.length, 32, 'node 0 reward key');
const funder = ed25519(funderSeed);

const tmp = await mkdtemp(join(tmpdir(), 'ormek-shield-wasm-devnet-'));
const server = await serve({ port: Number(env('ORMEK_PAGE_PORT')), page: join(web, 'page'), dist });
const browser = await launch(tmp);
const { page } = browser;
const text = (id) => page.locator(`#${id}`).textContent();
let failed = false;
try {
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'ready');

  // 1. The page restores W from the words.
  const restored = await page.evaluate((w) => window.wallet.restore(w), words);
  assert.deepEqual(restored, { wallet: W.address, pkShield: W.pkShield, pkEnc: W.pkEnc });
  assert.equal(await text('address'), W.address);
  assert.equal(await text('state'), 'restored');
  step(`the page restored W ${W.address.slice(0, 16)}... from 12 words`);

  // 2. Node 0's reward wallet deposits 2 ORMEK into a note of W's (at node 1).
  await until('the reward wallet holds the deposit', 120_000, async () =>
    {
    const bal = await getJson(`${apis[0]}/v1/balance?wallet=${funder.address}`);
    return BigInt((bal.data ?? bal).balance ?? 0) > DEPOSIT;
  });
  const note = JSON.parse(shield.shieldNoteCommitmentV7(W.seed, 0, String(DEPOSIT)));
  assert.equal(note.pk_shield, W.pkShield);
  const nonce = Date.now();
  const deposit = {
    from: funder.address, amount: String(DEPOSIT), cm: note.cm, fee: '0', req_nonce: nonce,
    sig: funder.sign(`ormek-rpc/v1|shield|${funder.address}|${DEPOSIT}|${note.cm}|0|nonce=${nonce}`),
    note_ciphertext: shield.sealNoteToSelfV7(W.seed, 0, String(DEPOSIT)), blinding: note.blinding,
    pk_shield: note.pk_shield,
  };
  const dep = await (await fetch(`${apis[1]}/v1/shield`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(deposit) })).json();
  assert.ok(dep.ok && dep.txid, `the deposit: ${JSON.stringify(dep)}`);
  await appliedEverywhere(dep.txid);
  step('deposit of 2 ORMEK into W\'s note applied on every node');

  // 3. The page finds the note and proves a send to X in its worker (posted at node 2).
  const { epoch, notes: found } = await page.evaluate((api) => window.wallet.scan(api), apis[2]);
  assert.deepEqual(found.map((n) => [n.value, n.spent]), [[String(DEPOSIT), false]]);
  assert.equal(await page.locator('#notes li').count(), 1);
  const sent = await page.evaluate(([api, x, amount]) => window.wallet.send(api, x.pkShield, x.pkEnc, amount, 'to X'),
    [apis[2], X, String(TO_X)]);
  const m = sent.measure;
  step(`the worker proved the send in ${m.ms.toFixed(0)} ms; meanwhile the main thread ticked ${m.ticks} times ` +
    `(20 ms interval), drew ${m.frames} frames, longest gap ${m.longestGapMs.toFixed(0)} ms`);
  // A proof on the main thread would stop both counters for its whole length.
  assert.ok(m.ticks >= Math.max(2, Math.floor(m.ms / 20 / 4)), 'the main thread kept ticking during the proof');
  assert.ok(m.longestGapMs < Math.max(250, m.ms / 2), 'no long stall of the main thread during the proof');
  assert.equal(sent.body.generation, 'v7');
  assert.equal(await text('send-status'), `sent ${sent.txid}`);
  await appliedEverywhere(sent.txid);
  step('the private send to X applied on every node');

  // X finds its payment in the pool (with its own seed, outside the page).
  const leaves = await getJson(`${apis[0]}/v1/shielded/leaves?epoch=${epoch}`);
  const xNotes = leaves.ciphertexts.flatMap((ct) => {
    try {
      return typeof ct === 'string' ? [JSON.parse(shield.openNoteCiphertextV7(X.seed, ct))] : [];
    } catch {
      return [];
    }
  });
  assert.deepEqual(xNotes.map((n) => [n.value, n.memo]), [[String(TO_X), 'to X']]);

  // 4. The page sees the deposit spent and its change, and withdraws 1 ORMEK to W (node 1).
  const { notes: after } = await page.evaluate((api) => window.wallet.scan(api), apis[1]);
  assert.deepEqual(after.map((n) => [n.value, n.spent]).sort(), [[String(DEPOSIT), true], [String(WITHDRAW), false]].sort());
  const out = await page.evaluate(([api, amount]) => window.wallet.unshield(api, amount), [apis[1], String(WITHDRAW)]);
  assert.equal(out.body.to, W.address);
  assert.equal(await text('unshield-status'), `withdrawn ${out.txid}`);
  await appliedEverywhere(out.txid);
  for (const api of apis) {
    const bal = await getJson(`${api}/v1/balance?wallet=${W.address}`);
    assert.equal((bal.data ?? bal).balance, String(WITHDRAW), `W's balance at ${api}: ${JSON.stringify(bal)}`);
  }
  step(`the withdrawal of 1 ORMEK to W (proved in ${out.measure.ms.toFixed(0)} ms, ${out.measure.ticks} ticks meanwhile) ` +
    'applied on every node; W holds it everywhere');

  // 5. The page's last view: both spent notes, the withdrawal's two zero notes, the
  //    ticker still going.
  const { notes: last } = await page.evaluate((api) => window.wallet.scan(api), apis[0]);
  assert.deepEqual(last.map((n) => [n.value, n.spent]).sort(),
    [[String(DEPOSIT), true], [String(WITHDRAW), true], ['0', false], ['0', false]].sort());
  assert.equal(await page.locator('#notes li[data-spent="true"]').count(), 2);
  const ticks = Number(await text('ticks'));
  await sleep(200);
  assert.ok(Number(await text('ticks')) > ticks, 'the page still ticks');
  assert.deepEqual(browser.console.filter((l) => /^(error|pageerror)/.test(l)), []);
  const dir = env('ORMEK_TEST_OUT');
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, 'ormek-shield-wasm-devnet.png'), fullPage: true });
  step(`screenshot in ${dir}`);
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack ?? e}`);
  console.log(`page state: ${await text('state').catch(() => '?')}`);
  console.log(browser.console.join('\n'));
} finally {
  await browser.close();
  await server.close();
  await rm(tmp, { recursive: true, force: true });
}
step(failed ? 'walk done: a check failed' : 'walk done: every check held');
process.exit(failed ? 1 : 0);
