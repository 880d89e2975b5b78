#!/usr/bin/env bash
# Hand-run HTTP benchmark of the node API (not part of CI): one run on 127.0.0.1 with 4
# server threads against nginx with 4 workers, wrk with 4 threads as the client.
#   1. GET /v1/health of the API against nginx `return 200` with the same body bytes and
#      against a bare Beast loop answering the same bytes;
#   2. GET /v1/balance against /v1/health;
#   3. event streams to 1,000 and 10,000 clients against nchan: the highest publish rate
#      at which every stream gets every event with no lag notice, the p99 delay at that
#      rate and at the highest rate both pass, and the memory per idle stream.
# HTTP=0 skips part 1 and 2, SSE=0 part 3.
# Needs wrk, nginx and libnginx-mod-nchan (scripts/setup installs them) and a Release
# build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel --target ormek-api-http-bench
#   ormek/ormek-api/bench/http_compare.sh build/rel
# Each line also gives the server's CPU time per request (user + system, all threads
# and workers), a figure that depends little on the load of the rest of the machine.
# Environment: DURATION (s per wrk run, 5), ROUNDS (turns of the four HTTP runs, 3),
# CONNS (wrk connections, 100), SERVER_CPUS / CLIENT_CPUS (taskset lists: the servers on the
# same cores, wrk on others; compare_support.sh),
# STEP_SECONDS (s of events per rate step, 3), LAG_MS (the p99 delay above which a rate
# counts as lagging, 1000).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/rel}
bin=$build/ormek/ormek-api/ormek-api-http-bench
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-100}
step_seconds=${STEP_SECONDS:-3}
lag_ms=${LAG_MS:-1000}
threads=4
nchan_module=/usr/lib/nginx/modules/ngx_nchan_module.so

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -f $nchan_module ]] || { echo "http_compare: $nchan_module missing (run scripts/setup)" >&2; exit 2; }
[[ -x $bin ]] || { echo "http_compare: $bin missing (build ormek-api-http-bench in Release)" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 10100)); then
  echo "http_compare: open-file limit $(ulimit -n) is too low for 10,000 streams" >&2
fi

name=http_compare
source "$here/compare_support.sh"

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Resident memory in KiB of a process and its children.
rss_kib() {
  local total=0 p kb
  for p in "$1" $(pgrep -P "$1" || true); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# ---- servers
api_port=$(free_port)
"${server_pin[@]}" "$bin" api "$api_port" "$threads" >"$tmp/api.out" 2>&1 &
api_pid=$!
pids+=("$api_pid")
wait_port "$api_port"
health=$(curl -s "http://127.0.0.1:$api_port/v1/health")
wallet=$(printf '11%.0s' {1..32})

beast_port=$(free_port)
"${server_pin[@]}" "$bin" beast "$beast_port" "$threads" "$health" >"$tmp/beast.out" 2>&1 &
beast_pid=$!
pids+=("$beast_pid")
wait_port "$beast_port"

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
escaped=${health//\\/\\\\}
escaped=${escaped//\'/\\\'}
user_line=""
if [[ $(id -u) -eq 0 ]]; then user_line="user root;"; fi
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
load_module $nchan_module;
worker_processes $threads;
worker_rlimit_nofile 24000;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
daemon off;
events { worker_connections 22000; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=16384;
    location = /v1/health { default_type application/json; return 200 '$escaped'; }
    location = /pub { nchan_publisher; nchan_channel_id bench; nchan_message_buffer_length 4096; }
    location = /sub {
      nchan_subscriber eventsource; nchan_channel_id bench; nchan_message_buffer_length 4096;
      nchan_subscriber_first_message newest;
    }
  }
}
CONF
"${server_pin[@]}" nginx -p "$tmp/nginx" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"
nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/v1/health")
[[ $nginx_body == "$health" ]] || { echo "http_compare: nginx answers other bytes: $nginx_body" >&2; exit 1; }

# The four servers take turns for ROUNDS rounds, so a change in the machine's load
# falls on all of them; each ratio is the median of its per-round ratios.
if [[ ${HTTP:-1} != 0 ]]; then
echo "== HTTP: wrk -t$threads -c$conns -d${duration}s, $rounds rounds taking turns; health body ${#health} bytes"
r_nginx=() r_beast=() r_bal=() r_cpu=() r_api_cpu=()
for ((round = 1; round <= rounds; round++)); do
  read -r api_rps api_p99 api_cpu < <(wrk_run "http://127.0.0.1:$api_port/v1/health" "$api_pid" "$conns")
  read -r nginx_rps nginx_p99 nginx_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/v1/health" "$nginx_pid" "$conns")
  read -r beast_rps beast_p99 beast_cpu < <(wrk_run "http://127.0.0.1:$beast_port/v1/health" "$beast_pid" "$conns")
  read -r bal_rps bal_p99 bal_cpu < <(wrk_run "http://127.0.0.1:$api_port/v1/balance?wallet=$wallet" "$api_pid" "$conns")
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  printf '  %-26s %12s req/s  p99 %s ms  CPU %s us/req\n' "api /v1/health" "$api_rps" "$api_p99" "$api_cpu" \
    "nginx return 200" "$nginx_rps" "$nginx_p99" "$nginx_cpu" "bare Beast loop" "$beast_rps" "$beast_p99" "$beast_cpu" \
    "api /v1/balance" "$bal_rps" "$bal_p99" "$bal_cpu"
  r_cpu+=("$(ratio "$nginx_cpu" "$api_cpu")")
  r_api_cpu+=("$(ratio "$api_cpu" "$nginx_cpu")")
  r_nginx+=("$(ratio "$api_rps" "$nginx_rps")")
  r_beast+=("$(ratio "$api_rps" "$beast_rps")")
  r_bal+=("$(ratio "$bal_rps" "$api_rps")")
done
echo "health / nginx   = $(printf '%s\n' "${r_nginx[@]}" | median)  (rounds: ${r_nginx[*]}; goal >= 0.9)"
echo "health / Beast   = $(printf '%s\n' "${r_beast[@]}" | median)  (rounds: ${r_beast[*]}; goal >= 0.8)"
echo "balance / health = $(printf '%s\n' "${r_bal[@]}" | median)  (rounds: ${r_bal[*]}; goal >= 0.8)"
echo "nginx CPU / api CPU per request = $(printf '%s\n' "${r_cpu[@]}" | median)  (rounds: ${r_cpu[*]}; the rate the CPU time allows)"
echo "api CPU / nginx CPU per request, min / median / max = $(printf '%s\n' "${r_api_cpu[@]}" | spread)  (goal <= 1.0)"
fi
stop "$api_pid"
stop "$beast_pid"

# ---- event streams
sse_api() {  # streams count rate -> figures line
  local port pid line
  port=$(free_port)
  "$bin" api "$port" "$threads" "$3" "$2" "$1" >"$tmp/api-sse.out" 2>&1 &
  pid=$!
  wait_port "$port"
  line=$("$bin" sse "$port" "/v1/events?kinds=tip" "$1" "$2" "$3" || true)
  stop "$pid"
  echo "$line"
}
sse_nchan() {
  # A fresh channel each step: a new subscriber would otherwise start with the messages
  # the last step left in the channel's buffer.
  curl -s -o /dev/null -X DELETE "http://127.0.0.1:$nginx_port/pub"
  "$bin" sse "$nginx_port" /sub "$1" "$2" "$3" /pub || true
}
# A step passes with every event at every stream, no "lagged" notice, the publisher
# holding at least 90% of the asked rate and a p99 delay within LAG_MS.
passes() {
  [[ $1 == *PASS ]] || return 1
  awk -v p="$(field p99_ms "$1")" -v a="$(field achieved "$1")" -v r="$(field rate "$1")" -v lag="$lag_ms" \
    'BEGIN { exit !(p <= lag && a >= 0.9 * r) }'
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

idle_memory() {  # name streams pid port path -> KiB per stream
  local before after
  before=$(rss_kib "$3")
  "$bin" sse "$4" "$5" "$2" 0 1 - 6 >"$tmp/hold.out" &
  local client=$!
  for _ in $(seq 1 300); do grep -q connected "$tmp/hold.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  after=$(rss_kib "$3")
  wait "$client" || true
  awk -v a="$after" -v b="$before" -v n="$2" 'BEGIN { printf "%.1f", (a - b) / n }'
}

stream_counts=(1000 10000)
if [[ ${SSE:-1} == 0 ]]; then stream_counts=(); fi
for streams in "${stream_counts[@]}"; do
  if ((streams == 1000)); then rates=(10 20 50 100 200 500 1000); else rates=(2 5 10 20 50 100); fi
  echo "== SSE, $streams streams, ${step_seconds}s of events per step, lag bound p99 ${lag_ms} ms"
  best_api=0 best_nchan=0 api_fail=0 nchan_fail=0
  declare -A api_p99s=() nchan_p99s=()
  for rate in "${rates[@]}"; do
    count=$((rate * step_seconds))
    if ((!api_fail)); then
      line=$(sse_api "$streams" "$count" "$rate")
      echo "api   $line"
      if passes "$line"; then best_api=$rate; api_p99s[$rate]=$(field p99_ms "$line"); else api_fail=1; fi
    fi
    if ((!nchan_fail)); then
      line=$(sse_nchan "$streams" "$count" "$rate")
      echo "nchan $line"
      if passes "$line"; then best_nchan=$rate; nchan_p99s[$rate]=$(field p99_ms "$line"); else nchan_fail=1; fi
    fi
    ((api_fail && nchan_fail)) && break
  done
  common=$((best_api < best_nchan ? best_api : best_nchan))
  echo "highest rate without loss or lag: api $best_api/s, nchan $best_nchan/s, ratio $(ratio "$best_api" "$best_nchan") (goal >= 1.0)"
  if ((common > 0)); then
    echo "p99 at $common/s: api ${api_p99s[$common]} ms, nchan ${nchan_p99s[$common]} ms (goal: api <= nchan)"
  fi
  port=$(free_port)
  "$bin" api "$port" "$threads" >"$tmp/api-idle.out" 2>&1 &
  pid=$!
  wait_port "$port"
  api_kib=$(idle_memory api "$streams" "$pid" "$port" "/v1/events?kinds=tip")
  stop "$pid"
  nchan_kib=$(idle_memory nchan "$streams" "$nginx_pid" "$nginx_port" /sub)
  echo "memory per idle stream: api $api_kib KiB, nchan $nchan_kib KiB (goal: api <= 16 KiB)"
  unset api_p99s nchan_p99s
done
