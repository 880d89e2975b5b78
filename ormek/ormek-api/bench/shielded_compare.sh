#!/usr/bin/env bash
# Hand-run benchmark of the shielded routes (not part of CI): one run on 127.0.0.1, the API
# with 4 connection loops over a full v7 epoch of 32,768 notes (bench/http/shielded_bench.cpp),
# wrk with 4 threads as the client; every pair takes turns for ROUNDS rounds.
#   1. accepted private sends posted to /v1/shielded_send/bin (256 proofs, round robin; a
#      producer thread confirms the queue every 2 ms) against `verify_spend_wire_v7` on the
#      same proofs on as many threads as the API has loops (goal >= 0.9);
#   2. refusals before the proof (an anchor the pool never held; a first output envelope
#      that is no envelope), each with a 16-byte proof (the route's own work) and with the
#      real 90 KB one (the upload's cost shows), against GET /v1/health (goal >= 0.8);
#   3. GET /v1/shielded/tags and /v1/shielded/leaves of the full epoch against nginx (4
#      workers, sendfile) serving a static file of the same bytes (goal >= 0.5);
#   4. GET /v1/shielded/anchor against GET /v1/health (goal >= 0.9).
# Each line gives the rate, the p99 and the server's CPU time per request (user + system,
# all threads), a figure that depends little on the load of the rest of the machine; each
# ratio is the median of its per-round ratios, beside the ratio of CPU per request.
# Needs wrk and nginx (scripts/setup) and a Release build with benchmarks:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMEK_BUILD_BENCHES=ON
#   cmake --build build/rel --target ormek-api-shielded-bench
#   ormek/ormek-api/bench/shielded_compare.sh build/rel
# Environment: DURATION (s per wrk run, 5), ROUNDS (3), CONNS (wrk connections, 64),
# SPEND_CONNS (connections posting spends, 32), DATA (proofs kept between runs,
# /tmp/ormek-shielded-bench; the first run proves them, a minute or so).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/rel}
bin=$build/ormek/ormek-api/ormek-api-shielded-bench
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
spend_conns=${SPEND_CONNS:-32}
data=${DATA:-/tmp/ormek-shielded-bench}
threads=4

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "shielded_compare: $tool missing (run scripts/setup)" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "shielded_compare: $bin missing (build ormek-api-shielded-bench in Release)" >&2; exit 2; }

name=shielded_compare
source "$here/compare_support.sh"
write_post_lua application/octet-stream
accepted_so_far() { awk '$1 == "accepted" {n = $2} END {print n + 0}' "$tmp/api.out"; }

# ---- servers
api_port=$(free_port)
"$bin" api "$api_port" "$threads" "$data" >"$tmp/api.out" 2>"$tmp/api.err" &
api_pid=$!
pids+=("$api_pid")
wait_port "$api_port" 3000
api=http://127.0.0.1:$api_port

mkdir -p "$tmp/nginx/logs" "$tmp/nginx/html"
curl -s -o "$tmp/nginx/html/tags.bin" "$api/v1/shielded/tags?epoch=0"
curl -s -o "$tmp/nginx/html/leaves.json" "$api/v1/shielded/leaves?epoch=0"
tags_bytes=$(stat -c %s "$tmp/nginx/html/tags.bin")
leaves_bytes=$(stat -c %s "$tmp/nginx/html/leaves.json")
((tags_bytes == 28 + 34 * 32768)) || { echo "shielded_compare: tags reply is $tags_bytes bytes" >&2; exit 1; }
start_nginx '    location = /tags.bin { default_type application/octet-stream; }
    location = /leaves.json { default_type application/json; }'
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/tags.bin") "$tmp/nginx/html/tags.bin" ||
  { echo "shielded_compare: nginx answers other tag bytes" >&2; exit 1; }

# What each posted body is answered (checked once, before the runs).
first_frame() { python3 -c 'import sys,struct; d=open(sys.argv[1],"rb").read(); n=struct.unpack("<I",d[:4])[0]; sys.stdout.buffer.write(d[4:4+n])' "$1"; }
answer_of() { first_frame "$1" | curl -s --data-binary @- -H 'Content-Type: application/octet-stream' "$api$2"; }
spend_answer=$(answer_of "$data/spends.bin" /v1/shielded_send/bin)
unknown_answer=$(answer_of "$data/unknown_anchor.bin" /v1/shielded_send/bin)
bad_answer=$(answer_of "$data/bad_envelope.bin" /v1/shielded_send/bin)
[[ $(answer_of "$data/unknown_anchor_small.bin" /v1/shielded_send/bin) == "$unknown_answer" ]] ||
  { echo "shielded_compare: a short proof changes the unknown anchor's answer" >&2; exit 1; }
[[ $(answer_of "$data/bad_envelope_small.bin" /v1/shielded_send/bin) == "$bad_answer" ]] ||
  { echo "shielded_compare: a short proof changes the bad envelope's answer" >&2; exit 1; }
[[ $spend_answer == *'"ok":true'* ]] || { echo "shielded_compare: a spend is refused: $spend_answer" >&2; exit 1; }
echo "== spend answer: ${spend_answer:0:90}..."
echo "== unknown anchor: $unknown_answer"
echo "== bad envelope: $bad_answer"
echo "== tags ${tags_bytes} bytes, leaves ${leaves_bytes} bytes; wrk -t$threads -c$conns (spends -c$spend_conns) -d${duration}s, $rounds rounds"
sleep 0.1

declare -A r=()
add() { r[$1]="${r[$1]:-} $2"; }
line() { printf '  %-34s %12s req/s  p99 %8s ms  CPU %9s us/req\n' "$@"; }
for ((round = 1; round <= rounds; round++)); do
  echo "round $round ($(cut -d' ' -f1-3 /proc/loadavg) load)"
  a0=$(accepted_so_far)
  read -r s_rps s_p99 s_cpu < <(wrk_run "$api/v1/shielded_send/bin" "$api_pid" "$spend_conns" "$data/spends.bin" /v1/shielded_send/bin)
  sleep 0.2
  a1=$(accepted_so_far)
  s_acc=$(awk -v a="$((a1 - a0))" -v d="$duration" 'BEGIN { printf "%.1f", a / d }')
  s_cpu_acc=$(awk -v c="$s_cpu" -v r="$s_rps" -v a="$s_acc" 'BEGIN { printf "%.2f", (a > 0) ? c * r / a : 0 }')
  read -r v_rps v_cpu v_failed < <("$bin" verify "$data" "$threads" "$duration")
  read -r h_rps h_p99 h_cpu < <(wrk_run "$api/v1/health" "$api_pid" "$conns")
  read -r u_rps u_p99 u_cpu < <(wrk_run "$api/v1/shielded_send/bin" "$api_pid" "$conns" "$data/unknown_anchor_small.bin" /v1/shielded_send/bin)
  read -r b_rps b_p99 b_cpu < <(wrk_run "$api/v1/shielded_send/bin" "$api_pid" "$conns" "$data/bad_envelope_small.bin" /v1/shielded_send/bin)
  read -r uf_rps uf_p99 uf_cpu < <(wrk_run "$api/v1/shielded_send/bin" "$api_pid" "$conns" "$data/unknown_anchor.bin" /v1/shielded_send/bin)
  read -r bf_rps bf_p99 bf_cpu < <(wrk_run "$api/v1/shielded_send/bin" "$api_pid" "$conns" "$data/bad_envelope.bin" /v1/shielded_send/bin)
  read -r an_rps an_p99 an_cpu < <(wrk_run "$api/v1/shielded/anchor" "$api_pid" "$conns")
  read -r t_rps t_p99 t_cpu < <(wrk_run "$api/v1/shielded/tags?epoch=0" "$api_pid" "$conns")
  read -r nt_rps nt_p99 nt_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/tags.bin" "$nginx_pid" "$conns")
  read -r l_rps l_p99 l_cpu < <(wrk_run "$api/v1/shielded/leaves?epoch=0" "$api_pid" "$conns")
  read -r nl_rps nl_p99 nl_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/leaves.json" "$nginx_pid" "$conns")
  line "spends posted (all answers)" "$s_rps" "$s_p99" "$s_cpu"
  line "spends accepted" "$s_acc" "-" "$s_cpu_acc"
  line "verify_spend_wire_v7, $threads threads" "$v_rps" "-" "$v_cpu"
  line "api /v1/health" "$h_rps" "$h_p99" "$h_cpu"
  line "refusal: unknown anchor" "$u_rps" "$u_p99" "$u_cpu"
  line "refusal: bad envelope" "$b_rps" "$b_p99" "$b_cpu"
  line "refusal: unknown anchor, 90 KB proof" "$uf_rps" "$uf_p99" "$uf_cpu"
  line "refusal: bad envelope, 90 KB proof" "$bf_rps" "$bf_p99" "$bf_cpu"
  line "api /v1/shielded/anchor" "$an_rps" "$an_p99" "$an_cpu"
  line "api /v1/shielded/tags (epoch 0)" "$t_rps" "$t_p99" "$t_cpu"
  line "nginx static tags file" "$nt_rps" "$nt_p99" "$nt_cpu"
  line "api /v1/shielded/leaves (epoch 0)" "$l_rps" "$l_p99" "$l_cpu"
  line "nginx static leaves file" "$nl_rps" "$nl_p99" "$nl_cpu"
  add spend "$(ratio "$s_acc" "$v_rps")"; add spend_cpu "$(ratio "$v_cpu" "$s_cpu_acc")"
  add unknown "$(ratio "$u_rps" "$h_rps")"; add unknown_cpu "$(ratio "$h_cpu" "$u_cpu")"
  add bad "$(ratio "$b_rps" "$h_rps")"; add bad_cpu "$(ratio "$h_cpu" "$b_cpu")"
  add unknown_full "$(ratio "$uf_rps" "$h_rps")"; add unknown_full_cpu "$(ratio "$h_cpu" "$uf_cpu")"
  add bad_full "$(ratio "$bf_rps" "$h_rps")"; add bad_full_cpu "$(ratio "$h_cpu" "$bf_cpu")"
  add anchor "$(ratio "$an_rps" "$h_rps")"; add anchor_cpu "$(ratio "$h_cpu" "$an_cpu")"
  add tags "$(ratio "$t_rps" "$nt_rps")"; add tags_cpu "$(ratio "$nt_cpu" "$t_cpu")"
  add leaves "$(ratio "$l_rps" "$nl_rps")"; add leaves_cpu "$(ratio "$nl_cpu" "$l_cpu")"
done
report() {  # key label goal
  local m c
  m=$(printf '%s\n' ${r[$1]} | median)
  c=$(printf '%s\n' ${r[$1_cpu]} | median)
  printf '%-44s = %s  (rounds:%s; goal >= %s)  CPU per request, peer / ours = %s\n' "$2" "$m" "${r[$1]}" "$3" "$c"
}
report spend "accepted spends / verify_spend_wire_v7" 0.9
report unknown "refusal (unknown anchor) / health" 0.8
report bad "refusal (bad envelope) / health" 0.8
report unknown_full "refusal (unknown anchor, 90 KB proof) / health" "(0.8)"
report bad_full "refusal (bad envelope, 90 KB proof) / health" "(0.8)"
report tags "tags / nginx static file" 0.5
report leaves "leaves / nginx static file" 0.5
report anchor "anchor / health" 0.9
