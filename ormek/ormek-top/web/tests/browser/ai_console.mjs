// The desktop page's AI console in headless Chromium against a running web surface (the
// ormek-top-ai-web-console test starts it over the model-server stand-in): a question
// streams back as start, token and done lines; an answer holding markup is shown as text
// and runs nothing; a request from another origin is refused even with the signer token.
// Exit status 0 when every check held.
//
// Environment: ORMEK_SURFACE (the surface's base URL), ORMEK_SIGNER_TOKEN, ORMEK_PLAYWRIGHT
// (playwright-core's index.mjs), ORMEK_CHROMIUM.
import assert from 'node:assert/strict';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const SURFACE = env('ORMEK_SURFACE');
const { chromium } = await import(env('ORMEK_PLAYWRIGHT'));

// Another site's page, even one that learnt the token, gets no assistant.
const foreign = await fetch(`${SURFACE}/api/v1/ai/chat`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', Origin: 'http://evil.example', 'x-ormek-signer': env('ORMEK_SIGNER_TOKEN') },
  body: JSON.stringify({ message: 'hi' }),
});
assert.equal(foreign.status, 403);
assert.deepEqual(await foreign.json(), { ok: false, error: 'no local wallet key: open ORMEK OS from ormek-top ([W])' });

const browser = await chromium.launch({ executablePath: env('ORMEK_CHROMIUM'), args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${SURFACE}/vesk-os.html`);
  await page.waitForFunction(() => /assistant: local/.test(document.getElementById('os-ai-mode').textContent));
  await page.click('[data-app="ai"]');
  await page.fill('#chat-input', 'How high is my devnet?');
  await page.click('#chat-send');
  await page.waitForSelector('#chat-log .done', { timeout: 60_000 });
  const log = await page.evaluate(() => [...document.querySelectorAll('#chat-log > div')]
    .map((d) => [d.className, d.textContent]));
  assert.deepEqual(log.map(([c]) => c), ['me', 'start', 'reply', 'done'], JSON.stringify(log));
  assert.equal(log[0][1], '> How high is my devnet?');
  assert.equal(log[1][1], '· qwen3:8b');
  assert.equal(log[2][1], 'Node 0 is at height 42. <img src=x onerror="window.__ran=1"><b>bold</b>');
  assert.match(log[3][1], /^✓ \d+ tokens · \d+ ms$/);
  // Shown as text: no element was made from the answer and nothing in it ran.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#chat-log img, #chat-log b').length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, []);
  console.log('ai console: every check held');
} finally {
  await browser.close();
}
