// Writes every item of items.txt that the web build makes into --out <dir>, under its
// served name. Run by CMake when an input changes; the browser modules ("wasm") are staged
// by CMake itself. Exits non-zero, naming the item, when an input is missing.
import { access, copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf('--out');
if (outFlag < 0 || !process.argv[outFlag + 1]) {
  console.error('usage: node build.mjs --out <dir>');
  process.exit(2);
}
const out = process.argv[outFlag + 1];

const exists = (p) => access(p).then(() => true, () => false);

// node_modules must be what package.json pins (scripts/setup runs npm ci from the lock).
const pinned = JSON.parse(await readFile(join(here, 'package.json'), 'utf8')).dependencies;
for (const [dep, want] of Object.entries(pinned)) {
  let have = 'missing';
  try {
    have = JSON.parse(await readFile(join(here, 'node_modules', dep, 'package.json'), 'utf8')).version;
  } catch {}
  if (have !== want) {
    console.error(`web build: ${dep} is ${have}, package.json pins ${want}: run scripts/setup (npm ci --prefix ormek/ormek-top-serve/web)`);
    process.exit(1);
  }
}
const { build } = await import('esbuild');

// esbuild's output is reproducible for the same inputs; no source maps, no banner with a date.
async function bundle(entry, target, minify) {
  await build({
    entryPoints: [entry],
    outfile: target,
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2020',
    minify,
    legalComments: 'inline',
    logLevel: 'error',
  });
}

// What a served name carries while its page or script is not in the tree: it says so.
function placeholder(name) {
  const note = `${name}: this item is not part of this build yet.`;
  if (name.endsWith('.html')) {
    return `<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>${name}</title>\n</head>\n` +
      `<body>\n<p>${note}</p>\n</body>\n</html>\n`;
  }
  if (name.endsWith('.css')) return `/* ${note} */\n`;
  if (name.endsWith('.json')) return '{}\n';
  if (name.endsWith('.mjs')) return `// ${note}\nexport {};\n`;
  return `// ${note}\n`;
}

async function make(name, how) {
  const target = join(out, name);
  await mkdir(dirname(target), { recursive: true });
  if (how === 'page') {
    const src = join(here, 'src', name);
    if (await exists(src)) return bundle(src, target, false);
    const page = join(here, 'pages', name);
    if (await exists(page)) return copyFile(page, target);
    return writeFile(target, placeholder(name));
  }
  const [kind, arg] = how.split(':');
  if (kind === 'vendor') return bundle(join(here, 'vendor', arg), target, true);
  if (kind === 'npm') return copyFile(join(here, 'node_modules', arg), target);
  if (kind === 'inject') return copyFile(join(here, 'inject', arg), target);
  throw new Error(`unknown kind "${how}"`);
}

const lines = (await readFile(join(here, 'items.txt'), 'utf8')).split('\n');
const items = lines.map((l) => l.trim()).filter((l) => l && !l.startsWith('#')).map((l) => l.split(/\s+/));
let failed = false;
await Promise.all(
  items
    .filter(([, how]) => how !== 'wasm')
    .map(([name, how]) =>
      make(name, how).catch((e) => {
        console.error(`web build: ${name}: ${e.message}`);
        failed = true;
      }),
    ),
);
process.exit(failed ? 1 : 0);
