#!/usr/bin/env python3
"""Independent vectors for the ledger's digests: BLAKE3 from the b3sum tool, the v1 tree
node hash written out here from its definition. Writes data/b3sum_vectors.txt, which the
C++ tests read. Inputs are fixed patterns the test builds the same way.
Usage: python3 tests/b3sum_vectors.py > tests/data/b3sum_vectors.txt"""
import subprocess

P = 2**64 - 2**32 + 1
M64 = 2**64 - 1


def b3(data: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--no-names", "--raw"], input=data, capture_output=True, check=True).stdout
    return out[:32]


def pattern(seed: int) -> bytes:  # byte i = (seed * 31 + i * 7) & 0xff
    return bytes(((seed * 31 + i * 7) & 0xFF) for i in range(32))


def u128le(v: int) -> bytes:
    return v.to_bytes(16, "little")


def splitmix(k: int) -> int:
    z = (0x9E3779B97F4A7C15 + k) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


C = [splitmix(k) % P for k in range(64)]


def compress2(left: int, right: int) -> int:
    x, y = left, right
    for r in range(63):
        x, y = (y + pow((x + C[r]) % P, 7, P)) % P, x
    return x


PAD = compress2(0xFFFFFFFD, int.from_bytes(b"ORMEK_PA", "big"))


def sparse_root(leaves, capacity):
    empty = [PAD]
    while len(empty) < 41:
        empty.append(compress2(empty[-1], empty[-1]))
    if not leaves:
        return empty[capacity.bit_length() - 1]
    level, k = list(leaves), 0
    while True:
        nxt = []
        for j in range((len(level) + 1) // 2):
            right = level[2 * j + 1] if 2 * j + 1 < len(level) else empty[k]
            nxt.append(compress2(level[2 * j], right))
        k += 1
        if capacity == 2:
            return nxt[0]
        capacity //= 2
        level = nxt


def wire(e: int) -> bytes:
    return e.to_bytes(8, "little") + bytes(24)


def line(name, value: bytes):
    print(name, value.hex())


w, t, c, s, v, h = (pattern(i) for i in range(1, 7))
line("wallet_leaf", b3(b"ORMEK/wallet-acc/v1" + w + t + u128le(2**64 + 5)))
line("pool_leaf", b3(b"ORMEK/pool-acc/v1" + h + w + t + u128le(1000000) + u128le(2500) + u128le(50000) + (30).to_bytes(2, "little")))
line("contract_leaf", b3(b"ORMEK/contract-acc/v1" + c + s + v))
line("event_leaf", b3(b"ORMEK/event-acc/v1" + h))
line("nullifier_leaf", b3(b"ORMEK/nullifier-acc/v1" + h))
lo, hi = sorted([w, t])
line("pool_id", b3(b"ormek-state/pool-id/v1" + lo + hi + (30).to_bytes(2, "little")))
line("scoped_nullifier_3", b3(b"ormek-shielded-nullifier-epoch-v1" + (3).to_bytes(4, "little") + h))

ev = [pattern(10 + i) for i in range(5)]
ab, cc = b3(ev[0] + ev[1]), b3(ev[2] + ev[2])
line("event_root_3", b3(ab + cc))
l1 = [b3(ev[0] + ev[1]), b3(ev[2] + ev[3]), b3(ev[4] + ev[4])]
l2 = [b3(l1[0] + l1[1]), b3(l1[2] + l1[2])]
line("event_root_5", b3(l2[0] + l2[1]))

# Pool root of a first-generation fixture: three notes, two nullifiers, two sealed epochs.
notes = [1000 + 17 * i for i in range(3)]
nulls = sorted([pattern(20), pattern(21)])
acc = sum(int.from_bytes(b3(b"ORMEK/nullifier-acc/v1" + n), "little") for n in nulls) % 2**256
arch = [pattern(30), pattern(31)]
root = wire(sparse_root(notes, 32768))
line("v1_root", root)
data = b"ormek-shielded-pool-root-v1" + (2).to_bytes(4, "little") + root + (3).to_bytes(8, "little")
data += (2).to_bytes(8, "little") + acc.to_bytes(32, "little") + u128le(12345) + (2).to_bytes(8, "little") + arch[0] + arch[1]
line("pool_root_v1_fixture", b3(data))
