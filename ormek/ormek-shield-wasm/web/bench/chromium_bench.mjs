// Hand-run timings of both modules in headless Chromium: sizes, load times on the page
// and in its Worker, the three v7 builders in the Worker with the arguments of
// bench/builders_bench.cpp (argument 32768: a full pool of 32,768 leaves), and one v3
// derivation with the words and password of ormek-wallet-phrase-bench's BM_DeriveV3;
// then the same builders under Node.js for comparison.
//   taskset -c 3 node web/bench/chromium_bench.mjs <wasm/dist> [rounds]
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { gzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from '../serve.mjs';
import { launch } from '../browser.mjs';

const dist = resolve(process.argv[2]);
const rounds = Number(process.argv[3] ?? 3);
const web = fileURLToPath(new URL('..', import.meta.url));
for (const f of ['ormek_shield_bg.wasm', 'ormek_shield.js', 'ormek_wallet_phrase.wasm', 'ormek-wallet-phrase.mjs']) {
  const b = await readFile(join(dist, f));
  console.log(`${f}: ${b.length} bytes, ${gzipSync(b, { level: 9 }).length} gzip -9`);
}

// The full pool, as the native benchmark builds it.
const shield = await import(join(dist, 'ormek_shield.js'));
await shield.init(await readFile(join(dist, 'ormek_shield_bg.wasm')));
const seed = '11'.repeat(32), other = '22'.repeat(32), last = 32767;
const value = (i) => (i === 0 ? '400000' : i === 1 ? '300000' : i === last ? '700000' : '100000');
const leaves = JSON.stringify(Array.from({ length: last + 1 }, (_, i) => JSON.parse(shield.shieldNoteCommitmentV7(seed, i, value(i))).cm));
const args = {
  pk: shield.shieldPublicKeyV7(other), enc: shield.shieldEncryptPublicKey(other),
  b0: shield.noteBlindingV7(seed, 0), b1: shield.noteBlindingV7(seed, 1), b2: shield.noteBlindingV7(seed, last),
};

const tmp = await mkdtemp(join(tmpdir(), 'ormek-chromium-bench-'));
const server = await serve({ page: join(web, 'page'), dist });
const browser = await launch(tmp);
try {
  const { page } = browser;
  await page.goto(`${server.origin}/?quiet`);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'ready');
  const loads = await page.evaluate(async () => {
    const time = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
    return {
      prover: await time(() => window.prover.main('wasmApiVersion', [])),
      worker: await time(() => window.prover.worker('wasmApiVersion')),
      phrase: await time(() => window.phrase.ready()),
    };
  });
  console.log(`first load (fetch, compile, instantiate): prover ${loads.prover.toFixed(1)} ms on the page, ` +
    `${loads.worker.toFixed(1)} ms in a new Worker; phrase ${loads.phrase.toFixed(1)} ms`);
  const times = await page.evaluate(async ({ leaves, a, seed, last, rounds }) => {
    const w = window.prover.worker;
    const runs = {
      SendV7: () => w('buildPrivateSendV7', seed, a.b0, '400000', 0, leaves, 32768, a.pk, a.enc, '50000', 'hi'),
      Send2V7: () => w('buildPrivateSend2V7', seed, '400000', a.b0, 0, '300000', a.b1, 1, leaves, 32768, a.pk, a.enc,
        '600000', ''),
      UnshieldV7: () => w('buildUnshieldV7', seed, a.b2, '700000', last, leaves, 32768, '77' + '00'.repeat(30) + '77',
        '500000'),
    };
    const out = {};
    for (const [name, f] of Object.entries(runs)) {
      await f(); // warm-up
      const t = performance.now();
      for (let i = 0; i < rounds; i++) await f();
      out[name] = (performance.now() - t) / rounds;
    }
    const words = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
    window.phrase.candidates(words, 'p\u00e4ssw\u00f6rd'); // warm-up
    const t = performance.now();
    for (let i = 0; i < 5; i++) window.phrase.candidates(words, 'p\u00e4ssw\u00f6rd');
    out.DeriveV3 = (performance.now() - t) / 5;
    return out;
  }, { leaves, a: args, seed, last, rounds });
  for (const [name, ms] of Object.entries(times)) console.log(`${name} ${ms.toFixed(1)} ms`);
  const to = '77' + '00'.repeat(30) + '77', a = args;
  const inNode = {
    SendV7: () => shield.buildPrivateSendV7(seed, a.b0, '400000', 0, leaves, 32768, a.pk, a.enc, '50000', 'hi'),
    Send2V7: () => shield.buildPrivateSend2V7(seed, '400000', a.b0, 0, '300000', a.b1, 1, leaves, 32768, a.pk, a.enc,
      '600000', ''),
    UnshieldV7: () => shield.buildUnshieldV7(seed, a.b2, '700000', last, leaves, 32768, to, '500000'),
  };
  for (const [name, f] of Object.entries(inNode)) {
    f();
    const t = performance.now();
    for (let i = 0; i < rounds; i++) f();
    console.log(`Node.js ${name} ${((performance.now() - t) / rounds).toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  await server.close();
  await rm(tmp, { recursive: true, force: true });
}
