#!/usr/bin/env bash
# Runs the vesk-isogeny fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while, inputs
# of up to 512 bytes, seeded from the known-answer file.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (targets: public_key signature verify)
# The seeds are written once to $FUZZ_BUILD_DIR/seeds; corpora, logs and the clang tree: see
# scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-fuzz}"
mkdir -p "$out"
exec 9>"$out/.seeds.lock"
flock 9
# Seeds: the published keys and signatures.
seeds="$out/seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds/public_key" "$seeds/signature" "$seeds/verify"
  python3 - "$comp/tests/data/sqisign-lvl5-kat.txt" "$seeds" <<'PY'
import sys
path, out = sys.argv[1], sys.argv[2]
n = 0
for line in open(path):
    if line.startswith('pk = '):
        open(f'{out}/public_key/{n}', 'wb').write(bytes.fromhex(line[5:].strip()))
    elif line.startswith('sm = '):
        sig = bytes.fromhex(line[5:].strip())[:292]
        open(f'{out}/signature/{n}', 'wb').write(sig)
        if n == 0:
            open(f'{out}/verify/{n}', 'wb').write(sig)
        n += 1
PY
fi
flock -u 9
exec 9>&-
exec "$here/../../../scripts/fuzz-run" --short-names --seeds "$seeds/%t" --option -max_len=512 \
  --option -timeout=20 "$here/.." "$@"
