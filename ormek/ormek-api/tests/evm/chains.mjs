// Starts the EVM chains of the balance reader's interop tests on 127.0.0.1: ganache at
// chain id 1 and at 137, each with the solc-js-compiled TestUsdc put at that chain's USDC
// address (evm_setAccountCode) and balances minted through it, and a chain-1 node with no
// code there. Prints one JSON line with the ports and holders once all answer, then runs
// until its standard input closes.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ganache from 'ganache';
import solc from 'solc';

const here = path.dirname(fileURLToPath(import.meta.url));
const USDC = {
  1: '0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48',
  137: '0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359',
};
const HOLDERS = {
  exact: '0x1111111111111111111111111111111111111111',      // 1,234,567
  max128: '0x2222222222222222222222222222222222222222',     // 2^128 - 1
  over128: '0x3333333333333333333333333333333333333333',    // 2^128
  unset: '0x4444444444444444444444444444444444444444',      // never minted
  blocked: '0x000000000000000000000000000000000000dEaD',    // balanceOf reverts
};
const MINTS = [
  [HOLDERS.exact, 1234567n],
  [HOLDERS.max128, (1n << 128n) - 1n],
  [HOLDERS.over128, 1n << 128n],
];

function compile() {
  const input = {
    language: 'Solidity',
    sources: { 'TestUsdc.sol': { content: fs.readFileSync(path.join(here, 'TestUsdc.sol'), 'utf8') } },
    settings: { optimizer: { enabled: true, runs: 200 }, evmVersion: 'shanghai',
                outputSelection: { '*': { '*': ['evm.deployedBytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  return '0x' + out.contracts['TestUsdc.sol'].TestUsdc.evm.deployedBytecode.object;
}

const word = (n) => n.toString(16).padStart(64, '0');
const mintData = (to, value) => '0x40c10f19' + word(BigInt(to)) + word(value);

async function startChain(chainId, code) {
  const server = ganache.server({
    chain: { chainId, networkId: chainId, hardfork: 'shanghai' },
    wallet: { deterministic: true, totalAccounts: 1 },
    logging: { quiet: true },
  });
  // Port 0: the kernel picks a free one as it binds, so no other test can take it between a
  // probe and the bind.
  await server.listen(0, '127.0.0.1');
  const { port } = server.address();
  const provider = server.provider;
  if (code) {
    const token = USDC[chainId];
    await provider.request({ method: 'evm_setAccountCode', params: [token, code] });
    const [from] = await provider.request({ method: 'eth_accounts', params: [] });
    for (const [to, value] of MINTS) {
      await provider.request({ method: 'eth_sendTransaction', params: [{ from, to: token, data: mintData(to, value), gas: '0x30000' }] });
    }
  }
  return { server, port };
}

const code = compile();
const chains = [await startChain(1, code), await startChain(137, code), await startChain(1, null)];
process.stdout.write(JSON.stringify({
  ethereum: chains[0].port, polygon: chains[1].port, bare: chains[2].port, holders: HOLDERS,
}) + '\n');

const stop = async () => {
  for (const c of chains) await c.server.close().catch(() => {});
  process.exit(0);
};
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
