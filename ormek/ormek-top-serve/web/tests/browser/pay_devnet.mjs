// The dashboard's payments on a running devnet, driven in headless Chromium (run by the
// ormek-top-pay-devnet test, which has made wallet A in the user's home, set B aside there
// and left a rig mining the blocks). The walk starts `ormek-top serve` in that home: the
// wallet page's private balance equals the notes the pool holds for A; the one-action send
// to B, double-clicked, runs the whole-balance stages to "Paid." and B receives one note; a
// second send is killed with SIGKILL once its hand-over is journalled, and after a restart
// the job ends "paid" or "unconfirmed" and the same request is answered by that job, never
// paid twice. Exit status 0 when every check held.
//
// Settings: ORMEK_API_PORTS (node i's API port, comma-separated), ORMEK_WASM_DIST (the
// prover module, to open notes outside the page), ORMEK_TOP_EXE, ORMEK_SERVE_HOME (the user's
// home), ORMEK_SERVE_LOG, ORMEK_WALLET_B (B's address), ORMEK_WALLET_A_SEED_FILE (A's key
// file), ORMEK_WALLET_B_SEED_HEX, ORMEK_TEST_OUT (screenshots), ORMEK_PLAYWRIGHT
// (playwright-core's index.mjs), ORMEK_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { openSync, closeSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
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
const home = env('ORMEK_SERVE_HOME');
const B = env('ORMEK_WALLET_B');
const SERVE = 'http://127.0.0.1:9800';
const journal = join(home, '.vesk', 'ormek-pay-jobs.jsonl');
const ALREADY = 'this payment is already under way — it was not sent twice; poll /api/v1/pay/status';
const HELD = 'an identical payment was sent earlier and may still go through — it was not sent again. Identical '
  + 'requests are answered with that payment until it is seen in a block or 24 hours have passed since it was asked '
  + 'for; check your balance and poll /api/v1/pay/status';

const t0 = performance.now();
const step = (what) => console.log(`[${((performance.now() - t0) / 1000).toFixed(1).padStart(6)}s] ${what}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, limitMs, pred) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      if (await pred()) return;
    } catch {
      // not yet: a node or the server may be between answers
    }
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}
const getJson = async (url) => (await fetch(url)).json();
const appliedEverywhere = (id) => until(`${id} applied on every node`, 240_000, async () => {
  for (const api of apis) {
    const j = await getJson(`${api}/v1/transactions/${id}`);
    if ((j.data ?? j).status !== 'applied') return false;
  }
  return true;
});
const shot = async (page, name) => page.screenshot({ path: join(outDir, `pay-${name}.png`), fullPage: true });
const coins = (units) => {
  const v = BigInt(units);
  const frac = (v % 10_000_000_000n).toString().padStart(10, '0').replace(/0+$/, '');
  return `${v / 10_000_000_000n}${frac ? `.${frac}` : ''} ORMEK`;
};

function ed25519Address(seed) {
  const key = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
    format: 'der', type: 'pkcs8' });
  return Buffer.from(createPublicKey(key).export({ format: 'jwk' }).x, 'base64url').toString('hex');
}

// The notes of the live pool generation that open with a seed, as node `api` holds them.
const shield = await import(join(dist, 'ormek_shield.js'));
await shield.init(await readFile(join(dist, 'ormek_shield_bg.wasm')));
async function notesOf(seedHex, api = apis[0]) {
  const tags = new Uint8Array(await (await fetch(`${api}/v1/shielded/tags`)).arrayBuffer());
  const epoch = new DataView(tags.buffer).getUint32(4, true);
  const pool = await getJson(`${api}/v1/shielded/leaves?epoch=${epoch}`);
  return pool.ciphertexts.flatMap((ct) => {
    if (typeof ct !== 'string') return [];
    try {
      return [JSON.parse(shield.openNoteCiphertextV7(seedHex, ct))];
    } catch {
      return [];
    }
  });
}
const aSeedHex = (await readFile(env('ORMEK_WALLET_A_SEED_FILE'), 'utf8')).trim().toLowerCase();
const A = ed25519Address(Buffer.from(aSeedHex, 'hex'));
const bSeedHex = env('ORMEK_WALLET_B_SEED_HEX');
const paidToB = async (value) => (await notesOf(bSeedHex)).filter((n) => n.value === value).length;

// `ormek-top serve` in the user's home, its output appended to one log; its own process group.
const serveEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ORMEK_')));
Object.assign(serveEnv, { HOME: home, XDG_RUNTIME_DIR: home, ORMEK_NODE_URL: apis[0] });
let serve = null;
async function startServe() {
  const log = openSync(env('ORMEK_SERVE_LOG'), 'a');
  serve = spawn(env('ORMEK_TOP_EXE'), ['serve'], { env: serveEnv, stdio: ['ignore', log, log], detached: true });
  closeSync(log);
  await until('ormek-top serve answers on :9800', 60_000, async () => (await fetch(`${SERVE}/`)).ok);
}
const exited = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve([child.exitCode, child.signalCode]);
  else child.once('exit', (code, signal) => resolve([code, signal]));
});

const journalLines = async () => {
  try {
    return (await readFile(journal, 'utf8')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

const tmp = await mkdtemp(join(tmpdir(), 'ormek-top-pay-devnet-'));
await mkdir(outDir, { recursive: true });
const { chromium } = await import(env('ORMEK_PLAYWRIGHT'));
const browser = await chromium.launchPersistentContext(join(tmp, 'profile'), {
  executablePath: process.env.ORMEK_CHROMIUM || '/usr/bin/chromium',
  headless: false, // the flag below asks for the new headless mode
  args: ['--headless=new', '--no-first-run', '--no-default-browser-check', '--no-sandbox'],
  chromiumSandbox: false,
  viewport: { width: 1100, height: 800 },
  timeout: 60_000,
});
const page = browser.pages()[0] ?? (await browser.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
// A request to the local pay endpoints from the wallet page itself, with its signer token.
async function pagePost(path, body) {
  const own = await (await fetch(`${SERVE}/ormek-wallet-dude.html`)).text();
  const token = /\(function\(\)\{var K="([^"]+)"/.exec(own)?.[1];
  assert.ok(token, 'the loopback wallet page carries the signer block');
  return page.evaluate(async ([p, b, t]) => {
    const r = await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Ormek-Signer': t },
      body: JSON.stringify(b) });
    return r.json();
  }, [path, body, token]);
}
// The private balance the page shows after a refresh, once ormek-top's scan has one.
async function refreshedPrivate() {
  await page.click('#refresh-button');
  await page.waitForFunction(() => !/^[—…]?$/.test(document.getElementById('private-balance').textContent), null,
    { timeout: 20_000 });
  return page.evaluate(() => ({
    balance: document.getElementById('private-balance').textContent,
    detail: document.getElementById('private-detail').textContent,
  }));
}
let failed = false;
try {
  await startServe();
  const mine = await getJson(`${SERVE}/api/v1/mine-wallet`);
  assert.deepEqual(mine, { mining_wallet: A, payout: null });
  await page.goto(`${SERVE}/ormek-wallet-dude.html`);
  await page.locator('#address').filter({ hasText: A }).waitFor();
  await shot(page, 'wallet-a');
  step(`the wallet page shows A ${A.slice(0, 16)}...`);

  // 1. A's rewards are public: A moves 2 ORMEK into its private balance through the page.
  //    The private balance the page shows is then what the pool holds for A's seed.
  await page.fill('#shield-amount', '2');
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await page.click('#shield-button');
  await page.waitForFunction(() => {
    const s = document.getElementById('status');
    return s.textContent && !s.className.includes('busy');
  }, null, { timeout: 300_000 });
  // ormek-top answers once node 0 applied the deposit.
  assert.equal(await page.locator('#status').textContent(), 'Shielded 2 ORMEK.');
  await until('A\'s 2 ORMEK note in every node\'s pool', 180_000, async () => {
    for (const api of apis) {
      if (!(await notesOf(aSeedHex, api)).some((n) => n.value === '20000000000')) return false;
    }
    return true;
  });
  const aNotes = await notesOf(aSeedHex);
  const aTotal = aNotes.reduce((s, n) => s + BigInt(n.value), 0n);
  await until('the page\'s private balance equals A\'s notes', 180_000, async () => {
    const shown = await refreshedPrivate();
    return shown.balance === coins(aTotal) && shown.detail === `${aNotes.length} notes, 0 spent`;
  });
  await shot(page, 'private-balance');
  step(`A's private balance on the page: ${coins(aTotal)} in ${aNotes.length} notes, as the pool holds them`);

  // 2. The one-action send, double-clicked: one job from the whole private balance, its
  //    stages followed to "Paid.", one note for B.
  const payRequests = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/v1/pay') payRequests.push(r); });
  const stagesSeen = new Set();
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname !== '/api/v1/pay/status') return;
    try { stagesSeen.add((await r.json()).stage); } catch { /* the page is going away */ }
  });
  await page.fill('#send-to', B);
  await page.fill('#send-amount', '1');
  await page.fill('#send-memo', '');
  // Every text the page's status and payment lines show, as they show them.
  await page.evaluate(() => {
    document.getElementById('status').textContent = '';
    window.__payLines = [];
    for (const id of ['status', 'pay-status']) {
      const line = document.getElementById(id);
      new MutationObserver(() => window.__payLines.push(line.textContent)).observe(line,
        { childList: true, characterData: true, subtree: true });
    }
  });
  await page.dblclick('#send-button');
  await page.waitForFunction(() => {
    const s = document.getElementById('status');
    return /^Paid\./.test(s.textContent) || s.className.includes('error');
  }, null, { timeout: 600_000 });
  const sent = await page.locator('#status').textContent();
  const tx1 = /^Paid\. Transaction ([0-9a-f]{64})$/.exec(sent)?.[1];
  assert.ok(tx1, `A's send: ${sent}`);
  await shot(page, 'paid');
  await appliedEverywhere(tx1);
  const answers1 = await Promise.all(payRequests.map(async (r) => (await r.response()).json()));
  const jobs1 = answers1.map((a) => a.job);
  assert.ok(jobs1.length >= 1 && jobs1.every((j) => j === jobs1[0]), `pay answers: ${JSON.stringify(answers1)}`);
  // The two clicks race to ormek-top: whichever request it takes first starts the job, and
  // the other, in whatever order the page sent them, is answered as the same payment.
  const starters = answers1.filter((a) => a.note !== ALREADY);
  assert.equal(starters.length, 1, `pay answers: ${JSON.stringify(answers1)}`);
  assert.equal(starters[0].stage, 'preparing');
  assert.equal(starters[0].note, 'paying from your whole private balance — this window updates itself');
  // What the person reads: the whole-balance stages, then the receipt.
  const lines = (await page.evaluate(() => window.__payLines)).filter(Boolean);
  const stageText = new RegExp('^(?:(?:preparing|combining|proving|settling): )?(?:Counting your private coins…|' +
    'Moving [0-9.]+ ORMEK of your public balance into your private balance first…|' +
    'Waiting for your new private coin to land…|Preparing your coins: combining .+|' +
    'Building the private proof \\(spending \\d+ coins?\\)…|Sent — waiting for the block that carries it…)$');
  const before = ['Counting the coins for this payment…', 'Sending through ormek-top…', 'payment preparing…'];
  assert.ok(lines.length >= 2 && lines.at(-1) === sent, `payment lines: ${JSON.stringify(lines)}`);
  for (const l of lines) assert.ok(l === sent || before.includes(l) || stageText.test(l), `payment line: ${l}`);
  assert.ok(lines.some((l) => stageText.test(l) || l === 'Counting the coins for this payment…'),
    `no stage shown: ${JSON.stringify(lines)}`);
  const status1 = await pagePost('/api/v1/pay/status', { job: jobs1[0] });
  assert.equal(status1.stage, 'paid', JSON.stringify(status1));
  assert.equal(status1.txid, tx1);
  assert.equal(status1.final, true);
  for (const s of stagesSeen) assert.ok(['preparing', 'combining', 'proving', 'settling', 'paid'].includes(s), s);
  await until('B\'s note in every node\'s pool', 120_000, async () => {
    for (const api of apis) if (!(await notesOf(bSeedHex, api)).length) return false;
    return true;
  });
  assert.equal(await paidToB('10000000000'), 1, 'B holds one 1 ORMEK note');
  step(`the double-clicked send (${answers1.length} requests, one job) paid B once (${tx1.slice(0, 16)}...); ` +
    `the page showed ${JSON.stringify(lines)}`);

  // 3. A second send, killed with SIGKILL once the journal holds its hand-over.
  await page.fill('#send-amount', '0.5');
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  const [payResp] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/pay', { timeout: 120_000 }),
    page.click('#send-button'),
  ]);
  const job2 = (await payResp.json()).job;
  assert.match(job2, /^[0-9a-f]{16}$/);
  await until('the hand-over in the journal', 600_000, async () => {
    const handed = (await journalLines()).some((l) => l.id === job2 && typeof l.nullifier === 'string');
    if (!handed) return false;
    const st = await pagePost('/api/v1/pay/status', { job: job2 });
    return ['settling', 'paid', 'unconfirmed'].includes(st.stage);
  });
  assert.equal(statSync(journal).mode & 0o777, 0o600);
  process.kill(-serve.pid, 'SIGKILL');
  assert.deepEqual(await exited(serve), [null, 'SIGKILL']);
  step(`ormek-top serve killed with SIGKILL after the hand-over of job ${job2}`);
  await startServe();
  await page.goto(`${SERVE}/ormek-wallet-dude.html`);
  await page.locator('#address').filter({ hasText: A }).waitFor();
  let after = null;
  await until('the restored job ends', 600_000, async () => {
    after = await pagePost('/api/v1/pay/status', { job: job2 });
    return after.stage === 'paid' || after.stage === 'unconfirmed';
  });
  const again = await pagePost('/api/v1/pay', { to: B, amount: '5000000000', memo: '', from: A });
  assert.equal(again.job, job2, JSON.stringify(again));
  // Seen paid: the restored job answers (within ten minutes of the restart); not seen: it may
  // still land, and the answer says it is held.
  assert.equal(again.note, after.stage === 'paid' ? ALREADY : HELD);
  if (after.stage === 'paid') {
    // The journal's line before the hand-over has no transaction id yet; the watch found the
    // payment by its nullifier.
    assert.equal(after.final, true);
    if (after.txid) await appliedEverywhere(after.txid);
    await until('B\'s 0.5 ORMEK note in the pool', 120_000, async () => (await paidToB('5000000000')) >= 1);
    assert.equal(await paidToB('5000000000'), 1, 'B holds one 0.5 ORMEK note');
    // What A has left: its 2 ORMEK less both payments and their fees, as the page shows it.
    const left = 20_000_000_000n - 10_000_000_000n - 5_000_000_000n - 2n * 100_000n;
    await until('the page shows what A has left', 120_000,
      async () => (await refreshedPrivate()).balance === coins(left));
  } else {
    assert.ok(await paidToB('5000000000') <= 1, 'B holds at most one 0.5 ORMEK note');
  }
  await shot(page, 'after-restart');
  step(`after the restart job ${job2} is "${after.stage}"; the same request is answered by it, not paid again`);
  assert.deepEqual(errors, [], 'no page error');
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack ?? e}`);
  console.log(errors.join('\n'));
  await shot(page, 'failure').catch(() => {});
} finally {
  await browser.close();
  if (serve && serve.exitCode === null && serve.signalCode === null) {
    serve.kill('SIGTERM');
    const [code, signal] = await Promise.race([exited(serve), sleep(20_000).then(() => ['timeout', null])]);
    if (code !== 0) {
      failed = true;
      console.log(`FAILED: ormek-top serve ended with ${code} ${signal ?? ''}`);
      process.kill(-serve.pid, 'SIGKILL');
    }
  }
  await rm(tmp, { recursive: true, force: true });
}
step(failed ? 'walk done: a check failed' : 'walk done: every check held');
process.exit(failed ? 1 : 0);
