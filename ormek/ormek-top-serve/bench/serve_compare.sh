#!/usr/bin/env bash
# Hand-run benchmark of the loopback web surface (ctest label manual, not CI): the real
# server (thread per connection) against nginx serving the same bytes, wrk with
# "Connection: close" on every request (the surface closes every connection), both
# servers pinned to the same cores and wrk to others.
#   1. a local-API answer (fixed JSON bytes) against nginx `return 200` with those bytes;
#   2. a static asset read from the UI directory against nginx serving the same file.
# Needs wrk and nginx (scripts/setup) and a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMEK_BUILD_BENCHES=ON
#   cmake --build build/rel --target ormek-top-serve-bench
#   ormek/ormek-top-serve/bench/serve_compare.sh build/rel/ormek/ormek-top-serve/ormek-top-serve-bench
# Environment: DURATION (s per wrk run, 5), ROUNDS (3), CONNS (wrk connections, 64),
# SERVER_CPUS (taskset list for both servers, 0-3), CLIENT_CPUS (for wrk, 4-7),
# ASSET_BYTES (size of the static asset, 32768).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${1:-$root/build/rel/ormek/ormek-top-serve/ormek-top-serve-bench}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
asset_bytes=${ASSET_BYTES:-32768}
threads=4

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "serve_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "serve_compare: $bin missing (build ormek-top-serve-bench)" >&2; exit 2; }

name=serve_compare
source "$root/ormek/ormek-api/bench/compare_support.sh"

# The same bytes on both sides: a JSON answer and a script file.
api_body='{"height":123456,"network":"ormek-g3","peers":8,"synced":true,"tip":"9f2c4e1a7b3d5f6091a8c7e2d4b6f8a0c1e3d5f7092b4c6e8a0d2f4b6c8e0a2d4","verified":123450}'
printf '%s' "$api_body" >"$tmp/api.json"
mkdir -p "$tmp/ui" "$tmp/nginx/html"
head -c "$asset_bytes" /dev/urandom | base64 -w 100 | head -c "$asset_bytes" >"$tmp/ui/app.js"
cp "$tmp/ui/app.js" "$tmp/nginx/html/app.js"

serve_port=$(free_port)
HOME="$tmp" taskset -c "$server_cpus" "$bin" "$serve_port" "$tmp/ui" "$tmp/api.json" >"$tmp/serve.out" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
wait_port "$serve_port"

escaped=${api_body//\\/\\\\}
escaped=${escaped//\'/\\\'}
start_nginx "    location = /api/v1/bench { default_type application/json; return 200 '$escaped'; }
    location / { types { application/javascript js; } }"
taskset -acp "$server_cpus" "$nginx_pid" >/dev/null
for p in $(pgrep -P "$nginx_pid"); do taskset -acp "$server_cpus" "$p" >/dev/null; done

for path in /api/v1/bench /app.js; do
  a=$(curl -s "http://127.0.0.1:$serve_port$path" | sha256sum)
  b=$(curl -s "http://127.0.0.1:$nginx_port$path" | sha256sum)
  [[ $a == "$b" ]] || { echo "serve_compare: $path differs between the servers" >&2; exit 1; }
done

# wrk_close URL PID: requests per second, p99 (ms), server CPU us per request, errors.
wrk_close() {
  local before after out rps p99 n errs
  before=$(cpu_ticks "$2")
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -H "Connection: close" "$1")
  after=$(cpu_ticks "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  errs=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  awk -v r="$rps" -v p="${p99:-?}" -v t=$((after - before)) -v n="${n:-0}" -v hz="$(getconf CLK_TCK)" -v e="${errs:-none}" \
    'BEGIN { printf "%s %s %.2f %s\n", r, p, (n > 0) ? t * 1e6 / hz / n : 0, e }'
}

echo "== wrk -t$threads -c$conns -d${duration}s, Connection: close, $rounds rounds taking turns;" \
  "servers on CPUs $server_cpus, wrk on $client_cpus; API body ${#api_body} bytes, asset $asset_bytes bytes"
r_api=() r_asset=()
for ((round = 1; round <= rounds; round++)); do
  read -r s_api s_api_p99 s_api_cpu s_api_err < <(wrk_close "http://127.0.0.1:$serve_port/api/v1/bench" "$serve_pid")
  read -r n_api n_api_p99 n_api_cpu n_api_err < <(wrk_close "http://127.0.0.1:$nginx_port/api/v1/bench" "$nginx_pid")
  read -r s_js s_js_p99 s_js_cpu s_js_err < <(wrk_close "http://127.0.0.1:$serve_port/app.js" "$serve_pid")
  read -r n_js n_js_p99 n_js_cpu n_js_err < <(wrk_close "http://127.0.0.1:$nginx_port/app.js" "$nginx_pid")
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  printf '  %-22s %10s req/s  p99 %s ms  CPU %s us/req  errors: %s\n' \
    "serve local API" "$s_api" "$s_api_p99" "$s_api_cpu" "$s_api_err" \
    "nginx return 200" "$n_api" "$n_api_p99" "$n_api_cpu" "$n_api_err" \
    "serve static asset" "$s_js" "$s_js_p99" "$s_js_cpu" "$s_js_err" \
    "nginx static file" "$n_js" "$n_js_p99" "$n_js_cpu" "$n_js_err"
  r_api+=("$(ratio "$s_api" "$n_api")")
  r_asset+=("$(ratio "$s_js" "$n_js")")
done
echo "local API / nginx    = $(printf '%s\n' "${r_api[@]}" | median)  (rounds: ${r_api[*]}; goal >= 0.9)"
echo "static asset / nginx = $(printf '%s\n' "${r_asset[@]}" | median)  (rounds: ${r_asset[*]}; goal >= 0.9)"
