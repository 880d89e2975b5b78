#!/usr/bin/env python3
"""Independent swap / deposit / withdrawal figures in Python's unbounded integers, written
from the exchange rules (not from the C++ code). Output: tests/data/vectors.txt, one case
per line: op args... -> result fields or an error name."""
import random

M = (1 << 128) - 1
FLOOR = 1000


def swap(ra, rb, shares, fee_bps, b_to_a, amt, min_out):
    if amt == 0: return "ZeroAmount"
    if shares == 0: return "EmptyPool"
    if fee_bps > 1000: return "FeeTooHigh"
    rin, rout = (rb, ra) if b_to_a else (ra, rb)
    if rin == 0 or rout == 0: return "EmptyPool"
    ins = amt * (10000 - fee_bps)
    if ins > M: return "MathOverflow"
    fee = amt - ins // 10000
    num = ins * rout
    dl = rin * 10000
    if num > M or dl > M or dl + ins > M: return "MathOverflow"
    out = num // (dl + ins)
    if out == 0 or out < min_out: return "SlippageExceeded"
    nin = rin + amt
    if nin > M: return "MathOverflow"
    nout = rout - out
    if nout < FLOOR: return "ReserveFloorViolated"
    if ra * rb > M or nin * nout > M: return "MathOverflow"
    if nin * nout < ra * rb: return "KInvariantViolated"
    return "%d %d" % (out, fee)


def main():
    rnd = random.Random(20261217)
    lines = []
    for _ in range(400):
        bits = rnd.choice([12, 16, 24, 32, 40, 50, 60, 64, 127])
        ra = rnd.getrandbits(bits) + rnd.choice([0, 1000])
        rb = rnd.getrandbits(rnd.choice([12, 16, 24, 40, 60, 126])) + 1000
        amt = rnd.getrandbits(rnd.choice([1, 8, 12, 20, 30, 40, 64, 128]))
        fee = rnd.choice([0, 1, 30, 999, 1000])
        b_to_a = rnd.random() < 0.5
        min_out = rnd.choice([0, 0, 1, rnd.getrandbits(30)])
        res = swap(ra, rb, 1, fee, b_to_a, amt, min_out)
        lines.append("swap %d %d %d %d %d %d -> %s" % (ra, rb, fee, int(b_to_a), amt, min_out, res))
    open("data/vectors.txt", "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
