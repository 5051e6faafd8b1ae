#!/usr/bin/env bash
# Compares the engine with nginx on loopback: the same 32-byte reply, the
# same ECDSA P-256 certificate, TLS 1.3, the same number of server cores and
# the same load: h2load over HTTP/2, wrk over HTTP/1.1 (keep-alive), and wrk
# with "Connection: close" for new TLS handshakes per second. Each figure is
# the best of REPEAT runs (default 3), taken in turns with the other servers,
# so that load from elsewhere on a shared machine falls on all of them alike.
#
#   bench/http/run.sh [build dir] [server cores] [seconds]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/common.sh"
bench_args "$ROOT/build-http" 10 "$@"
REPEAT=${REPEAT:-3}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
OURS_PORT=18443
NGINX_PORT=18444
POOL_PORT=18445

need=()
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if (( ${#need[@]} )); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

ninja -C "$BUILD" -j4 http_bench_server >/dev/null
bench_work
bench_cert
printf '0123456789abcdef0123456789abcdef' > "$WORK/reply"

taskset -c "$SERVER_CPUS" "$BUILD/bench/http/http_bench_server" "127.0.0.1:$OURS_PORT" \
  "$WORK/cert.pem" "$WORK/key.pem" "$CORES" 2>"$WORK/ours.log" &
PIDS+=($!)
bench_nginx "$NGINX_PORT" text/plain
taskset -c "$SERVER_CPUS" "$BUILD/bench/http/http_bench_server" "127.0.0.1:$POOL_PORT" \
  "$WORK/cert.pem" "$WORK/key.pem" "$CORES" pool 2>"$WORK/pool.log" &
PIDS+=($!)
sleep 1

h2rate() {  # port -> requests per second
  taskset -c "$CLIENT_CPUS" h2load -D "$SECS" -c "$CONNS" -m "$STREAMS" -t "$CORES" \
    "https://127.0.0.1:$1/" 2>/dev/null | awk '/^finished in/ {gsub(",", ""); print $4}'
}
wrkrate() {  # port [extra wrk args] -> requests per second
  local port=$1; shift
  taskset -c "$CLIENT_CPUS" wrk -t "$CORES" -c "$CONNS" -d "${SECS}s" "$@" "https://127.0.0.1:$port/" 2>/dev/null |
    awk '/^Requests\/sec/ {print $2}'
}
check() {  # port -> the reply body, to be sure both serve the same bytes
  curl -sk --http2 "https://127.0.0.1:$1/"
}

[[ "$(check $OURS_PORT)" == "$(cat "$WORK/reply")" ]] || { echo "engine reply differs"; cat "$WORK/ours.log"; exit 1; }
[[ "$(check $NGINX_PORT)" == "$(cat "$WORK/reply")" ]] || { echo "nginx reply differs"; cat "$WORK/nginx.err"; exit 1; }

best() { tr ' ' '\n' | sort -g | tail -1; }
# workload-function args... -> "ours nginx [pool]" as the best of REPEAT turns
turns() {
  local fn=$1 with_pool=$2; shift 2
  local a="" b="" c=""
  for ((i = 0; i < REPEAT; i++)); do
    a+=" $($fn $OURS_PORT "$@")"
    b+=" $($fn $NGINX_PORT "$@")"
    if [[ $with_pool == 1 ]]; then c+=" $($fn $POOL_PORT "$@")"; fi
  done
  if [[ $with_pool == 1 ]]; then
    echo "$(echo $a | best) $(echo $b | best) $(echo $c | best)"
  else
    echo "$(echo $a | best) $(echo $b | best)"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
report() {  # name ours nginx [pool]
  if [[ $# -gt 3 ]]; then
    printf '%-34s %12.0f %12.0f %8s %12.0f %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" "$(ratio "$4" "$3")"
  else
    printf '%-34s %12.0f %12.0f %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
  fi
}

echo "server cores: $CORES ($SERVER_CPUS), load cores: $CLIENT_CPUS, connections: $CONNS, best of $REPEAT runs of ${SECS}s each"
echo "engine: handlers on the I/O thread, loop handed over when one blocks (the default); pool: every handler on the worker pool"
printf '%-34s %12s %12s %8s %12s %8s\n' "workload (req/s)" "engine" "nginx" "ratio" "pool" "ratio"
# shellcheck disable=SC2046
report "h2load TLS1.3 HTTP/2 (m=$STREAMS)" $(turns h2rate 1)
# shellcheck disable=SC2046
report "wrk TLS1.3 HTTP/1.1 keep-alive" $(turns wrkrate 1)
# shellcheck disable=SC2046
report "wrk new TLS handshake per request" $(turns wrkrate 0 -H 'Connection: close')
