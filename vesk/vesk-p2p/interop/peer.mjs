// js-libp2p test peer for the vesk-p2p interoperability tests and benchmarks.
// Listens on 127.0.0.1, prints one JSON object per line on stdout, takes one JSON
// command per line on stdin. Settings: PEER_GOSSIP=1 (gossipsub), PEER_KAD=1
// (Kademlia server), PEER_HEARTBEAT_DELAY_MS (first gossipsub heartbeat),
// PEER_MANY_INBOUND=1 (no per-host inbound rate limit).
if (!Promise.withResolvers) Promise.withResolvers = function () { let resolve, reject; const promise = new Promise((a, b) => { resolve = a; reject = b }); return { promise, resolve, reject } }

import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const BACKFILL = '/ormek/backfill/1'
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const services = { identify: identify(), ping: ping() }
if (process.env.PEER_GOSSIP === '1') {
  services.pubsub = gossipsub({
    emitSelf: false,
    allowPublishToZeroTopicPeers: true,
    globalSignaturePolicy: 'StrictSign',
    heartbeatInterval: 500,
    D: 6, Dlo: 1, Dhi: 8, Dout: 0,
    fallbackToFloodsub: false
  })
}
if (process.env.PEER_KAD === '1') {
  services.dht = kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper, allowQueryWithZeroPeers: true })
}

// PEER_MANY_INBOUND=1: many local peers dial one seed at once (the bootstrap
// benchmark); js-libp2p's per-host limit of 5 inbound connections a second would
// refuse most of them, so it is lifted there.
const connectionManager = process.env.PEER_MANY_INBOUND === '1'
  ? { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 }
  : undefined

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  connectionManager,
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

const pattern = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 0xff; return b }

async function readAll (stream) {
  const chunks = []; let len = 0
  for await (const c of stream) { const u = c.subarray ? c.subarray() : c; chunks.push(u); len += u.length }
  const all = new Uint8Array(len); let o = 0
  for (const c of chunks) { all.set(c, o); o += c.length }
  return all
}

async function sendAll (stream, data) {
  const CH = 64 * 1024
  for (let o = 0; o < data.length; o += CH) {
    if (!stream.send(data.subarray(o, Math.min(o + CH, data.length)))) await stream.onDrain()
  }
  await stream.close()
}

// Backfill handler: a request {"respond":N} is answered with N pattern bytes,
// anything else is echoed.
await node.handle(BACKFILL, async (stream) => {
  try {
    const req = await readAll(stream)
    let resp = req
    try { const j = JSON.parse(new TextDecoder().decode(req)); if (typeof j.respond === 'number') resp = pattern(j.respond) } catch {}
    out({ event: 'request', len: req.length })
    await sendAll(stream, resp)
  } catch (e) { out({ event: 'request-error', error: String(e) }) }
}, { maxInboundStreams: 256 })

node.addEventListener('peer:identify', (e) => {
  out({ event: 'identify', peer: e.detail.peerId.toString(), protocols: e.detail.protocols, agent: e.detail.agentVersion, protocolVersion: e.detail.protocolVersion })
})
node.addEventListener('connection:open', (e) => out({ event: 'connection-open', peer: e.detail.remotePeer.toString(), dir: e.detail.direction }))
node.addEventListener('connection:close', (e) => out({ event: 'connection-close', peer: e.detail.remotePeer.toString() }))
const received = new Map()
if (services.pubsub) {
  node.services.pubsub.addEventListener('message', (e) => {
    const m = e.detail
    received.set(m.topic, (received.get(m.topic) ?? 0) + 1)
    if (process.env.PEER_QUIET !== '1') out({ event: 'message', topic: m.topic, from: m.from?.toString(), data: new TextDecoder().decode(m.data.subarray(0, 256)), len: m.data.length })
  })
  node.services.pubsub.addEventListener('subscription-change', (e) => {
    out({ event: 'subscription-change', peer: e.detail.peerId.toString(), subs: e.detail.subscriptions.map(s => [s.topic, s.subscribe]) })
  })
}

const handlers = {
  async dial ({ addr }) { const c = await node.dial(multiaddr(addr)); return { peer: c.remotePeer.toString() } },
  async ping ({ addr, peer }) { const rtt = await node.services.ping.ping(peer ? peerIdFromString(peer) : multiaddr(addr)); return { rtt } },
  async peerinfo ({ peer }) { const p = await node.peerStore.get(peerIdFromString(peer)); return { protocols: p.protocols, agent: new TextDecoder().decode(p.metadata.get('AgentVersion') ?? new Uint8Array()) } },
  async request ({ peer, addr, size, respond }) {
    const t0 = performance.now()
    const stream = await node.dialProtocol(addr ? multiaddr(addr) : peerIdFromString(peer), BACKFILL)
    const body = respond !== undefined ? new TextEncoder().encode(JSON.stringify({ respond })) : pattern(size ?? 0)
    await sendAll(stream, body)
    const resp = await readAll(stream)
    const exp = respond !== undefined ? pattern(respond) : body
    let ok = resp.length === exp.length
    for (let i = 0; ok && i < resp.length; i += 4093) ok = resp[i] === exp[i]
    return { len: resp.length, ok, ms: performance.now() - t0 }
  },
  async subscribe ({ topic }) { node.services.pubsub.subscribe(topic); return {} },
  async publish ({ topic, data, size }) { const r = await node.services.pubsub.publish(topic, size ? pattern(size) : new TextEncoder().encode(data)); return { recipients: r.recipients.length } },
  async count ({ topic }) { return { count: received.get(topic) ?? 0 } },
  async flood ({ topic, n, size }) {
    const t0 = performance.now()
    for (let i = 0; i < n; i++) { const b = pattern(size); b[0] = i & 0xff; b[1] = (i >> 8) & 0xff; b[2] = (i >> 16) & 0xff; await node.services.pubsub.publish(topic, b) }
    return { ms: performance.now() - t0 }
  },
  async topicpeers ({ topic }) { return { peers: node.services.pubsub.getSubscribers(topic).map(String), mesh: node.services.pubsub.getMeshPeers(topic).map(String) } },
  async closest ({ key }) {
    const peers = []; const responders = []
    for await (const ev of node.services.dht.getClosestPeers(new TextEncoder().encode(key))) {
      if (ev.name === 'PEER_RESPONSE') responders.push({ from: ev.from.toString(), closer: ev.closer.map(p => p.id.toString()) })
      if (ev.name === 'FINAL_PEER') peers.push(ev.peer.id.toString())
    }
    return { peers, responders }
  },
  async routing () { return { peers: (await node.services.dht.getRoutingTable?.())?.map?.(String) ?? [] } },
  async exit () { await node.stop(); process.exit(0) }
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let cmd
  try { cmd = JSON.parse(line) } catch { return }
  try { const r = await handlers[cmd.cmd](cmd); out({ event: 'result', id: cmd.id, ok: true, ...r }) } catch (e) { out({ event: 'result', id: cmd.id, ok: false, error: String(e?.message ?? e) }) }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
