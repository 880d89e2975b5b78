// The desktop page's AI console in headless Chromium against a running web surface (the
// ormek-top-ai-web-console test starts one over the model-server stand-in, the cloud devnet
// walk uses the dashboard's own): each question is typed and sent, and its lines (the
// question, start, token, tool, confirm and done lines) are the ones expected; an answer
// holding markup is shown as text and runs nothing; a request from another origin is
// refused even with the signer token. Exit status 0 when every check held.
//
// Environment: ORMEK_SURFACE (the surface's base URL), ORMEK_SIGNER_TOKEN, ORMEK_PLAYWRIGHT
// (playwright-core's index.mjs), ORMEK_CHROMIUM, ORMEK_AI_MODE (a pattern the task bar's
// assistant line must match), ORMEK_AI_ASKS (JSON: [{"message": text, "log": [[class, line]]}],
// a line given as {"re": pattern} is matched as a pattern, any other one exactly).
import assert from 'node:assert/strict';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const SURFACE = env('ORMEK_SURFACE');
const MODE = new RegExp(env('ORMEK_AI_MODE'));
const ASKS = JSON.parse(env('ORMEK_AI_ASKS'));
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
  await page.waitForFunction((m) => new RegExp(m).test(document.getElementById('os-ai-mode').textContent), MODE.source);
  await page.click('[data-app="ai"]');
  let seen = 0;
  for (const ask of ASKS) {
    await page.fill('#chat-input', ask.message);
    await page.click('#chat-send');
    // The turn is over at its done, confirm or error line.
    await page.waitForFunction((n) => [...document.querySelectorAll('#chat-log > div')].slice(n)
      .some((d) => ['done', 'confirm', 'error'].includes(d.className)), seen, { timeout: 60_000 });
    const rows = await page.evaluate((n) => [...document.querySelectorAll('#chat-log > div')].slice(n)
      .map((d) => [d.className, d.textContent]), seen);
    seen += rows.length;
    const want = ask.log;
    assert.deepEqual(rows.map(([c]) => c), want.map(([c]) => c), JSON.stringify(rows));
    want.forEach(([, text], i) => {
      if (typeof text === 'object') assert.match(rows[i][1], new RegExp(text.re), JSON.stringify(rows));
      else assert.equal(rows[i][1], text, JSON.stringify(rows));
    });
  }
  // Shown as text: no element was made from an answer and nothing in one ran.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#chat-log img, #chat-log b').length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, []);
  console.log('ai console: every check held');
} finally {
  await browser.close();
}
