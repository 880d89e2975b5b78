#!/bin/sh
# Installs the pinned web libraries and esbuild (package-lock.json) with `npm ci`, once per
# lock file version; npm's cache serves a repeat offline. Run by scripts/setup.
set -e
cd "$(dirname "$0")"
exec 9>"${TMPDIR:-/tmp}/ormek-top-web-$(id -u).lock"
flock 9
stamp=node_modules/.ormek-lock-stamp
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
npm ci --prefix . --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null
echo "$want" > "$stamp"
