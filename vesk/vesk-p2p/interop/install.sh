#!/bin/sh
# Installs the pinned js-libp2p peer (package-lock.json) with `npm ci`, once per lock
# file version. Used by the interop tests and benchmarks before they start a peer;
# a lock keeps concurrent test processes from installing over each other.
set -e
cd "$(dirname "$0")"
exec 9>"${TMPDIR:-/tmp}/vesk-p2p-interop-$(id -u).lock"
flock 9
stamp=node_modules/.vesk-lock-stamp
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
echo "$want" > "$stamp"
