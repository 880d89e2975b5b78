# Shared by the hand-run comparison scripts (sourced, never run): a scratch directory with
# the servers' pids killed on exit, free ports, waiting for a listener, a process's CPU
# ticks, one wrk run with its rate, p99 and CPU per request, and the ratio and median
# helpers, and nginx serving static copies of answers. The caller sets `name` (for
# messages), `threads` and `duration` first. SERVER_CPUS and CLIENT_CPUS (taskset core lists,
# optional) pin the servers measured side by side to the same cores (`server_pin`, for the
# caller's launches) and wrk to others, so a shared machine's load falls alike on both.

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
server_pin=() client_pin=()
if [[ -n ${SERVER_CPUS:-} ]]; then server_pin=(taskset -c "$SERVER_CPUS"); fi
if [[ -n ${CLIENT_CPUS:-} ]]; then client_pin=(taskset -c "$CLIENT_CPUS"); fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# wait_port PORT [TENTHS]: until something answers HTTP on PORT (default 30 s).
wait_port() {
  local i
  for i in $(seq 1 "${2:-300}"); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "$name: nothing listens on $1" >&2
  return 1
}
# CPU time (clock ticks, user + system) of a process, its threads and its children.
cpu_ticks() {
  local total=0 p t f
  for p in "$1" $(pgrep -P "$1" || true); do
    for t in /proc/"$p"/task/*/stat; do
      read -r -a f <"$t" 2>/dev/null || continue
      total=$((total + f[13] + f[14]))
    done
  done
  echo "$total"
}
# write_post_lua CONTENT-TYPE: a wrk script posting the frames of a file (u32 LE length,
# bytes) in turn, each thread starting elsewhere in the list.
write_post_lua() {
  sed "s|@TYPE@|$1|" >"$tmp/post.lua" <<'LUA'
local counter = 0
function setup(thread) thread:set("id", counter); counter = counter + 1 end
function init(args)
  local f = assert(io.open(args[1], "rb"))
  local all = f:read("*a")
  f:close()
  reqs = {}
  local at = 1
  while at + 3 <= #all do
    local a, b, c, d = all:byte(at, at + 3)
    local n = a + b * 256 + c * 65536 + d * 16777216
    reqs[#reqs + 1] = wrk.format("POST", args[2], {["Content-Type"] = "@TYPE@"}, all:sub(at + 4, at + 3 + n))
    at = at + 4 + n
  end
  i = (id or 0) * 61
end
function request()
  i = i + 1
  return reqs[(i % #reqs) + 1]
end
LUA
}
# wrk_run URL PID CONNS [FRAMES-FILE PATH]: requests per second, p99 (ms) and the server
# PID's CPU µs per request of one wrk run; with a frames file, its frames are posted.
wrk_run() {
  local url=$1 pid=$2 c=$3 out rps p99 n before after script=()
  shift 3
  if (($#)); then script=(-s "$tmp/post.lua" "$url" -- "$@"); else script=("$url"); fi
  before=$(cpu_ticks "$pid")
  out=$("${client_pin[@]}" wrk -t"$threads" -c"$c" -d"${duration}s" --latency "${script[@]}")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  awk -v r="$rps" -v p="${p99:-?}" -v t=$((after - before)) -v n="${n:-0}" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %s %.2f\n", r, p, (n > 0) ? t * 1e6 / hz / n : 0 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# spread: "min / median / max" of the numbers on stdin.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%s / %s / %s\n", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR]}'; }

# start_nginx SERVER-LINES: nginx with `threads` workers serving $tmp/nginx/html on a free port
# (`nginx_port`; `nginx_pid`, also in `pids`); SERVER-LINES go into its server block (locations,
# default_type).
start_nginx() {
  mkdir -p "$tmp/nginx/logs" "$tmp/nginx/html"
  nginx_port=$(free_port)
  local user_line=""
  if [[ $(id -u) -eq 0 ]]; then user_line="user root;"; fi
  cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=16384;
    root $tmp/nginx/html;
$1
  }
}
CONF
  "${server_pin[@]}" nginx -p "$tmp/nginx" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}
