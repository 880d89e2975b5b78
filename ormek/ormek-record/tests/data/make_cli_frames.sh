#!/bin/sh
# Regenerates tests/data/cli-frames: frames made by the zstd command-line tool from
# deterministic inputs, at several levels, with and without the built-in dictionary,
# including multi-block frames, raw blocks (incompressible input) and RLE blocks (runs).
# The tests decode each frame with libzstd and with pure::inflate and compare.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dict="$here/../../data/v2-dictionary.zdict"
out="$here/cli-frames"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f "$out"/*.zst
python3 "$here/../../tools/gen_corpus.py" --seed 7 --count 6 "$work/blocks"
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
r = random.Random(11)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randrange(2, 9))) for _ in range(400)]
text = b" ".join(r.choice(words) for _ in range(30000))       # ~165 KB: two blocks
open(w + "/text.bin", "wb").write(text)
open(w + "/random.bin", "wb").write(bytes(r.getrandbits(8) for _ in range(30000)))  # raw blocks
open(w + "/runs.bin", "wb").write(b"\0" * 300000 + b"x" * 5 + b"\1" * 140000)         # RLE blocks
open(w + "/tiny.bin", "wb").write(b"a")
open(w + "/empty.bin", "wb").write(b"")
mixed = bytearray()
for i in range(40):
    mixed += text[i * 997:(i * 997) + 3000] + bytes(r.getrandbits(8) for _ in range(500)) + b"\x7f" * 700
open(w + "/mixed.bin", "wb").write(bytes(mixed))
PY
cat "$work"/blocks/*.msgpack > "$work/blocks.bin"
cp "$work/blocks/block-00000.msgpack" "$work/block.bin"
for f in text random runs tiny empty mixed blocks block; do
  for lvl in 1 3 9 19; do
    zstd -q -"$lvl" -c "$work/$f.bin" > "$out/$f-l$lvl.zst"
  done
  zstd -q --fast=4 -c "$work/$f.bin" > "$out/$f-fast4.zst"
  zstd -q -3 --no-check -c "$work/$f.bin" > "$out/$f-l3-nocheck.zst"
done
for f in blocks block tiny mixed; do
  for lvl in 1 3 19; do
    zstd -q -"$lvl" -D "$dict" -c "$work/$f.bin" > "$out/$f-dict-l$lvl.zst"
  done
done
# Streamed input: no content size in the frame header.
cat "$work/text.bin" | zstd -q -3 -c > "$out/text-stream.zst"
cat "$work/blocks.bin" | zstd -q -3 -D "$dict" -c > "$out/blocks-dict-stream.zst"
# Long-distance matching and a wide window.
zstd -q -19 --long=24 -c "$work/text.bin" > "$out/text-long.zst"
ls "$out" | wc -l
