// First contentful paint of the wallet page as `ormek-top serve` carries it: the real
// executable on 127.0.0.1:9800 with its own HOME, headless Chromium loading the page ten
// times in fresh contexts (no cache), the median and every value printed.
// Usage: node wallet_paint.mjs <ormek-top executable>; ORMEK_PLAYWRIGHT (playwright-core's
// index.mjs) and ORMEK_CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const exe = process.argv[2];
const home = await mkdtemp(join(tmpdir(), 'ormek-top-paint-'));
const child = spawn(exe, ['serve'], {
  env: { PATH: process.env.PATH, HOME: home, ORMEK_NODE_URL: 'http://127.0.0.1:1', LANG: 'C.UTF-8' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
await new Promise((resolve, reject) => {
  child.stdout.on('data', (d) => d.toString().includes('http://127.0.0.1:9800/') && resolve());
  child.on('exit', (code) => reject(new Error(`ormek-top serve ended (${code})`)));
});
const { chromium } = await import(process.env.ORMEK_PLAYWRIGHT);
const browser = await chromium.launch({
  executablePath: process.env.ORMEK_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-first-run', '--no-default-browser-check'],
  chromiumSandbox: process.getuid?.() !== 0,
});
const paints = [];
try {
  for (let i = 0; i < 10; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto('http://127.0.0.1:9800/', { waitUntil: 'load' });
    const fcp = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = performance.getEntriesByName('first-contentful-paint')[0];
          if (seen) return resolve(seen.startTime);
          new PerformanceObserver((list) => resolve(list.getEntriesByName('first-contentful-paint')[0].startTime)).observe({
            type: 'paint',
            buffered: true,
          });
        }),
    );
    paints.push(fcp);
    await context.close();
  }
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await rm(home, { recursive: true, force: true });
}
const sorted = [...paints].sort((a, b) => a - b);
const median = (sorted[4] + sorted[5]) / 2;
console.log(`first contentful paint, ms: ${paints.map((p) => p.toFixed(1)).join(' ')}`);
console.log(`median ${median.toFixed(1)} ms (goal < 300)`);
