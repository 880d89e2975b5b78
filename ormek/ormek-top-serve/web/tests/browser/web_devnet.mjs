// The local web surface on a running devnet, driven in headless Chromium (run by the
// ormek-top-web-devnet test, which starts the nodes and `ormek-top serve` on :9800 with
// node 0's reward wallet A as the dashboard's wallet). The wallet page shows A and its
// public balance as node 0 counts it; the explorer lists blocks; the entry page restores
// wallet B from 12 fresh words and registers its shielded address on every node; A shields
// and pays B privately through the signer, applied on every node. B's page finds that note,
// withdraws half of it and pays A back privately, both proved in its worker and applied on
// every node. Each of these shows on the pages by itself, without a reload or the Refresh
// button. Every page of the surface is screenshotted: no answer is a 502 and no feed is
// empty. Then another site's page and a rebinding name get no signer and reach no
// node, and nothing of B's secret stays in the browser. Exit status 0 when every check held.
//
// Settings: ORMEK_API_PORTS (node i's API port, comma-separated), ORMEK_WASM_DIST (the
// phrase and prover modules, to know B's address and open notes outside the page),
// ORMEK_WALLET_A_SEED_FILE (a file that begins with A's seed in hex, to publish A's
// shielded address), ORMEK_TEST_OUT
// (screenshots), ORMEK_PLAYWRIGHT (playwright-core's index.mjs), ORMEK_CHROMIUM.
import assert from 'node:assert/strict';
import { createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const apis = env('ORMEK_API_PORTS').split(',').map((p) => `http://127.0.0.1:${p}`);
const dist = env('ORMEK_WASM_DIST');
const outDir = env('ORMEK_TEST_OUT');
const SERVE = 'http://127.0.0.1:9800';
const EVIL = 'http://evil.test:9800';
const OTHER_SITE = 'http://127.0.0.1:8080';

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
const balanceAt = async (api, wallet) => {
  const j = await getJson(`${api}/v1/balance?wallet=${wallet}`);
  return String((j.data ?? j).balance);
};
// One request with the given Host header (fetch sets its own).
const withHost = (host, path) => new Promise((resolve, reject) => {
  const req = request({ host: '127.0.0.1', port: 9800, path, headers: { Host: host } }, (res) => {
    let body = '';
    res.setEncoding('utf8');
    res.on('data', (c) => { body += c; });
    res.on('end', () => resolve({ status: res.statusCode, body, headers: res.headers }));
  });
  req.on('error', reject);
  req.setTimeout(10_000, () => req.destroy(new Error(`no answer for ${path}`)));
  req.end();
});
const appliedEverywhere = (id) => until(`${id} applied on every node`, 180_000, async () => {
  for (const api of apis) {
    const j = await getJson(`${api}/v1/transactions/${id}`);
    if ((j.data ?? j).status !== 'applied') return false;
  }
  return true;
});
const poolSize = async (api) => Number((await getJson(`${api}/v1/shielded/leaves`)).total);
// Clicks a button and waits for the status line the action ends with (cleared first, so an
// earlier message is never taken for this one's).
async function act(where, button) {
  await where.evaluate(() => { document.getElementById('status').textContent = ''; });
  await where.click(button);
  await where.waitForFunction(() => {
    const s = document.getElementById('status');
    return s.textContent && !s.className.includes('busy');
  }, null, { timeout: 300_000 });
  return where.locator('#status').textContent();
}
const shot = async (page, name) => page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });

function ed25519Address(seed) {
  const key = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
    format: 'der', type: 'pkcs8' });
  return Buffer.from(createPublicKey(key).export({ format: 'jwk' }).x, 'base64url').toString('hex');
}

// B, as the test knows it: fresh words, the first candidate's secret, its Ed25519 address
// by Node's own library.
const phrase = await import(join(dist, 'ormek-wallet-phrase.mjs'));
await phrase.init(await readFile(join(dist, 'ormek_wallet_phrase.wasm')));
const words = phrase.generateWords();
const [bCandidate] = phrase.candidates(words, '');
const bSeedHex = Buffer.from(bCandidate.secret).toString('hex');
const B = ed25519Address(Buffer.from(bCandidate.secret));

// Another site on this computer: one page that tries the local signer and the proxy.
const other = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>another site</title><p>another site</p>');
});
await new Promise((resolve) => other.listen(8080, '127.0.0.1', resolve));

const tmp = await mkdtemp(join(tmpdir(), 'ormek-top-web-devnet-'));
await mkdir(outDir, { recursive: true });
const { chromium } = await import(env('ORMEK_PLAYWRIGHT'));
const browser = await chromium.launchPersistentContext(join(tmp, 'profile'), {
  executablePath: process.env.ORMEK_CHROMIUM || '/usr/bin/chromium',
  headless: false, // the flag below asks for the new headless mode
  args: ['--headless=new', '--no-first-run', '--no-default-browser-check', '--no-sandbox',
    '--host-resolver-rules=MAP evil.test 127.0.0.1'],
  chromiumSandbox: false,
  viewport: { width: 1100, height: 800 },
  timeout: 60_000,
});
const page = browser.pages()[0] ?? (await browser.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
let failed = false;
try {
  // 1. The dashboard's wallet A: its address from ormek-top, its public balance as node 0
  //    counts it at that moment.
  const mine = await getJson(`${SERVE}/api/v1/mine-wallet`);
  const A = mine.mining_wallet;
  assert.match(A, /^[0-9a-f]{64}$/, `the dashboard's wallet: ${JSON.stringify(mine)}`);
  await until('A holds a reward', 120_000, async () =>
    BigInt(await balanceAt(apis[0], A)) > 0n);
  await page.goto(`${SERVE}/ormek-wallet-dude.html`);
  assert.equal(await page.evaluate(() => JSON.stringify(window.__ORMEK_OWN_WALLETS)), JSON.stringify([A]));
  await page.locator('#address').filter({ hasText: A }).waitFor();
  // The page's read goes through the proxy to node 0. A earns with every block and never
  // spends here, so what the page shows lies between node 0's answers just before and just
  // after it (equal to both when no block came between).
  await until('the page shows node 0\'s balance of A', 90_000, async () => {
    const before = await balanceAt(apis[0], A);
    const [resp] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/balance', { timeout: 10_000 }),
      page.click('#refresh-button'),
    ]);
    const read = String(((await resp.json()).data ?? {}).balance);
    await page.waitForFunction((v) => document.getElementById('public-balance-raw').textContent === v, read,
      { timeout: 10_000 });
    const after = await balanceAt(apis[0], A);
    return /^\d+$/.test(read) && BigInt(before) <= BigInt(read) && BigInt(read) <= BigInt(after);
  });
  const raw = await page.locator('#public-balance-raw').textContent();
  const frac = (BigInt(raw) % 10_000_000_000n).toString().padStart(10, '0').replace(/0+$/, '');
  assert.equal(await page.locator('#public-balance').textContent(),
    `${BigInt(raw) / 10_000_000_000n}${frac ? `.${frac}` : ''} ORMEK`);
  await shot(page, 'wallet-a');
  step(`the wallet page shows A ${A.slice(0, 16)}... with node 0's balance ${raw}`);

  // The explorer: node 0's recent blocks through the proxy (this server keeps no store).
  await until('the explorer lists blocks', 60_000, async () => {
    await page.goto(`${SERVE}/ormek-explorer.html`);
    await page.locator('#blocks tr[data-height]').first().waitFor({ timeout: 5000 });
    return true;
  });
  const heights = await page.locator('#blocks tr[data-height]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.height)));
  assert.ok(heights.length >= 1 && heights.every(Number.isInteger), `block rows: ${heights}`);
  assert.deepEqual([...heights].sort((a, b) => b - a), heights, 'newest block first');
  assert.equal(await page.locator('#tip-height').textContent(), String(heights[0]));
  assert.equal(await page.locator('#blocks-source').textContent(), 'node');
  await shot(page, 'explorer');
  step(`the explorer lists ${heights.length} blocks, tip ${heights[0]}`);

  // 2. The entry page restores B from the words; B's shielded address is registered on
  //    every node with the keys the wallet page shows.
  await page.goto(`${SERVE}/enter-ormek.html`);
  await page.fill('#restore-words', words);
  await page.click('#restore-button');
  await page.waitForFunction(() => document.getElementById('entry').hidden, null, { timeout: 180_000 });
  assert.equal(await page.locator('#restore-status').textContent(), `Wallet ${B.slice(0, 10)}… (registration queued). Opening…`);
  assert.equal(await page.locator('#wallet-frame').isVisible(), true);
  const frame = page.frame({ url: /ormek-wallet-dude\.html$/ });
  assert.ok(frame, 'the wallet page is loaded in the entry page');
  await frame.locator('#wallet-mode').filter({ hasText: 'restored' }).waitFor();
  assert.equal(await frame.locator('#address').textContent(), B);
  assert.equal(await page.locator('#restore-words').inputValue(), '');
  const pkShield = await frame.locator('#receive-pk-shield').textContent();
  assert.match(pkShield, /^[0-9a-f]{64}$/);
  await until('B\'s shielded address on every node', 120_000, async () => {
    for (const api of apis) {
      const j = await getJson(`${api}/v1/shielded/address?wallet=${B}`);
      if (j.ok !== true || j.pk_shield !== pkShield) return false;
    }
    return true;
  });
  await shot(page, 'wallet-b');
  step(`the entry page restored B ${B.slice(0, 16)}... from 12 words; its shielded address is on every node`);

  // 3. A shields through ormek-top's signer: the deposit lands in every node's pool.
  const pageA = await browser.newPage();
  pageA.on('pageerror', (e) => errors.push(e.message));
  await pageA.goto(`${SERVE}/ormek-wallet-dude.html`);
  await pageA.locator('#address').filter({ hasText: A }).waitFor();
  const poolBefore = await Promise.all(apis.map(poolSize));
  await pageA.fill('#shield-amount', '2');
  // ormek-top answers once node 0 applied the deposit.
  assert.equal(await act(pageA, '#shield-button'), 'Shielded 2 ORMEK.');
  assert.match((await pageA.locator('#notes li').allTextContents()).join('|'), /#\d+: 2 ORMEK/);
  await pageA.waitForFunction(() => document.getElementById('private-balance').textContent === '2 ORMEK', null,
    { timeout: 180_000 });
  await until('A\'s deposit in the pool of every node', 120_000, async () =>
    (await Promise.all(apis.map(poolSize))).every((n, i) => n >= poolBefore[i] + 1));
  step('A shielded 2 ORMEK through ormek-top; its page shows the note and 2 ORMEK private, every node\'s pool has it');
  await shot(pageA, 'wallet-a-shielded');

  await pageA.fill('#send-to', B);
  await pageA.fill('#send-amount', '1');
  // The dashboard's one-action send runs it as a payment job from A's whole private balance:
  // the status line follows the job's stages until its receipt or its end.
  await pageA.evaluate(() => { document.getElementById('status').textContent = ''; });
  await pageA.click('#send-button');
  await pageA.waitForFunction(() => {
    const s = document.getElementById('status');
    return /^Paid\./.test(s.textContent) || s.className.includes('error') ||
      /may have gone through|still on its way/.test(s.textContent);
  }, null, { timeout: 600_000 });
  const sentA = await pageA.locator('#status').textContent();
  const txA = /^Paid\. Transaction ([0-9a-f]{64})$/.exec(sentA)?.[1];
  assert.ok(txA, `A's private send: ${sentA}`);
  await appliedEverywhere(txA);
  step(`A's private send of 1 ORMEK to B applied on every node (${txA.slice(0, 16)}...)`);

  // 4. B's page finds the note in its own worker: the tag reply names the sealed records,
  //    each is trial-opened with B's seed.
  const privateOf = (where) => where.evaluate(() => ({
    balance: document.getElementById('private-balance').textContent,
    detail: document.getElementById('private-detail').textContent,
    notes: [...document.querySelectorAll('#notes li')].map((li) => li.textContent),
  }));
  // B's page follows the chain by itself (no reload, no Refresh): its private balance comes
  // to read `want`.
  const bShows = (want) => frame.waitForFunction((v) => document.getElementById('private-balance').textContent === v,
    want, { timeout: 200_000 });
  assert.equal(await frame.locator('#unshield-button').isDisabled(), true, 'Unshield before B holds a note');
  assert.match(await frame.locator('#unshield-why').textContent(), /^(No spendable private note yet|Reading)/);
  await bShows('1 ORMEK');
  assert.equal(await frame.locator('#unshield-button').isDisabled(), false, 'Unshield once B holds a note');
  const found = await privateOf(frame);
  assert.equal(found.detail, '1 notes, 0 spent');
  assert.equal(found.notes.length, 1);
  assert.match(found.notes[0], /^#\d+: 1 ORMEK$/);
  await shot(page, 'wallet-b-note');
  step(`B's page found the note A sent it: ${found.notes[0]}`);

  // 5. B withdraws half of it to its public address, proved in its worker.
  const bPublicBefore = await Promise.all(apis.map((api) => balanceAt(api, B)));
  assert.ok(bPublicBefore.every((b) => b === '0'), `B's public balance before: ${bPublicBefore}`);
  await frame.fill('#unshield-amount', '0.5');
  const withdrawn = await act(frame, '#unshield-button');
  const txUnshield = /^Withdrawn\. Transaction ([0-9a-f]{64})$/.exec(withdrawn)?.[1];
  assert.ok(txUnshield, `B's withdrawal: ${withdrawn}`);
  await appliedEverywhere(txUnshield);
  await until('B\'s public balance of 0.5 ORMEK on every node', 60_000, async () =>
    (await Promise.all(apis.map((api) => balanceAt(api, B)))).every((b) => b === '5000000000'));
  await bShows('0.5 ORMEK');
  await frame.waitForFunction(() => document.getElementById('public-balance-raw').textContent === '5000000000', null,
    { timeout: 60_000 });
  assert.equal(await frame.locator('#public-balance').textContent(), '0.5 ORMEK');
  const afterUnshield = await privateOf(frame);
  assert.ok(afterUnshield.notes.some((n) => /^#\d+: 1 ORMEK \(spent\)$/.test(n)), afterUnshield.notes.join(' | '));
  assert.ok(afterUnshield.notes.some((n) => /^#\d+: 0\.5 ORMEK$/.test(n)), afterUnshield.notes.join(' | '));
  await shot(page, 'wallet-b-unshielded');
  step(`B withdrew 0.5 ORMEK (${txUnshield.slice(0, 16)}...): public 0.5 on every node, 0.5 left private`);

  // 6. B pays A back privately from its worker. ormek-top publishes no shielded address for
  //    its wallet here, so the walk publishes A's keys the way the entry page does for B.
  const shield = await import(join(dist, 'ormek_shield.js'));
  await shield.init(await readFile(join(dist, 'ormek_shield_bg.wasm')));
  const aSeed = Buffer.from((await readFile(env('ORMEK_WALLET_A_SEED_FILE'), 'utf8')).slice(0, 64), 'hex');
  assert.equal(ed25519Address(aSeed), A, 'the seed handed to the walk is A\'s');
  const aSeedHex = aSeed.toString('hex');
  const aKeys = { pkShield: shield.shieldPublicKeyV7(aSeedHex), pkEnc: shield.shieldEncryptPublicKey(aSeedHex) };
  const regNonce = Date.now();
  const regSig = sign(null, Buffer.from(`ormek-rpc/v1|shield-register|${A}|${aKeys.pkShield}|${aKeys.pkEnc}|0|nonce=${regNonce}`),
    createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), aSeed]),
      format: 'der', type: 'pkcs8' })).toString('hex');
  const reg = await (await fetch(`${apis[0]}/v1/shielded/register`, { method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ wallet: A, pk_shield: aKeys.pkShield, pk_encrypt: aKeys.pkEnc, fee: '0', sig: regSig,
      req_nonce: regNonce }) })).json();
  assert.equal(reg.ok, true, `A's registration: ${JSON.stringify(reg)}`);
  await until('A\'s shielded address on every node', 120_000, async () => {
    for (const api of apis) {
      const j = await getJson(`${api}/v1/shielded/address?wallet=${A}`);
      if (j.ok !== true || j.pk_shield !== aKeys.pkShield || j.pk_encrypt !== aKeys.pkEnc) return false;
    }
    return true;
  });
  await frame.fill('#send-to', A);
  await frame.fill('#send-amount', '0.2');
  await frame.fill('#send-memo', 'back to A');
  const sentB = await act(frame, '#send-button');
  const txB = /^Sent\. Transaction ([0-9a-f]{64})$/.exec(sentB)?.[1];
  assert.ok(txB, `B's private send: ${sentB}`);
  await appliedEverywhere(txB);
  await bShows('0.29999 ORMEK');
  const afterSend = await privateOf(frame);
  assert.ok(afterSend.notes.some((n) => /^#\d+: 0\.5 ORMEK \(spent\)$/.test(n)), afterSend.notes.join(' | '));
  assert.ok(afterSend.notes.some((n) => /^#\d+: 0\.29999 ORMEK$/.test(n)), afterSend.notes.join(' | '));
  await shot(page, 'wallet-b-sent');
  // Every node holds the same pool and the same nullifiers; the payment to A is in it and
  // opens with A's seed.
  const pools = await Promise.all(apis.map(async (api) => {
    const epoch = new DataView(new Uint8Array(await (await fetch(`${api}/v1/shielded/tags`)).arrayBuffer()).buffer)
      .getUint32(4, true);
    return getJson(`${api}/v1/shielded/leaves?epoch=${epoch}`);
  }));
  for (const p of pools.slice(1)) assert.deepEqual([p.leaves, p.ciphertexts], [pools[0].leaves, pools[0].ciphertexts]);
  const toA = pools[0].ciphertexts.flatMap((ct) => {
    if (typeof ct !== 'string') return [];
    try {
      return [JSON.parse(shield.openNoteCiphertextV7(aSeedHex, ct))];
    } catch {
      return [];
    }
  });
  // A's own deposit and change, then B's payment.
  assert.deepEqual(toA.map((n) => [n.value, n.memo]),
    [['20000000000', ''], ['9999900000', ''], ['2000000000', 'back to A']]);
  const nullifierSets = await Promise.all(apis.map(async (api) => JSON.stringify((await getJson(`${api}/v1/shielded/nullifiers`)).nullifiers)));
  assert.ok(nullifierSets.every((n) => n === nullifierSets[0]), 'every node lists the same nullifiers');
  assert.deepEqual(await Promise.all(apis.map((api) => balanceAt(api, B))), apis.map(() => '5000000000'));
  step(`B paid A 0.2 ORMEK privately (${txB.slice(0, 16)}...): the note opens with A's seed, every node's pool alike`);

  // Nothing of B's secret is kept by the browser: storage and cookies of the loopback
  // origin, as the entry page and the wallet frame see them. The one stored item is the note
  // list of A's shield (indices and values), which the signer's send needs.
  for (const where of [page, frame]) {
    const kept = await where.evaluate(() => ({
      local: Object.keys(localStorage),
      text: Object.values(localStorage).join('\n'),
      session: sessionStorage.length,
      cookie: document.cookie,
    }));
    assert.deepEqual(kept.local, [`ormek-shielded-notes-${A}`]);
    assert.ok(!kept.text.includes(bSeedHex) && !kept.text.includes(words.split(' ')[0] + ' '), 'no secret in storage');
    assert.deepEqual({ session: kept.session, cookie: kept.cookie }, { session: 0, cookie: '' });
  }
  const cookies = await browser.cookies();
  assert.ok(!JSON.stringify(cookies).includes(bSeedHex) && !JSON.stringify(cookies).includes(words.split(' ')[0] + ' '),
    'no cookie holds the seed or the phrase');
  step('no seed or phrase in localStorage, sessionStorage or cookies');

  // Every page of the surface: no answer through the proxy is a 502, and its feeds are not
  // empty (the recent blocks of the entry and engine pages are the node's own list when no
  // feed source answers, as on a devnet).
  const bad = [];
  pageA.on('response', (r) => { if (r.status() === 502) bad.push(`${r.status()} ${r.url()}`); });
  const feeds = {
    'ormek-wallet-dude.html': () => /^\d+$/.test(document.getElementById('public-balance-raw').textContent),
    'enter-ormek.html': () => /^\d+$/.test(document.getElementById('net-supply').textContent) &&
      /^\d+$/.test(document.getElementById('net-height').textContent),
    'ormek-explorer.html': () => document.querySelectorAll('#blocks tr[data-height]').length > 0,
    'kelvo-engine.html': () => /^\d+$/.test(document.getElementById('engine-height').textContent),
    'vesk-os.html': () => document.readyState === 'complete',
    'ormek-nation-whitepaper.html': () => document.readyState === 'complete',
  };
  for (const [name, filled] of Object.entries(feeds)) {
    await pageA.goto(`${SERVE}/${name}`);
    await pageA.waitForFunction(filled, null, { timeout: 60_000 });
    await pageA.waitForLoadState('networkidle', { timeout: 30_000 }).catch(() => {});
    await shot(pageA, `page-${name.replace(/\.html$/, '')}`);
  }
  assert.deepEqual(bad, [], 'no 502 on any page of the surface');
  step(`every page of the surface screenshotted with its feed filled and no 502: ${Object.keys(feeds).join(', ')}`);

  assert.deepEqual(errors, [], 'no page error on the loopback pages');
  await pageA.close();

  // 7. Security. The signer's token, as only the loopback wallet page carries it.
  const own = await (await fetch(`${SERVE}/ormek-wallet-dude.html`)).text();
  const token = /\(function\(\)\{var K="([^"]+)"/.exec(own)?.[1];
  assert.ok(token, 'the loopback wallet page carries the signer block');
  assert.match(own, /x-ormek-signer/i);

  const proxied = await fetch(`${SERVE}/v1/balance?wallet=${A}`);
  assert.equal(proxied.status, 200);
  assert.ok(proxied.headers.get('x-ormek-node'), 'a proxied answer names its node');

  // Another site's page: the signer and the proxy refuse it, the preflight fails and the
  // browser never sends the write.
  await page.goto(`${OTHER_SITE}/`);
  const fromOther = await page.evaluate(async () => {
    const tryFetch = async (url, init) => {
      try {
        const r = await fetch(url, init);
        return `status ${r.status}`;
      } catch (e) {
        return `blocked: ${e.name}`;
      }
    };
    return {
      shield: await tryFetch('http://127.0.0.1:9800/api/v1/mine-shield',
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"amount":"10000000000"}' }),
      simple: await tryFetch('http://127.0.0.1:9800/api/v1/mine-shield',
        { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"amount":"10000000000"}' }),
    };
  });
  assert.equal(fromOther.shield, 'blocked: TypeError', 'the preflighted write is stopped by the browser');
  assert.equal(fromOther.simple, 'status 0', 'a simple write gets an opaque refusal');
  step(`another site's page: ${JSON.stringify(fromOther)}`);
  const refused = async (url, init, body) => {
    const r = await fetch(url, init);
    assert.equal(r.status, 403, `${init?.method ?? 'GET'} ${url}`);
    assert.equal(await r.text(), body, `${init?.method ?? 'GET'} ${url}`);
    // Every answer that came from the node through the proxy names it; a refusal does not.
    assert.equal(r.headers.get('x-ormek-node'), null, `${url} reached a node`);
    return r;
  };
  const shieldBody = JSON.stringify({ amount: '10000000000' });
  const originRefused = '{"ok":false,"error":"origin not allowed to use the local signer"}';
  const hostRefused = '{"ok":false,"error":"host is not the loopback"}';
  for (const path of ['/api/v1/mine-shield', '/api/v1/mine-send-private', '/api/v1/mine-sign']) {
    await refused(`${SERVE}${path}`, { method: 'POST', body: shieldBody,
      headers: { Origin: OTHER_SITE, 'Content-Type': 'application/json', 'X-Ormek-Signer': token } }, originRefused);
  }
  // A write to the node through the proxy from that site never leaves this computer.
  await refused(`${SERVE}/v1/shielded/register`, { method: 'POST', body: '{}',
    headers: { Origin: OTHER_SITE, 'Content-Type': 'application/json' } }, originRefused);
  const pre = await fetch(`${SERVE}/api/v1/mine-shield`, { method: 'OPTIONS',
    headers: { Origin: OTHER_SITE, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-ormek-signer' } });
  assert.equal(pre.status, 403);
  assert.equal(pre.headers.get('access-control-allow-origin'), null);
  assert.equal(pre.headers.get('access-control-allow-headers'), null);

  // A rebinding name for this computer: the wallet page without the signer block, every
  // signer and node path refused, even with the real token.
  const { status: evilStatus, body: evilHtml } = await withHost('evil.test:9800', '/ormek-wallet-dude.html');
  assert.equal(evilStatus, 200);
  assert.doesNotMatch(evilHtml, /x-ormek-signer|__ORMEK_OWN_WALLETS=/i);
  assert.ok(!evilHtml.includes(token));
  const evilBalance = await withHost('evil.test:9800', `/v1/balance?wallet=${A}`);
  assert.deepEqual([evilBalance.status, evilBalance.body, evilBalance.headers['x-ormek-node']], [403, hostRefused, undefined]);
  await page.goto(`${EVIL}/ormek-wallet-dude.html`);
  assert.equal(await page.evaluate(() => typeof window.__ORMEK_OWN_WALLETS), 'undefined');
  assert.doesNotMatch(await page.content(), /x-ormek-signer/i);
  const fromEvil = await page.evaluate(async ([t, a]) => {
    const status = async (url, init) => {
      const r = await fetch(url, init);
      return [r.status, await r.text()];
    };
    return {
      shield: await status('/api/v1/mine-shield', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ormek-Signer': t },
        body: '{"amount":"10000000000"}' }),
      balance: await status(`/v1/balance?wallet=${a}`),
      privateBalance: await status('/api/v1/private-balance'),
      local: await status('/api/v1/status'),
      short: await status('/w'),
    };
  }, [token, A]);
  // The page's own POST carries its Origin, which names the rebinding host.
  assert.deepEqual(fromEvil.shield, [403, originRefused]);
  for (const what of ['balance', 'privateBalance', 'local', 'short']) {
    assert.deepEqual(fromEvil[what], [403, hostRefused], `${what} from the rebinding name`);
  }
  await shot(page, 'rebinding');
  step('a rebinding name gets no signer block; signer, proxy, local API and /w answer the refusal form');
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack ?? e}`);
  console.log(errors.join('\n'));
  await shot(page, 'failure').catch(() => {});
} finally {
  await browser.close();
  other.close();
  await rm(tmp, { recursive: true, force: true });
}
step(failed ? 'walk done: a check failed' : 'walk done: every check held');
process.exit(failed ? 1 : 0);
