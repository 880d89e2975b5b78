// Headless Chromium for the page tests: the system's browser (ORMEK_CHROMIUM, else
// /usr/bin/chromium) driven by the pinned playwright-core, in a fresh profile under the
// caller's temporary folder. The sandbox stays on unless we run as root, where Chromium
// refuses to start with it.
import { join } from 'node:path';

export async function launch(tmp) {
  const { chromium } = await import('playwright-core').catch(() => {
    throw new Error('playwright-core is not installed here: run scripts/setup (it runs web/install.sh)');
  });
  const context = await chromium.launchPersistentContext(join(tmp, 'chromium-profile'), {
    executablePath: process.env.ORMEK_CHROMIUM || '/usr/bin/chromium',
    headless: false, // the flag below asks for the new headless mode explicitly
    args: ['--headless=new', '--no-first-run', '--no-default-browser-check'],
    chromiumSandbox: process.getuid?.() !== 0,
    viewport: { width: 1000, height: 700 },
    timeout: 60_000,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const console = [];
  page.on('console', (m) => console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => console.push(`pageerror: ${e.message}`));
  return { context, page, console, close: () => context.close() };
}
