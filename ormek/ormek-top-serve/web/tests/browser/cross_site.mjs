// What another site's page can read from a running web surface, in headless Chromium: a
// page of the surface's own origin reads the local JSON API, a node answer through the
// proxy and a file; the same three fetched by a page served from a second loopback port
// (another origin) are refused by the browser. Exit status 0 when every check held.
//
// Environment: ORMEK_SURFACE (the surface's base URL), ORMEK_PLAYWRIGHT (playwright-core's
// index.mjs), ORMEK_CHROMIUM, ORMEK_CROSS_PATHS (JSON: the paths to fetch, each with the
// text its body holds).
import assert from 'node:assert/strict';
import http from 'node:http';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const SURFACE = env('ORMEK_SURFACE');
const PATHS = JSON.parse(env('ORMEK_CROSS_PATHS'));
const { chromium } = await import(env('ORMEK_PLAYWRIGHT'));

// The other site: one empty page on a free loopback port.
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>another site</title>');
});
await new Promise((done) => other.listen(0, '127.0.0.1', done));
const OTHER = `http://127.0.0.1:${other.address().port}`;
assert.notEqual(new URL(OTHER).origin, new URL(SURFACE).origin);

// Each path fetched from the page: its body, or the error the browser gave.
const readAll = (page) => page.evaluate(async ([base, paths]) => {
  const out = [];
  for (const { path } of paths) {
    try {
      const r = await fetch(base + path, { cache: 'no-store' });
      out.push({ path, status: r.status, body: await r.text() });
    } catch (e) {
      out.push({ path, error: `${e.name}: ${e.message}` });
    }
  }
  return out;
}, [SURFACE, PATHS]);

const browser = await chromium.launch({ executablePath: env('ORMEK_CHROMIUM'), args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  // The surface's own page reads all three.
  await page.goto(`${SURFACE}/own.html`);
  const own = await readAll(page);
  PATHS.forEach(({ path, holds }, i) => {
    assert.equal(own[i].error, undefined, JSON.stringify(own[i]));
    assert.equal(own[i].status, 200, JSON.stringify(own[i]));
    assert.ok(own[i].body.includes(holds), JSON.stringify(own[i]));
  });
  console.log(`own origin reads: ${PATHS.map((p) => p.path).join(', ')}`);
  // Another origin's page gets nothing: the browser refuses each answer.
  await page.goto(`${OTHER}/`);
  const foreign = await readAll(page);
  for (const f of foreign) {
    assert.equal(f.body, undefined, `${OTHER} read ${f.path}: ${JSON.stringify(f)}`);
    assert.match(f.error, /^TypeError: /, JSON.stringify(f));
  }
  console.log(`another origin (${OTHER}) refused: ${foreign.map((f) => f.path).join(', ')}`);
  console.log('cross-site walk: every check held');
} finally {
  await browser.close();
  other.close();
}
