// Rules every served page and module keeps: it parses, it asks nothing of any other
// origin, it keeps no secret in browser storage, and it carries its fixed title.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import vm from 'node:vm';
import { pageText, pagesDir } from './load.mjs';

const files = readdirSync(pagesDir).filter((f) => /\.(html|js|mjs|css|json)$/.test(f));
const scripts = (name) => [...pageText(name).matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)]
  .map(([, attrs, code]) => ({ module: /type="module"/.test(attrs), code }));

test('every script parses', () => {
  const dir = mkdtempSync(join(tmpdir(), 'ormek-web-'));
  try {
    let checked = 0;
    const check = (name, code, module) => {
      if (!module) return new vm.Script(code, { filename: name });
      const f = join(dir, `${checked}.mjs`);
      writeFileSync(f, code);
      execFileSync(process.execPath, ['--check', f], { stdio: 'pipe' });
    };
    for (const name of files) {
      if (name.endsWith('.html')) scripts(name).forEach((s) => { check(name, s.code, s.module); checked++; });
      else if (name.endsWith('.mjs') || name === 'ormek-netmap.js') { check(name, pageText(name), true); checked++; }
      else if (name.endsWith('.js')) { check(name, pageText(name), false); checked++; }
      else if (name.endsWith('.json')) JSON.parse(pageText(name));
    }
    assert.ok(checked >= 18, `only ${checked} scripts found`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('pages and modules reach only their own origin', () => {
  for (const name of files) {
    const text = pageText(name);
    const outside = text.match(/\b(?:https?|wss?):\/\/[^\s'"`)]+/g) ?? [];
    assert.deepEqual(outside, [], name);
    assert.doesNotMatch(text, /\bsrc=["']\/\/|\bhref=["']\/\/|@import\s+url\(\s*["']?\/\//, name);
  }
});

test("nothing but contacts and the wallet's note list is written to browser storage, and no cookie is set", () => {
  for (const name of files) {
    const text = pageText(name);
    assert.doesNotMatch(text, /document\.cookie|sessionStorage|indexedDB/, name);
    if (name === 'ormek-address-book.js') continue;
    assert.doesNotMatch(text, /localStorage\[/, name);
    // The wallet page keeps the note list of a dashboard shield (index and value, no key).
    const writes = text.match(/\.setItem\([^,]*/g) ?? [];
    if (name === 'ormek-wallet-dude.html') {
      for (const w of writes) assert.match(w, /^\.setItem\(`ormek-shielded-notes-\$\{w\.address\}`$/, name);
    } else {
      assert.deepEqual(writes, [], name);
    }
  }
});

test('each page carries its title', () => {
  const titles = {
    'ormek-wallet-dude.html': 'ORMEK Wallet',
    'enter-ormek.html': 'ORMEKGRAPH · The Undeniable Chain',
    'ormek-explorer.html': 'ORMEK Explorer · ormek-g2',
    'kelvo-engine.html': '⚡ Vesk Kelvo Engine — Live Dashboard',
    'vesk-os.html': 'ORMEK OS',
    'ormek-nation-whitepaper.html': 'ORMEK Vuzozu — Welfare Whitepaper',
  };
  for (const [name, title] of Object.entries(titles)) {
    assert.deepEqual([...pageText(name).matchAll(/<title>([^<]*)<\/title>/g)].map((m) => m[1]), [title], name);
  }
});

test('the wallet page keeps the hooks the dashboard assembles it with', () => {
  const page = pageText('ormek-wallet-dude.html');
  assert.equal(page.split('shortHex(mw.data&&mw.data.mining_wallet)').length, 2, 'the mining-wallet expression, once');
  assert.match(page, /window\.doUnifiedSend = /);
  assert.equal(page.split('</body>').length, 2, 'one closing body tag');
  assert.match(page, /<head>/);
});
