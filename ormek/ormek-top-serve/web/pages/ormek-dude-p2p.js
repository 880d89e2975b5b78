// The browser's own link to the network: window.OrmekDudeP2P.
//
// The wallet page asks it for blocks and balances seen on gossip. A browser can only
// reach peers over WebSocket or WebRTC, and our nodes speak neither (they listen on
// plain TCP), and no bootstrap address is configured, so the link reports the status
// "offline" and the page reads everything through the local server instead. What is
// here is the part that does not depend on a transport: the handshake codec of
// "/tzo/handshake/1.0.0" (one message each way, integers little-endian) and the mapping
// of gossip messages to page events, both pure and exercised by the tests under
// web/tests.
//
// Plain script, no imports; it starts itself when loaded. Loaded outside a page (the
// tests run it in a bare context) it only defines the object.
(function (root) {
  'use strict';

  // Settings of this build. An empty bootstrap list means: never dial.
  const SETTINGS = {
    bootstrap: [],
    network: 'mainnet-genesis',
    version: [6, 6, 0],
    nodeVersion: 'browser-6.6.0',
    features: ['browser-node', 'websocket-only', 'gossipsub', 'block-sync', 'real-time-updates'],
    required: ['gossipsub'],
    // The network's genesis hash as this build knows it (32 bytes).
    genesis: new Uint8Array(32),
    maxConnections: 15,
    minConnections: 3,
    dialEveryMs: 5000,
    dialTimeoutMs: 10000,
  };

  const TOPICS = [
    '/tzo/mainnet-genesis/blocks',
    '/tzo/mainnet-genesis/transactions',
    '/tzo/mainnet-genesis/peer-heights',
    '/ormek/g0/blocks',
    '/ormek/g0/balance',
  ];
  const PROTOCOLS = {
    handshake: '/tzo/handshake/1.0.0',
    blockRequest: '/tzo/block-request/1.0.0',
    balanceQuery: '/tzo/balance-query/1.0.0',
    txStatus: '/tzo/tx-status/1.0.0',
    blockServe: '/tzo/block-serve/1.0.0',
  };

  // Result bytes of a handshake reply.
  const RESULT = { ok: 0, incompatible: 1, wrongNetwork: 2, genesisMismatch: 3, missingFeatures: 4 };

  // A handshake message is at most this long; a longer one is refused before parsing.
  const MAX_MESSAGE = 64 * 1024;

  class CodecError extends Error {}

  const utf8 = new TextEncoder();
  const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

  // --- writing ---
  class Writer {
    constructor() {
      this.parts = [];
      this.length = 0;
    }
    push(bytes) {
      this.parts.push(bytes);
      this.length += bytes.length;
    }
    u8(v) {
      this.push(Uint8Array.of(v));
    }
    u16(v) {
      if (!Number.isInteger(v) || v < 0 || v > 0xffff) throw new CodecError(`not a u16: ${v}`);
      this.push(Uint8Array.of(v & 0xff, v >> 8));
    }
    u64(v) {
      const b = new Uint8Array(8);
      new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
      this.push(b);
    }
    bytes(b) {
      this.u64(b.length);
      this.push(b);
    }
    text(s) {
      if (typeof s !== 'string') throw new CodecError('not a text');
      this.bytes(utf8.encode(s));
    }
    version(v) {
      if (!Array.isArray(v) || v.length !== 3) throw new CodecError('a version is three numbers');
      v.forEach((x) => this.u16(x));
    }
    texts(list) {
      this.u64(list.length);
      list.forEach((s) => this.text(s));
    }
    done() {
      const out = new Uint8Array(this.length);
      let at = 0;
      for (const p of this.parts) {
        out.set(p, at);
        at += p.length;
      }
      return out;
    }
  }

  // --- reading: every length is checked against what is left, so a hostile length
  // never allocates and never reads past the end ---
  class Reader {
    constructor(bytes) {
      if (!(bytes instanceof Uint8Array)) throw new CodecError('a message is bytes');
      if (bytes.length > MAX_MESSAGE) throw new CodecError('message too long');
      this.b = bytes;
      this.at = 0;
      this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    }
    need(n, what) {
      if (this.b.length - this.at < n) throw new CodecError(`message ends inside the ${what}`);
    }
    u8(what) {
      this.need(1, what);
      return this.b[this.at++];
    }
    u16(what) {
      this.need(2, what);
      const v = this.view.getUint16(this.at, true);
      this.at += 2;
      return v;
    }
    u64(what) {
      this.need(8, what);
      const v = this.view.getBigUint64(this.at, true);
      this.at += 8;
      return v;
    }
    bytes(what) {
      const n = this.u64(`${what} length`);
      if (n > BigInt(this.b.length - this.at)) throw new CodecError(`${what} longer than the message`);
      const out = this.b.slice(this.at, this.at + Number(n));
      this.at += Number(n);
      return out;
    }
    text(what) {
      try {
        return fromUtf8.decode(this.bytes(what));
      } catch (e) {
        if (e instanceof CodecError) throw e;
        throw new CodecError(`${what} is not UTF-8`);
      }
    }
    version(what) {
      return [this.u16(what), this.u16(what), this.u16(what)];
    }
    texts(what) {
      const n = this.u64(`${what} count`);
      // Each entry takes at least its 8-byte length.
      if (n > BigInt(this.b.length - this.at) / 8n) throw new CodecError(`${what} count beyond the message`);
      const out = [];
      for (let i = 0n; i < n; i++) out.push(this.text(what));
      return out;
    }
    end() {
      if (this.at !== this.b.length) throw new CodecError('bytes after the end of the message');
    }
  }

  // hello: {version: [major, minor, patch], network, nodeVersion, features: [text], genesis: Uint8Array}
  function encodeHello(h) {
    const w = new Writer();
    w.version(h.version);
    w.text(h.network);
    w.text(h.nodeVersion);
    w.texts(h.features);
    w.bytes(h.genesis);
    return w.done();
  }

  function decodeHello(bytes) {
    const r = new Reader(bytes);
    const h = {
      version: r.version('protocol version'),
      network: r.text('network id'),
      nodeVersion: r.text('node version'),
      features: r.texts('features'),
      genesis: r.bytes('genesis hash'),
    };
    r.end();
    return h;
  }

  // reply: {result, ours?, theirs?, missing?}; ours/theirs are versions (result 1) or
  // network ids (result 2).
  function encodeReply(reply) {
    const w = new Writer();
    w.u8(reply.result);
    switch (reply.result) {
      case RESULT.ok:
      case RESULT.genesisMismatch:
        break;
      case RESULT.incompatible:
        w.version(reply.ours);
        w.version(reply.theirs);
        break;
      case RESULT.wrongNetwork:
        w.text(reply.ours);
        w.text(reply.theirs);
        break;
      case RESULT.missingFeatures:
        w.texts(reply.missing);
        break;
      default:
        throw new CodecError(`unknown handshake result ${reply.result}`);
    }
    return w.done();
  }

  function decodeReply(bytes) {
    const r = new Reader(bytes);
    const result = r.u8('result');
    let reply;
    switch (result) {
      case RESULT.ok:
      case RESULT.genesisMismatch:
        reply = { result };
        break;
      case RESULT.incompatible:
        reply = { result, ours: r.version('version'), theirs: r.version('version') };
        break;
      case RESULT.wrongNetwork:
        reply = { result, ours: r.text('network id'), theirs: r.text('network id') };
        break;
      case RESULT.missingFeatures:
        reply = { result, missing: r.texts('features') };
        break;
      default:
        throw new CodecError(`unknown handshake result ${result}`);
    }
    r.end();
    return reply;
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // Our answer to a peer's hello, checked in this order: protocol, network, genesis,
  // features. "ours" is this side's hello.
  function judgeHello(ours, theirs) {
    if (ours.version[0] !== theirs.version[0] || Math.abs(ours.version[1] - theirs.version[1]) > 1) {
      return { result: RESULT.incompatible, ours: ours.version, theirs: theirs.version };
    }
    if (ours.network !== theirs.network) {
      return { result: RESULT.wrongNetwork, ours: ours.network, theirs: theirs.network };
    }
    if (!sameBytes(ours.genesis, theirs.genesis)) return { result: RESULT.genesisMismatch };
    const missing = (ours.required ?? []).filter((f) => !theirs.features.includes(f));
    if (missing.length) return { result: RESULT.missingFeatures, missing };
    return { result: RESULT.ok };
  }

  // The request side of the protocol: the peer's hello bytes in, our reply bytes out.
  // A message that does not decode gets no reply (null): the stream is dropped.
  function answerHello(bytes) {
    let theirs;
    try {
      theirs = decodeHello(bytes);
    } catch (e) {
      if (e instanceof CodecError) return null;
      throw e;
    }
    return encodeReply(judgeHello(ownHello(), theirs));
  }

  function ownHello() {
    return {
      version: SETTINGS.version.slice(),
      network: SETTINGS.network,
      nodeVersion: SETTINGS.nodeVersion,
      features: SETTINGS.features.slice(),
      required: SETTINGS.required.slice(),
      genesis: SETTINGS.genesis.slice(),
    };
  }

  // A gossip message as a page event: {type, detail} or null when the topic raises none
  // or the message is not the JSON it should be.
  function gossipEvent(topic, bytes) {
    if (topic !== '/ormek/g0/blocks' && topic !== '/ormek/g0/balance') return null;
    let msg;
    try {
      msg = JSON.parse(fromUtf8.decode(bytes));
    } catch {
      return null;
    }
    if (msg === null || typeof msg !== 'object') return null;
    if (topic === '/ormek/g0/balance') return { type: 'ormek-p2p-balance', detail: msg };
    const height = msg.header && msg.header.height !== undefined ? msg.header.height : msg.height;
    if (typeof height !== 'number' || !Number.isSafeInteger(height) || height < 0) return null;
    return { type: 'ormek-p2p-block', detail: { height } };
  }

  // --- the link ---
  const state = { status: 'stopped', started: 0, blocks: 0, balances: 0, reason: '' };

  function emit(type, detail) {
    if (typeof root.dispatchEvent === 'function' && typeof root.CustomEvent === 'function') {
      root.dispatchEvent(new root.CustomEvent(type, { detail }));
    }
  }

  function setStatus(status, reason) {
    if (state.status === status && state.reason === reason) return;
    state.status = status;
    state.reason = reason;
    emit('ormek-p2p-status', { status, reason });
  }

  async function start() {
    state.started = Date.now();
    if (SETTINGS.bootstrap.length === 0) {
      setStatus('offline', 'no bootstrap peer is configured, and nodes have no browser transport');
    } else {
      setStatus('offline', 'this build has no WebSocket or WebRTC transport');
    }
    return state.status;
  }

  async function stop() {
    setStatus('stopped', '');
    return state.status;
  }

  const api = {
    start,
    stop,
    node: null,
    status: () => state.status,
    stats: () => ({
      status: state.status,
      reason: state.reason,
      connections: 0,
      maxConnections: SETTINGS.maxConnections,
      minConnections: SETTINGS.minConnections,
      topics: TOPICS.slice(),
      blocksSeen: state.blocks,
      balancesSeen: state.balances,
      startedAt: state.started,
    }),
    peers: () => [],
    browserPeers: () => [],
    directPeers: () => [],
    knownBrowserPeers: () => [],
    topics: TOPICS.slice(),
    protocols: Object.assign({}, PROTOCOLS),
    codec: { RESULT, CodecError, encodeHello, decodeHello, encodeReply, decodeReply, judgeHello, answerHello,
      ownHello, gossipEvent },
  };

  root.OrmekDudeP2P = api;
  if (typeof root.document !== 'undefined') void start();
})(typeof window !== 'undefined' ? window : globalThis);
