#!/usr/bin/env python3
"""Seeded generator of representative block bodies (named MessagePack blocks).

Writes N sample files into an output directory; the same seed always gives the same
files, so the built-in dictionary can be re-trained reproducibly:

    gen_corpus.py --seed 1886041317 --count 4000 OUT_DIR
"""
import argparse
import os
import random
import struct


def mp_str(s):
    b = s.encode()
    n = len(b)
    if n < 32:
        return bytes([0xA0 | n]) + b
    if n < 256:
        return bytes([0xD9, n]) + b
    return b"\xda" + struct.pack(">H", n) + b


def mp_uint(v):
    if v < 128:
        return bytes([v])
    if v < 256:
        return bytes([0xCC, v])
    if v < 65536:
        return b"\xcd" + struct.pack(">H", v)
    if v < 2**32:
        return b"\xce" + struct.pack(">I", v)
    return b"\xcf" + struct.pack(">Q", v)


def mp_array_header(n):
    if n < 16:
        return bytes([0x90 | n])
    if n < 65536:
        return b"\xdc" + struct.pack(">H", n)
    return b"\xdd" + struct.pack(">I", n)


def mp_map_header(n):
    if n < 16:
        return bytes([0x80 | n])
    return b"\xde" + struct.pack(">H", n)


def mp_bytes_as_ints(b):
    return mp_array_header(len(b)) + b"".join(mp_uint(x) for x in b)


NIL = b"\xc0"


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        # A small population of recurring ids, as on a real chain (wallets, tokens, pools).
        self.wallets = [self.rand_bytes(32) for _ in range(64)]
        self.tokens = [bytes(32)] + [self.rand_bytes(32) for _ in range(7)]
        self.producers = [self.rand_bytes(32) for _ in range(8)]

    def rand_bytes(self, n):
        return bytes(self.r.getrandbits(8) for _ in range(n))

    def amount(self):
        return mp_str(str(self.r.randrange(1, 10 ** self.r.randrange(1, 24))))

    def header(self, height):
        r = self.r
        fields = [
            ("version", mp_uint(0)),
            ("network_id", mp_bytes_as_ints(b"ormek-g3")),
            ("height", mp_uint(height)),
            ("parent_hash", mp_bytes_as_ints(self.rand_bytes(32))),
            ("merge_parents", mp_array_header(0) if r.random() < 0.7 else
             mp_array_header(1) + mp_bytes_as_ints(self.rand_bytes(32))),
            ("timestamp_ms", mp_uint(1_760_000_000_000 + height * 2000 + r.randrange(1000))),
            ("nonce_sqisign", mp_bytes_as_ints(self.rand_bytes(292))),
            ("vdf_input", mp_bytes_as_ints(self.rand_bytes(32))),
            ("vdf_proof", mp_map_header(3) + mp_str("y") + mp_bytes_as_ints(self.rand_bytes(64))
             + mp_str("pi") + mp_bytes_as_ints(self.rand_bytes(64)) + mp_str("t") + mp_uint(1 << 20)),
            ("difficulty", mp_uint(r.randrange(1 << 20, 1 << 40))),
            ("wallet_state_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("dex_state_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("event_log_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("contract_state_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("state_transition_proof", mp_map_header(2) + mp_str("bytes")
             + mp_bytes_as_ints(self.rand_bytes(r.randrange(0, 256)))
             + mp_str("public_inputs_hash") + mp_bytes_as_ints(self.rand_bytes(32))),
            ("txs_merkle_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("tx_count", mp_uint(r.randrange(0, 40))),
            ("veskc_artifact_proof", mp_map_header(4) + mp_str("artifact_blake3")
             + mp_bytes_as_ints(self.rand_bytes(32)) + mp_str("sqisign_sig") + mp_bytes_as_ints(b"")
             + mp_str("sqisign_pubkey") + mp_bytes_as_ints(b"") + mp_str("settle_tx") + NIL),
            ("sig_scheme", mp_str("Ed25519Hot")),
            ("producer", mp_bytes_as_ints(r.choice(self.producers))),
            ("producer_sig", mp_bytes_as_ints(self.rand_bytes(64))),
            ("topology_commitment", NIL if r.random() < 0.5 else mp_bytes_as_ints(self.rand_bytes(32))),
            ("shielded_pool_root", mp_bytes_as_ints(self.rand_bytes(32))),
            ("extensions", mp_array_header(0)),
        ]
        out = mp_map_header(len(fields))
        for k, v in fields:
            out += mp_str(k) + v
        return out

    def mutation(self):
        r = self.r
        c = r.random()
        if c < 0.6:
            body = (mp_map_header(3) + mp_str("wallet") + mp_bytes_as_ints(r.choice(self.wallets))
                    + mp_str("token") + mp_bytes_as_ints(r.choice(self.tokens))
                    + mp_str("amount") + self.amount())
            return mp_map_header(1) + mp_str("SetBalance") + body
        if c < 0.85:
            return mp_map_header(1) + mp_str("PushEventHash") + mp_bytes_as_ints(self.rand_bytes(32))
        body = (mp_map_header(3) + mp_str("contract") + mp_bytes_as_ints(self.rand_bytes(32))
                + mp_str("slot") + mp_bytes_as_ints(self.rand_bytes(32))
                + mp_str("value") + mp_bytes_as_ints(self.rand_bytes(32)))
        return mp_map_header(1) + mp_str("SetContractSlot") + body

    def event(self):
        r = self.r
        if r.random() < 0.7:
            fields = [("kind", mp_str("Transfer")), ("from", mp_bytes_as_ints(r.choice(self.wallets))),
                      ("to", mp_bytes_as_ints(r.choice(self.wallets))),
                      ("token", mp_bytes_as_ints(r.choice(self.tokens))), ("amount", self.amount())]
        else:
            fields = [("kind", mp_str("Swap")), ("trader", mp_bytes_as_ints(r.choice(self.wallets))),
                      ("pool", mp_bytes_as_ints(self.rand_bytes(32))), ("amount_in", self.amount()),
                      ("amount_out", self.amount()), ("fee", self.amount())]
        out = mp_map_header(len(fields))
        for k, v in fields:
            out += mp_str(k) + v
        return out

    def block(self, height):
        r = self.r
        muts = [self.mutation() for _ in range(r.randrange(0, 24))]
        evs = [self.event() for _ in range(r.randrange(0, 12))]
        return (mp_map_header(3) + mp_str("header") + self.header(height)
                + mp_str("transition") + mp_map_header(2) + mp_str("at_height") + mp_uint(height)
                + mp_str("mutations") + mp_array_header(len(muts)) + b"".join(muts)
                + mp_str("events") + mp_array_header(len(evs)) + b"".join(evs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1886041317)
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("out")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    g = Gen(a.seed)
    for i in range(a.count):
        with open(os.path.join(a.out, "block-%05d.msgpack" % i), "wb") as f:
            f.write(g.block(1000 + i))


if __name__ == "__main__":
    main()
