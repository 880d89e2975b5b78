// Loads the pages' plain scripts into a bare context, as a browser would run them,
// without a DOM: the tests see exactly the served text.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const pagesDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'pages');

export function pageText(name) {
  return readFileSync(join(pagesDir, name), 'utf8');
}

// Runs `code` with `window` as its global object; returns that object.
export function run(code, extra = {}) {
  const window = { ...extra };
  window.window = window;
  vm.createContext(window);
  // Typed arrays and text codecs of this realm, so results compare with node:assert.
  Object.assign(window, { Uint8Array, DataView, TextEncoder, TextDecoder, BigInt, Error, JSON, Math, Number });
  vm.runInContext(code, window);
  return window;
}

// The text of the <script id="..."> element of an HTML page.
export function inlineScript(page, id) {
  const m = new RegExp(`<script id="${id}">([\\s\\S]*?)</script>`).exec(pageText(page));
  if (!m) throw new Error(`${page} has no script #${id}`);
  return m[1];
}
