// The prover loader in headless Chromium: as a module Worker it answers as the same
// loader on the page's main thread does, and both answer as the module under Node.js.
// Usage: node --test worker.test.mjs with ORMEK_WASM_DIST=<folder of the served files>.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';
import { launch } from '../browser.mjs';

const dist = process.env.ORMEK_WASM_DIST;
const web = fileURLToPath(new URL('..', import.meta.url));
let tmp, server, browser, page, node;

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'ormek-wasm-chromium-'));
  server = await serve({ page: join(web, 'page'), dist });
  browser = await launch(tmp);
  page = browser.page;
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'ready');
  node = await import(join(dist, 'ormek_shield.js'));
  await node.init(await readFile(join(dist, 'ormek_shield_bg.wasm')));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

const seed = '11'.repeat(32), other = '0x' + '22'.repeat(32);
// Results fixed by their arguments, and refusals (the message is the result).
const cases = [
  ['wasmApiVersion', []],
  ['shieldPublicKey', [seed]],
  ['shieldPublicKeyV7', [seed]],
  ['shieldPublicKeyV7', [other]],
  ['shieldEncryptPublicKey', [seed]],
  ['noteBlinding', [seed, 4]],
  ['noteBlindingV7', [seed, 4]],
  ['noteNullifierV7', [seed, 9]],
  ['scopedNullifierV7', [3, 'ab'.repeat(32)]],
  ['shieldNoteCommitment', [seed, 2, '400000']],
  ['shieldNoteCommitmentV7', [seed, 2, '+400000']],
  ['noteBlindingV7', ['00'.repeat(31), 1]],
  ['shieldNoteCommitmentV7', [seed, 2, '4.0']],
  ['openNoteCiphertextV7', [seed, 'not an envelope']],
  ['buildPrivateSendV7', [seed, '00'.repeat(32), '99999', 0, '[]', 32768, '00'.repeat(32), '00'.repeat(32), '0', '']],
  ['buildUnshieldV7', [seed, '00'.repeat(32), '5', 0, '["zz"]', 40000, '00'.repeat(32), '1']],
];

function settle(f) {
  try {
    return { ok: true, out: f() };
  } catch (e) {
    return { ok: false, out: e.message };
  }
}

test('the worker, the main thread and Node.js give the same texts and messages', async () => {
  const got = await page.evaluate(async (list) => {
    const out = [];
    for (const [fn, args] of list) {
      const one = async (f) => {
        try {
          return { ok: true, out: await f() };
        } catch (e) {
          return { ok: false, out: e.message };
        }
      };
      out.push({ main: await one(() => window.prover.main(fn, args)), worker: await one(() => window.prover.worker(fn, ...args)) });
    }
    return out;
  }, cases);
  const oks = got.filter((g) => g.main.ok).length;
  assert.ok(oks >= 10 && oks < cases.length, `both results and refusals among the cases (${oks} results)`);
  cases.forEach(([fn, args], i) => {
    const want = settle(() => node.api[fn](...args));
    assert.deepEqual(got[i].worker, got[i].main, `${fn}: worker against main thread`);
    assert.deepEqual(got[i].main, want, `${fn}: Chromium against Node.js`);
  });
});

test('a note sealed in the worker opens on the main thread and the other way round', async () => {
  const got = await page.evaluate(async (s) => {
    const w = await window.prover.worker('sealNoteToSelfV7', s, 7, '1234567');
    const m = await window.prover.main('sealNoteToSelfV7', [s, 8, '7654321']);
    return {
      fromWorker: await window.prover.main('openNoteCiphertextV7', [s, w]),
      fromMain: await window.prover.worker('openNoteCiphertextV7', s, m),
    };
  }, seed);
  assert.deepEqual(JSON.parse(got.fromWorker), { blinding_hex: node.noteBlindingV7(seed, 7), memo: '', value: '1234567' });
  assert.deepEqual(JSON.parse(got.fromMain), { blinding_hex: node.noteBlindingV7(seed, 8), memo: '', value: '7654321' });
});

test('a trap in the worker is "internal fault" and a fresh instance answers the next call', async () => {
  const got = await page.evaluate(async (s) => {
    const worker = new Worker('/entropy_worker.mjs', { type: 'module' });
    const answers = new Map();
    worker.onmessage = ({ data }) => answers.get(data.id)?.(data);
    let id = 0;
    const call = (fn, ...args) => new Promise((resolve) => {
      answers.set(++id, resolve);
      worker.postMessage({ id, fn, args });
    });
    const before = await call('noteBlindingV7', s, 1);
    worker.postMessage({ entropy: false });
    const trapped = await call('sealNoteToSelfV7', s, 1, '5');
    worker.postMessage({ entropy: true });
    const after = await call('noteBlindingV7', s, 1);
    const sealed = await call('sealNoteToSelfV7', s, 1, '5');
    worker.terminate();
    return { before, trapped, after, opened: await window.prover.main('openNoteCiphertextV7', [s, sealed.result]) };
  }, seed);
  assert.equal(got.before.result, node.noteBlindingV7(seed, 1));
  assert.equal(got.trapped.error, 'internal fault');
  assert.equal(got.after.result, got.before.result);
  assert.equal(JSON.parse(got.opened).value, '5');
  // The module says why it stopped, on its standard error (the console).
  assert.ok(browser.console.includes('error: getentropy: I/O error'), browser.console.join('\n'));
});

test('the worker refuses a name it does not export and goes on answering', async () => {
  const got = await page.evaluate(async () => {
    let error = null;
    try {
      await window.prover.worker('ormek_alloc', 16);
    } catch (e) {
      error = e.message;
    }
    return { error, next: await window.prover.worker('wasmApiVersion') };
  });
  assert.deepEqual(got, { error: 'no export named ormek_alloc', next: 'ormek-shield-wasm-api/3-v7m' });
  const unexpected = (l) => /^(error|pageerror)/.test(l) && l !== 'error: getentropy: I/O error';
  assert.deepEqual(browser.console.filter(unexpected), []);
});
