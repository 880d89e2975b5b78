#!/bin/sh
# Re-trains the built-in v2 dictionary from the seeded corpus generator with libzstd's
# dictionary builder (through the zstd tool) and writes data/v2-dictionary.zdict.
# The result must stay byte-identical: records of version 2 can only be read with the
# dictionary they were written with, so only re-run this for a new installation.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../data/v2-dictionary.zdict"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_corpus.py" --seed 1886041317 --count 4000 "$work/corpus"
zstd -q --train -r "$work/corpus" --maxdict=65536 --dictID=1886041317 -o "$work/dict"
size=$(wc -c < "$work/dict")
if [ "$size" -ne 65536 ]; then
  echo "trained dictionary has $size bytes, expected 65536" >&2
  exit 1
fi
cp "$work/dict" "$out"
echo "wrote $out"
