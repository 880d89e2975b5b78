#!/usr/bin/env bash
# Hand-run benchmark of the market views (not part of CI): one run on 127.0.0.1, the API
# with 4 connection loops over a ledger of POOLS exchange pools and a priced stablecoin
# (bench/assets/views_bench.cpp), wrk with 4 threads as the client; every pair takes turns
# for ROUNDS rounds.
#   1. GET /v1/pools against nginx (4 workers, sendfile) serving a static file of the same
#      bytes (goal >= 0.9);
#   2. GET /v1/usds/status against nginx serving the same bytes (the answer's time stamp
#      aside, the same length) (goal >= 0.9).
# Each line gives the rate, the p99 and the server's CPU time per request (user + system,
# all threads); each ratio is the median of its per-round ratios.
# Needs wrk and nginx (scripts/setup) and a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMEK_BUILD_BENCHES=ON
#   cmake --build build/rel --target ormek-api-views-bench
#   ormek/ormek-api/bench/assets/views_compare.sh build/rel
# Environment: DURATION (s per wrk run, 5), ROUNDS (3), CONNS (wrk connections, 64),
# POOLS (pools in the ledger, 16).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${1:-$root/build/rel}
bin=$build/ormek/ormek-api/ormek-api-views-bench
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
pools=${POOLS:-16}
threads=4

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "views_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "views_compare: $bin missing (build ormek-api-views-bench in Release)" >&2; exit 2; }

name=views_compare
source "$here/../compare_support.sh"

# ---- servers
api_port=$(free_port)
"$bin" api "$api_port" "$threads" "$pools" >"$tmp/api.out" 2>"$tmp/api.err" &
api_pid=$!
pids+=("$api_pid")
wait_port "$api_port"
api=http://127.0.0.1:$api_port

mkdir -p "$tmp/nginx/logs" "$tmp/nginx/html"
curl -s -o "$tmp/nginx/html/pools.json" "$api/v1/pools"
curl -s -o "$tmp/nginx/html/status.json" "$api/v1/usds/status"
pools_bytes=$(stat -c %s "$tmp/nginx/html/pools.json")
status_bytes=$(stat -c %s "$tmp/nginx/html/status.json")
[[ $(cat "$tmp/nginx/html/pools.json") == '{"ok":true,"pools":[{"fee_bps":30,'* ]] ||
  { echo "views_compare: no pools: $(head -c 200 "$tmp/nginx/html/pools.json")" >&2; exit 1; }
[[ $(cat "$tmp/nginx/html/status.json") == *'"collateral_bps":15000,"height":1000,'* ]] ||
  { echo "views_compare: unexpected status: $(cat "$tmp/nginx/html/status.json")" >&2; exit 1; }
cmp -s <(curl -s "$api/v1/pools") "$tmp/nginx/html/pools.json" ||
  { echo "views_compare: the pools answer changes between calls" >&2; exit 1; }
start_nginx '    location = /pools.json { default_type application/json; }
    location = /status.json { default_type application/json; }'
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/pools.json") "$tmp/nginx/html/pools.json" ||
  { echo "views_compare: nginx answers other bytes" >&2; exit 1; }
echo "== pools ${pools_bytes} bytes ($pools pools), status ${status_bytes} bytes; wrk -t$threads -c$conns -d${duration}s, $rounds rounds"

declare -A r=()
add() { r[$1]="${r[$1]:-} $2"; }
line() { printf '  %-30s %12s req/s  p99 %8s ms  CPU %9s us/req\n' "$@"; }
for ((round = 1; round <= rounds; round++)); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  read -r p_rps p_p99 p_cpu < <(wrk_run "$api/v1/pools" "$api_pid" "$conns")
  read -r np_rps np_p99 np_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/pools.json" "$nginx_pid" "$conns")
  read -r s_rps s_p99 s_cpu < <(wrk_run "$api/v1/usds/status" "$api_pid" "$conns")
  read -r ns_rps ns_p99 ns_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/status.json" "$nginx_pid" "$conns")
  line "api /v1/pools" "$p_rps" "$p_p99" "$p_cpu"
  line "nginx static pools file" "$np_rps" "$np_p99" "$np_cpu"
  line "api /v1/usds/status" "$s_rps" "$s_p99" "$s_cpu"
  line "nginx static status file" "$ns_rps" "$ns_p99" "$ns_cpu"
  add pools "$(ratio "$p_rps" "$np_rps")"
  add pools_cpu "$(ratio "$np_cpu" "$p_cpu")"
  add status "$(ratio "$s_rps" "$ns_rps")"
  add status_cpu "$(ratio "$ns_cpu" "$s_cpu")"
done
summary() {  # name goal label
  # shellcheck disable=SC2086
  printf '%-44s = %s  (rounds:%s; goal >= %s)  CPU ratio %s\n' "$3" "$(printf '%s\n' ${r[$1]} | median)" "${r[$1]}" "$2" \
    "$(printf '%s\n' ${r[${1}_cpu]} | median)"
}
summary pools 0.9 "pools / nginx static file"
summary status 0.9 "usds status / nginx static file"
