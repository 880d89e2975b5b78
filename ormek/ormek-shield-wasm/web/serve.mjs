// The test page's static server on 127.0.0.1: a fixed table of files, the served names
// of the pages (the prover's loader and module under /wasm/, the phrase loader one level
// above them). Nothing else is read from disk; any other path is 404.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

const JS = 'text/javascript; charset=utf-8';
const WASM = 'application/wasm';

// Serves `page` (the test page's folder) and `dist` (the built modules and loaders) on
// 127.0.0.1:port (0: any free port). Resolves to {origin, close()}.
export async function serve({ port = 0, page, dist }) {
  const files = new Map([
    ['/', [join(page, 'index.html'), 'text/html; charset=utf-8']],
    ['/page.mjs', [join(page, 'page.mjs'), JS]],
    ['/entropy_worker.mjs', [join(page, 'entropy_worker.mjs'), JS]],
    ['/wasm/ormek_shield.js', [join(dist, 'ormek_shield.js'), JS]],
    ['/wasm/ormek_shield_bg.wasm', [join(dist, 'ormek_shield_bg.wasm'), WASM]],
    ['/wasm/ormek_wallet_phrase.wasm', [join(dist, 'ormek_wallet_phrase.wasm'), WASM]],
    ['/ormek-wallet-phrase.mjs', [join(dist, 'ormek-wallet-phrase.mjs'), JS]],
  ]);
  const server = createServer(async (req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    const entry = req.method === 'GET' ? files.get(path) : undefined;
    if (!entry) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    try {
      const body = await readFile(entry[0]);
      res.writeHead(200, { 'Content-Type': entry[1], 'Content-Length': body.length, 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end('could not read the file');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
