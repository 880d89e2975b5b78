#!/bin/sh
# Installs the pinned playwright-core (package-lock.json) with `npm ci`, once per lock
# file version (npm's cache serves a repeat offline). It drives the system's Chromium and
# downloads no browser. Run by scripts/setup and by the browser tests before they start;
# a lock keeps concurrent runs apart.
set -e
cd "$(dirname "$0")"
exec 9>"${TMPDIR:-/tmp}/ormek-shield-wasm-web-$(id -u).lock"
flock 9
stamp=node_modules/.ormek-lock-stamp
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null
echo "$want" > "$stamp"
