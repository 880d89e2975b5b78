#!/usr/bin/env bash
# Checks the Node.js part of scripts/setup with a fake `node` and `npm` on the path:
# the version floor read from lock files, and when an install from the npm registry
# happens, what it asks for and how its result is verified. Touches nothing outside a
# temporary directory. Run: scripts/tests/setup_node_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../setup
source "$here/../setup"
sudo_cmd=()

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bin=$tmp/bin
mkdir -p "$bin"
export PATH="$bin:$PATH"
failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

fake_node() {  # fake_node VERSION | fake_node broken (a node that does not run)
  if [[ $1 == broken ]]; then
    printf '#!/bin/sh\nexit 127\n' >"$bin/node"
  else
    printf '#!/bin/sh\necho v%s\n' "$1" >"$bin/node"
  fi
  chmod +x "$bin/node"
}
# fake_npm MODE: "installs" (puts a node 20.19.5 on the path), "no-effect" (succeeds
# without changing node) or "fails". Every call is logged to $tmp/npm.log.
fake_npm() {
  cat >"$bin/npm" <<SH
#!/bin/sh
echo "\$*" >>"$tmp/npm.log"
case "$1" in
  installs) printf '#!/bin/sh\necho v20.19.5\n' >"$bin/node"; chmod +x "$bin/node" ;;
  fails) exit 1 ;;
esac
SH
  chmod +x "$bin/npm"
  rm -f "$tmp/npm.log"
}

# A lock file like the interop peers': root ">=20", packages wanting 20.19 and 22.
cat >"$tmp/lock.json" <<'JSON'
{"packages": {
  "": {"engines": {"node": ">=20"}},
  "node_modules/a": {"engines": {"node": ">= 20.19.0"}},
  "node_modules/b": {"engines": {"node": ">=22"}},
  "node_modules/c": {"engines": {"node": "^12.20.0 || ^14.13.1 || >=16.0.0"}},
  "node_modules/d": {"engines": {"npm": ">=8.7.0"}},
  "node_modules/e": {}
}}
JSON
echo '{"packages": {"": {}}}' >"$tmp/no-engines.json"

check "floor within the root's major line" test "$(node_floor "$tmp/lock.json")" = 20.19.0
check "no engines, no floor" test "$(node_floor "$tmp/no-engines.json")" = 0.0.0
check "floor of the real lock file" test "$(node_floor "$here/../../vesk/vesk-p2p/interop/package-lock.json")" = 20.19.0
check "18.19.0 < 20.19.0" version_lt 18.19.0 20.19.0
check "20.9.0 < 20.19.0" version_lt 20.9.0 20.19.0
check "not 20.19.0 < 20.19.0" bash -c '! (source "$0"; version_lt 20.19.0 20.19.0)' "$here/../setup"
check "not 22.1 < 20.19.0" bash -c '! (source "$0"; version_lt 22.1 20.19.0)' "$here/../setup"

# New enough: nothing is installed, nothing is printed.
fake_node 20.20.2
fake_npm installs
out=$(ensure_node "$tmp/lock.json" 2>&1)
check "20.20.2 is kept quietly" test -z "$out" -a ! -e "$tmp/npm.log"

# Debian 12's Node 18: the registry's node package is installed and then verified.
for old in 18.19.0 20.18.1 broken; do
  fake_node "$old"
  fake_npm installs
  rc=0
  out=$(ensure_node "$tmp/lock.json" 2>&1) || rc=$?
  check "$old: installed" test "$rc" = 0
  check "$old: asked npm for node@^20.19.0" grep -q -- "install -g --prefix /usr/local .*node@^20.19.0" "$tmp/npm.log"
  check "$old: says so once" test "$(grep -c 'installing node@^20.19.0' <<<"$out")" = 1
  check "$old: node is now 20.19.5" test "$(node_version)" = 20.19.5
done

# An install that leaves an old node first on the path, and one that fails: errors.
fake_node 18.19.0
fake_npm no-effect
rc=0
out=$(ensure_node "$tmp/lock.json" 2>&1) || rc=$?
check "old node still first on the path fails" test "$rc" = 1
check "and says where to look" grep -q "put /usr/local/bin before" <<<"$out"
fake_npm fails
rc=0
out=$(ensure_node "$tmp/lock.json" 2>&1) || rc=$?
check "a failed npm install fails" test "$rc" = 1
check "and says so" grep -q "installing node@^20.19.0 with npm failed" <<<"$out"

# The tool check: quiet when every tool is found, and each missing one named with its
# package (fake tools on a path of their own, so the machine's own tools do not count).
tools=(fake-ar:llvm-fake fake-ranlib:llvm-fake fake-ld:lld-fake)
printf '#!/bin/sh\n' >"$bin/fake-ld"
chmod +x "$bin/fake-ld"
rc=0
out=$(PATH=$bin check_tools 2>&1) || rc=$?
check "missing tools fail the set-up" test "$rc" = 1
check "and are named with their packages" test "$out" = \
  "setup: not found on the path after the install: fake-ar (package llvm-fake), fake-ranlib (package llvm-fake)"
printf '#!/bin/sh\n' >"$bin/fake-ar"
cp "$bin/fake-ar" "$bin/fake-ranlib"
chmod +x "$bin/fake-ar" "$bin/fake-ranlib"
out=$(PATH=$bin check_tools 2>&1)
check "every tool found: quiet" test -z "$out"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
