#!/usr/bin/env bash
# Hand-run benchmark of the artifact reads (not part of CI): GET /v1/dezuro/cat of 64 KiB
# (goal >= 0.8), /v1/dezuro/ls, /v1/dezuro/root and /v1/dezuro/stat (goal >= 0.9 each) from
# the API with 4 connection loops (bench/dezuro/dezuro_reads_server.cpp) against nginx (4
# workers) serving a copy of each answer as a static file; wrk with 4 threads, the pairs
# taking turns for ROUNDS rounds. Each line gives the rate, the p99 and the server's CPU
# time per request; each ratio is the median of its per-round ratios. The answers carry
# their time ("ts"), so the copies have the same length, not always the same digits.
# Needs wrk and nginx (scripts/setup) and a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMEK_BUILD_BENCHES=ON
#   cmake --build build/rel --target ormek-api-dezuro-reads-server ormek-api-dezuro-put-bench
#   ormek/ormek-api/bench/dezuro/dezuro_compare.sh build/rel
# Environment: DURATION (s per wrk run, 5), ROUNDS (3), CONNS (wrk connections, 64).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${1:-$root/build/rel}
bin=$build/ormek/ormek-api/ormek-api-dezuro-reads-server
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
threads=4

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "dezuro_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "dezuro_compare: $bin missing (build ormek-api-dezuro-reads-server in Release)" >&2; exit 2; }

name=dezuro_compare
source "$here/../compare_support.sh"

api_port=$(free_port)
"$bin" "$api_port" "$threads" "$tmp/store" >"$tmp/api.out" 2>"$tmp/api.err" &
api_pid=$!
pids+=("$api_pid")
wait_port "$api_port"
api=http://127.0.0.1:$api_port

mkdir -p "$tmp/nginx/logs" "$tmp/nginx/html"
paths=("/v1/dezuro/cat?name=big" /v1/dezuro/ls /v1/dezuro/root "/v1/dezuro/stat?name=big")
files=(cat.json ls.json root.json stat.json)
goals=(0.8 0.9 0.9 0.9)
for i in 0 1 2 3; do
  curl -s -o "$tmp/nginx/html/${files[$i]}" "$api${paths[$i]}"
  [[ $(head -c 20 "$tmp/nginx/html/${files[$i]}") == '{"ok":true,"data":{'* ]] ||
    { echo "dezuro_compare: ${paths[$i]} answers $(head -c 300 "$tmp/nginx/html/${files[$i]}")" >&2; exit 1; }
done
start_nginx '    default_type application/json;'
for i in 0 1 2 3; do
  echo "== ${paths[$i]}: $(stat -c %s "$tmp/nginx/html/${files[$i]}") bytes"
done
echo "== wrk -t$threads -c$conns -d${duration}s, $rounds rounds"

declare -A r=()
add() { r[$1]="${r[$1]:-} $2"; }
line() { printf '  %-30s %12s req/s  p99 %8s ms  CPU %9s us/req\n' "$@"; }
for ((round = 1; round <= rounds; round++)); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  for i in 0 1 2 3; do
    read -r a_rps a_p99 a_cpu < <(wrk_run "$api${paths[$i]}" "$api_pid" "$conns")
    read -r n_rps n_p99 n_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/${files[$i]}" "$nginx_pid" "$conns")
    line "api ${paths[$i]}" "$a_rps" "$a_p99" "$a_cpu"
    line "nginx ${files[$i]}" "$n_rps" "$n_p99" "$n_cpu"
    add "$i" "$(ratio "$a_rps" "$n_rps")"
    add "${i}_cpu" "$(ratio "$n_cpu" "$a_cpu")"
  done
done
for i in 0 1 2 3; do
  # shellcheck disable=SC2086
  printf '%-34s = %s  (rounds:%s; goal >= %s)  CPU ratio %s\n' "${paths[$i]} / nginx" \
    "$(printf '%s\n' ${r[$i]} | median)" "${r[$i]}" "${goals[$i]}" "$(printf '%s\n' ${r[${i}_cpu]} | median)"
done
