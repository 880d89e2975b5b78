#!/usr/bin/env bash
# clang's lock analysis over the annotation header: held.cpp compiles cleanly, unheld.cpp
# is refused for its unguarded read and its unlocked call.
# Usage: check.sh CLANGXX INCLUDE_DIR
set -euo pipefail
cxx="$1"
inc="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
flags=(-std=gnu++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$inc")
"$cxx" "${flags[@]}" "$here/held.cpp"
if out=$("$cxx" "${flags[@]}" "$here/unheld.cpp" 2>&1); then
  echo "unheld.cpp compiled: the lock analysis is not running" >&2
  exit 1
fi
for want in "reading variable 'n' requires holding mutex 'mu'" "calling function 'bump' requires holding mutex 'mu'"; do
  if ! grep -qF "$want" <<<"$out"; then
    echo "missing diagnostic: $want" >&2
    echo "$out" >&2
    exit 1
  fi
done
echo "thread-safety analysis: held.cpp accepted, unheld.cpp refused"
