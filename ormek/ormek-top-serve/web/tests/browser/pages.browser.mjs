// The pages in headless Chromium against a scripted local server: the dashboard wallet's
// send and shield bodies; the entry page's restore, registration and hand-over to the
// wallet page; then the restored wallet's own road in the page: a signed shield, the note
// found again by scanning, a private send and a withdrawal proved in its worker.
// Signatures are checked with Node's own Ed25519, not with the page's library. Nothing
// is left in browser storage.
//
// Environment: ORMEK_WEB_OUT (the built items: the pages as carried, the library builds
// and the browser modules), ORMEK_PLAYWRIGHT (path of playwright-core's index.mjs),
// ORMEK_CHROMIUM (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { after, before, test } from 'node:test';

const OUT = process.env.ORMEK_WEB_OUT;
const A = 'a'.repeat(64); // the dashboard's wallet
const B = 'b'.repeat(64); // a recipient with a published shielded address
const PKS = 'c'.repeat(64);
const PKE = 'd'.repeat(64);
const WORDS = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.json': 'application/json', '.wasm': 'application/wasm' };

let server;
let base;
let browser;
let page;
let dir;
const requests = [];
// The stand-in pool: every deposit the page makes becomes its next note, with the
// envelope the page sealed, so the page later finds and spends its own note.
const pool = [];
// The payment service: absent (404) until a test gives it a script of status answers.
let payJob = null;
// ormek-top's private balance of the dashboard wallet; a landed shield shows in it only on
// the second read after it (as its scanner would), so the page must look again by itself.
let privateBalance = 25000000000n;
let privateLag = [];
// mine-shield's next answers (then: every part applied).
const shieldAnswers = [];
const errors = [];

function answer(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

// The local server as the pages see it: a few local routes, a node behind the proxy,
// and the carried items (the wallet page with the own-wallets block the dashboard adds).
async function route(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body = '';
  for await (const chunk of req) body += chunk;
  const p = url.pathname;
  requests.push({ method: req.method, path: p, body });
  const wallet = url.searchParams.get('wallet');
  switch (p) {
    case '/api/v1/mine-wallet': return answer(res, 200, { mining_wallet: A, payout: null });
    case '/api/v1/status':
      return answer(res, 200, { status: 'ready', height: 42, peers: 3, source: 'ormek-top-local', network: 'ormek-g3' });
    case '/api/v1/private-balance': {
      if (privateLag.length && --privateLag[0].reads <= 0) privateBalance += privateLag.shift().value;
      return answer(res, 200, { ok: true, balance: String(privateBalance), notes: 2, spent: 0 });
    }
    case '/api/v1/pay':
      return payJob ? answer(res, 200, { ok: true, stage: 'preparing', job: 'j1' })
        : answer(res, 404, { ok: false, error: 'unknown local endpoint' });
    case '/api/v1/pay/status': return answer(res, 200, payJob.shift());
    case '/api/v1/mine-send-private': return answer(res, 200, { ok: true, txid: 'f'.repeat(64) });
    case '/api/v1/mine-shield': {
      if (shieldAnswers.length) return answer(res, 200, shieldAnswers.shift());
      const { amount } = JSON.parse(body);
      privateLag.push({ reads: 2, value: BigInt(amount) });
      return answer(res, 200, { ok: true, landed: [{ generation: 'v7', index: 3, txid: '5'.repeat(64), value: Number(amount) }] });
    }
    case '/v1/balance':
      return answer(res, 200, { ok: true, data: { wallet, balance: wallet === A ? '15000000000' : '0' }, ts: 1 });
    case '/v1/shielded/address':
      return wallet === B ? answer(res, 200, { ok: true, wallet: B, pk_shield: PKS, pk_encrypt: PKE })
        : answer(res, 200, { ok: false, error: 'wallet has not registered a shielded address' });
    case '/v1/shielded/register': return answer(res, 200, { ok: true, txid: 'e'.repeat(64) });
    case '/v1/shield': {
      const d = JSON.parse(body);
      pool.push({ cm: d.cm, ct: d.note_ciphertext });
      return answer(res, 200, { ok: true, txid: '9'.repeat(64) });
    }
    case '/v1/shielded_send': return answer(res, 200, { ok: true, txid: '8'.repeat(64) });
    case '/v1/unshield': return answer(res, 200, { ok: true, txid: '7'.repeat(64) });
    case '/v1/shielded/tags': {
      const frame = Buffer.alloc(28 + 34 * pool.length);
      frame.write('ORT1');
      frame.writeUInt32LE(1, 4);
      frame.writeBigUInt64LE(BigInt(pool.length), 16);
      frame.writeUInt32LE(pool.length, 24);
      pool.forEach((_, i) => { frame[28 + 34 * i] = 1; }); // kind: a key, no view tag
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end(frame);
    }
    case '/v1/shielded/leaves':
      return answer(res, 200, { ok: true, epoch: 1, from: 0, total: pool.length, leaves: pool.map((n) => n.cm),
        ciphertexts: pool.map((n) => n.ct), capacity: 32768, generation: 'v7' });
    case '/v1/shielded/nullifiers': return answer(res, 200, { ok: true, nullifiers: [], count: 0 });
    default: break;
  }
  if (p.startsWith('/api/') || p.startsWith('/v1/')) return answer(res, 404, { ok: false, error: 'no such route' });
  const name = p === '/' ? 'ormek-wallet-dude.html' : p.slice(1);
  // As the dashboard does, a carried name is also found under a folder (send-v1/...).
  const file = existsSync(join(OUT, name)) ? join(OUT, name) : join(OUT, name.slice(name.lastIndexOf('/') + 1));
  if (name.includes('..') || !existsSync(file)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('404 Not Found\n');
  }
  let data = await readFile(file);
  if (name === 'ormek-wallet-dude.html') {
    data = Buffer.from(data.toString().replace('<head>', `<head><script>window.__ORMEK_OWN_WALLETS=["${A}"];</script>`));
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream' });
  res.end(data);
}

function verify(address, message, sigHex) {
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(address, 'hex').toString('base64url') }, format: 'jwk' });
  return crypto.verify(null, Buffer.from(message), key, Buffer.from(sigHex, 'hex'));
}
const posted = (path) => requests.filter((r) => r.path === path && r.method === 'POST').map((r) => JSON.parse(r.body));
const statusOf = (where) => where.locator('#status').textContent();
// Clicks a button and waits for the status line the action ends with (the line is
// cleared first, so an earlier message is never taken for this one's).
async function act(where, button) {
  await where.evaluate(() => { document.getElementById('status').textContent = ''; });
  await where.click(button);
  await where.waitForFunction(() => {
    const s = document.getElementById('status');
    return s.textContent && !s.className.includes('busy');
  }, null, { timeout: 300000 });
  return statusOf(where);
}

before(async () => {
  assert.ok(OUT && existsSync(join(OUT, 'ormek-wallet-dude.html')), 'ORMEK_WEB_OUT names the built items');
  const { chromium } = await import(process.env.ORMEK_PLAYWRIGHT);
  server = createServer((req, res) => route(req, res).catch((e) => answer(res, 500, { error: e.message })));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  dir = await mkdtemp(join(tmpdir(), 'ormek-top-web-'));
  browser = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: process.env.ORMEK_CHROMIUM || '/usr/bin/chromium',
    headless: false, // the flag below asks for the new headless mode
    args: ['--headless=new', '--no-first-run', '--no-default-browser-check'],
    chromiumSandbox: process.getuid?.() !== 0,
  });
  page = browser.pages()[0] ?? (await browser.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
});

after(async () => {
  await browser?.close();
  server?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('the dashboard wallet shows its balances and sends and shields through ormek-top', async () => {
  await page.goto(`${base}/ormek-wallet-dude.html`);
  await page.waitForFunction(() => document.getElementById('private-balance').textContent.includes('ORMEK'));
  await page.waitForFunction(() => document.getElementById('public-balance').textContent.includes('ORMEK'));
  assert.equal(await page.locator('#address').textContent(), A);
  assert.equal(await page.locator('#public-balance').textContent(), '1.5 ORMEK');
  assert.equal(await page.locator('#private-balance').textContent(), '2.5 ORMEK');
  assert.equal(await page.locator('#mining-wallet').textContent(), 'aaaaaaaa…aaaaaa');
  assert.equal(await page.locator('#p2p-status').textContent(), 'p2p: offline');
  await page.waitForFunction(() => document.getElementById('sync-status').textContent !== '');
  assert.equal(await page.locator('#sync-status').textContent(), 'ormek-top: ready · height 42 · 3 peers');

  await page.fill('#send-to', 'not an address');
  assert.equal(await act(page, '#send-button'), 'Enter the recipient’s 64-character ORMEK address first.');
  assert.equal(posted('/api/v1/mine-send-private').length, 0);

  await page.fill('#send-to', ` ${B.toUpperCase()} `);
  await page.fill('#send-amount', '1.5');
  assert.match(await act(page, '#send-button'), /^Sent\./);
  // The payment service answered 404, so the page's own flow sent it.
  assert.deepEqual(posted('/api/v1/pay'), [{ to: B, amount: '15000000000', memo: '', from: A, notes: [] }]);
  assert.deepEqual(posted('/api/v1/mine-send-private'),
    [{ recipient_pk_shield: PKS, recipient_pk_encrypt: PKE, amount: '15000000000', notes: [], memo: '' }]);

  // With the payment service present the page follows the job until it is paid.
  payJob = [{ ok: true, stage: 'sending', progress: 'proving', job: 'j1' }, { ok: true, stage: 'paid', txid: '6'.repeat(64), job: 'j1' }];
  await page.fill('#send-amount', '2');
  assert.equal(await act(page, '#send-button'), `Paid. Transaction ${'6'.repeat(64)}`);
  assert.deepEqual(posted('/api/v1/pay/status'), [{ job: 'j1' }, { job: 'j1' }]);
  assert.equal(posted('/api/v1/mine-send-private').length, 1, 'the dashboard paid: no second send');
  payJob = [{ ok: true, stage: 'unconfirmed', job: 'j1' }];
  assert.match(await act(page, '#send-button'), /do not press Send again/);
  payJob = null;

  // ormek-top proves nothing in this page: Unshield stays off and says why.
  assert.equal(await page.locator('#unshield-button').isDisabled(), true);
  assert.equal(await page.locator('#unshield-why').textContent(),
    'Withdrawing is proved in the page: restore this wallet from its phrase on the entry page.');

  // A rejected deposit is a failure on the page, with the node's reason.
  const rejected = 'the node rejected the deposit of 20000000000 (' + '5'.repeat(64) +
    '): apply_tx: insufficient balance: wallet has 0, needs 20000000000';
  shieldAnswers.push({ ok: false, error: rejected });
  await page.fill('#shield-amount', '2');
  assert.equal(await act(page, '#shield-button'), `shield: ${rejected}`);
  assert.equal(await page.locator('#status').getAttribute('class'), 'error');
  assert.equal(await page.locator('#notes li').count(), 0);

  // An applied one: the note at once, the balance once ormek-top counts it, no reload.
  assert.equal(await act(page, '#shield-button'), 'Shielded 2 ORMEK.');
  assert.deepEqual(posted('/api/v1/mine-shield'), [{ amount: '20000000000' }, { amount: '20000000000' }]);
  assert.deepEqual(await page.locator('#notes li').allTextContents(), ['#3: 2 ORMEK']);
  await page.waitForFunction(() => document.getElementById('private-balance').textContent === '4.5 ORMEK', null,
    { timeout: 30000 });
  assert.equal(requests.filter((r) => r.path === '/ormek-wallet-dude.html').length, 1, 'the page was never reloaded');
  await page.evaluate(() => localStorage.clear());
});

test('a restored wallet registers, reaches the wallet page by message only, and signs its shield', async () => {
  await page.goto(`${base}/enter-ormek.html`);
  await page.fill('#restore-words', WORDS);
  await page.click('#restore-button');
  await page.waitForFunction(() => document.getElementById('entry').hidden, null, { timeout: 180000 });
  const frame = page.frame({ url: /ormek-wallet-dude\.html$/ });
  assert.ok(frame, 'the wallet page is loaded in the entry page');
  await frame.locator('#wallet-mode').filter({ hasText: 'restored' }).waitFor();
  assert.equal(await page.locator('#restore-words').inputValue(), '');

  const [reg] = posted('/v1/shielded/register');
  const address = await frame.locator('#address').textContent();
  assert.equal(reg.wallet, address);
  assert.equal(reg.fee, '0');
  assert.equal(await frame.locator('#receive-pk-shield').textContent(), reg.pk_shield);
  assert.ok(verify(address, `ormek-rpc/v1|shield-register|${reg.wallet}|${reg.pk_shield}|${reg.pk_encrypt}|0|nonce=${reg.req_nonce}`, reg.sig));

  // No note yet: Unshield is off and says so.
  await frame.waitForFunction(() => document.getElementById('unshield-why').textContent.startsWith('No spendable'));
  assert.equal(await frame.locator('#unshield-button').isDisabled(), true);
  assert.equal(await frame.locator('#unshield-why').textContent(),
    'No spendable private note yet: shield coins or receive a private payment first.');

  await frame.fill('#shield-amount', '3');
  assert.match(await act(frame, '#shield-button'), /^One shield moves 1, 2 or 5 times/);
  await frame.fill('#shield-amount', '1');
  assert.match(await act(frame, '#shield-button'), /^Shield submitted/);
  const [sh] = posted('/v1/shield');
  assert.equal(sh.from, address);
  assert.equal(sh.amount, '10000000000');
  assert.equal(sh.pk_shield, reg.pk_shield);
  assert.ok(verify(address, `ormek-rpc/v1|shield|${sh.from}|${sh.amount}|${sh.cm}|0|nonce=${sh.req_nonce}`, sh.sig));

  // The deposit is now the wallet's one note: found by trial-opening, counted, spendable.
  await frame.waitForFunction(() => document.getElementById('private-balance').textContent === '1 ORMEK');
  assert.equal(await frame.locator('#unshield-button').isDisabled(), false);
  assert.equal(await frame.locator('#unshield-why').textContent(), '');
  await frame.fill('#send-to', B);
  await frame.fill('#send-amount', '1');
  assert.equal(await act(frame, '#send-button'), 'No unspent notes cover 1 ORMEK plus the fee.');

  // A private send of 0.5 proved in the worker from that note, to B's published keys.
  await frame.fill('#send-amount', '0.5');
  assert.match(await act(frame, '#send-button'), /^Sent\. Transaction 8{64}$/);
  const [send] = posted('/v1/shielded_send');
  assert.equal(send.generation, 'v7');
  assert.equal(String(send.fee), '100000');
  assert.equal(send.anchor.length, 64);
  assert.ok(typeof send.proof === 'string' && send.proof.length > 1000, 'a proof is carried');
  assert.ok(!JSON.stringify(send).includes(address), 'a private send does not name the sender');

  // A withdrawal of the whole note back to this wallet's public address.
  await frame.fill('#unshield-amount', '1');
  assert.match(await act(frame, '#unshield-button'), /^Withdrawn\. Transaction 7{64}$/);
  const [out] = posted('/v1/unshield');
  assert.ok(JSON.stringify(out).includes(address), 'the withdrawal names its public address');

  // Neither the words nor the seed went anywhere but the wallet page's memory.
  const seed = requests.map((r) => r.body).join('\n');
  assert.doesNotMatch(seed, /abandon/);
  const kept = await page.evaluate(() => ({ local: localStorage.length, session: sessionStorage.length, cookie: document.cookie }));
  assert.deepEqual(kept, { local: 0, session: 0, cookie: '' });
  assert.deepEqual(errors, []);
});
