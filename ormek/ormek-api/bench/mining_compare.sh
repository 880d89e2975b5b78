#!/usr/bin/env bash
# Hand-run benchmark of the mining routes (not part of CI): one run on 127.0.0.1, the API
# with 4 connection loops and a published mining tip (bench/http/mining_bench.cpp), wrk
# with 4 threads as the client; every pair takes turns for ROUNDS rounds.
#   1. dishonest-word refusals posted to /v1/mining/submit (256 bodies of a real size,
#      round robin; each refused before any delay check) against GET /v1/health
#      (goal >= 0.9);
#   2. GET /v1/mining/challenge as a miner asks it (wallet, rate, rig, kind, version)
#      against nginx (4 workers) serving a static file of the same bytes (goal >= 0.9).
# Each line gives the rate, the p99 and the server's CPU time per request (user + system,
# all threads); each ratio is the median of its per-round ratios.
# Needs wrk and nginx (scripts/setup) and a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMEK_BUILD_BENCHES=ON
#   cmake --build build/rel --target ormek-api-mining-http-bench
#   ormek/ormek-api/bench/mining_compare.sh build/rel
# Environment: DURATION (s per wrk run, 5), ROUNDS (3), CONNS (wrk connections, 64).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/rel}
bin=$build/ormek/ormek-api/ormek-api-mining-http-bench
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
threads=4

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "mining_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "mining_compare: $bin missing (build ormek-api-mining-http-bench in Release)" >&2; exit 2; }

name=mining_compare
source "$here/compare_support.sh"
write_post_lua application/json

# ---- servers
api_port=$(free_port)
"$bin" api "$api_port" "$threads" "$tmp/refusals.bin" >"$tmp/api.out" 2>"$tmp/api.err" &
api_pid=$!
pids+=("$api_pid")
wait_port "$api_port"
api=http://127.0.0.1:$api_port
wallet=$(printf '11%.0s' {1..32})
challenge_path="/api/v1/mining/challenge?wallet=$wallet&hps=1000000&rig=bench-rig&kind=cpu&v=0.3.1"

mkdir -p "$tmp/nginx/logs" "$tmp/nginx/html"
curl -s -o "$tmp/nginx/html/challenge.json" "$api$challenge_path"
challenge_bytes=$(stat -c %s "$tmp/nginx/html/challenge.json")
[[ $(cat "$tmp/nginx/html/challenge.json") == '{"height":1000,'* ]] ||
  { echo "mining_compare: no challenge: $(cat "$tmp/nginx/html/challenge.json")" >&2; exit 1; }
cmp -s <(curl -s "$api$challenge_path") "$tmp/nginx/html/challenge.json" ||
  { echo "mining_compare: the challenge answer changes between calls" >&2; exit 1; }
start_nginx '    location = /challenge.json { default_type application/json; }'
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/challenge.json") "$tmp/nginx/html/challenge.json" ||
  { echo "mining_compare: nginx answers other bytes" >&2; exit 1; }

first_frame() { python3 -c 'import sys,struct; d=open(sys.argv[1],"rb").read(); n=struct.unpack("<I",d[:4])[0]; sys.stdout.buffer.write(d[4:4+n])' "$1"; }
refusal=$(first_frame "$tmp/refusals.bin" | curl -s --data-binary @- -H 'Content-Type: application/json' "$api/v1/mining/submit")
[[ $refusal == '{"accepted":false,"reason":"verify_mismatch: '* ]] ||
  { echo "mining_compare: a dishonest word is answered $refusal" >&2; exit 1; }
body_bytes=$(python3 -c 'import sys,struct; d=open(sys.argv[1],"rb").read(); print(struct.unpack("<I",d[:4])[0])' "$tmp/refusals.bin")
echo "== refusal: $refusal"
echo "== challenge ${challenge_bytes} bytes, submission bodies ${body_bytes} bytes; wrk -t$threads -c$conns -d${duration}s, $rounds rounds"

declare -A r=()
add() { r[$1]="${r[$1]:-} $2"; }
line() { printf '  %-30s %12s req/s  p99 %8s ms  CPU %9s us/req\n' "$@"; }
for ((round = 1; round <= rounds; round++)); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  read -r s_rps s_p99 s_cpu < <(wrk_run "$api/v1/mining/submit" "$api_pid" "$conns" "$tmp/refusals.bin" /v1/mining/submit)
  read -r h_rps h_p99 h_cpu < <(wrk_run "$api/v1/health" "$api_pid" "$conns")
  read -r c_rps c_p99 c_cpu < <(wrk_run "$api$challenge_path" "$api_pid" "$conns")
  read -r n_rps n_p99 n_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/challenge.json" "$nginx_pid" "$conns")
  line "submit, dishonest word" "$s_rps" "$s_p99" "$s_cpu"
  line "api /v1/health" "$h_rps" "$h_p99" "$h_cpu"
  line "api /v1/mining/challenge" "$c_rps" "$c_p99" "$c_cpu"
  line "nginx static file" "$n_rps" "$n_p99" "$n_cpu"
  add refusal "$(ratio "$s_rps" "$h_rps")"
  add refusal_cpu "$(ratio "$h_cpu" "$s_cpu")"
  add challenge "$(ratio "$c_rps" "$n_rps")"
  add challenge_cpu "$(ratio "$n_cpu" "$c_cpu")"
done
summary() {  # name goal label
  # shellcheck disable=SC2086
  printf '%-44s = %s  (rounds:%s; goal >= %s)  CPU ratio %s\n' "$3" "$(printf '%s\n' ${r[$1]} | median)" "${r[$1]}" "$2" \
    "$(printf '%s\n' ${r[${1}_cpu]} | median)"
}
summary refusal 0.9 "dishonest-word refusals / health"
summary challenge 0.9 "challenge / nginx static file"
