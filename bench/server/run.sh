#!/usr/bin/env bash
# One quarn node on loopback against nginx serving 32 bytes, both with the
# same ECDSA P-256 certificate, TLS 1.3 and a requested client certificate,
# on the same server cores, driven by the same load generator of our own
# (many HTTP/2 connections with mutual TLS on the engine's client).
#
#   bench/server/run.sh [build dir] [server cores] [seconds] [benchmark flags]
#
# CONNS (16) connections with STREAMS (4) requests in flight each; each
# figure is the best of ROUNDS (3) turns of nginx and the node.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/common.sh"
bench_args "$ROOT/build-server" 5 "$@"
export SECS CONNS=${CONNS:-16} STREAMS=${STREAMS:-4} ROUNDS=${ROUNDS:-3}
NODE_PORT=18543
NGINX_PORT=18544

command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

ninja -C "$BUILD" -j4 server_bench_node server_bench >/dev/null
bench_work
bench_cert
# The client's certificate; its identity (the SHA-256 of its public key) is
# the node's administrator.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench \
  -keyout "$WORK/client-key.pem" -out "$WORK/client.pem" 2>/dev/null
ADMIN="h1:$(openssl pkey -in "$WORK/client-key.pem" -pubout -outform DER |
  openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')"

mkdir -p "$WORK/data"
taskset -c "$SERVER_CPUS" "$BUILD/bench/server/server_bench_node" "$WORK/data" "127.0.0.1:$NODE_PORT" \
  "$WORK/cert.pem" "$WORK/key.pem" "$ADMIN" 2>"$WORK/node.log" &
PIDS+=($!)
bench_nginx "$NGINX_PORT" application/octet-stream "http2_max_concurrent_streams 250;" "ssl_verify_client optional_no_ca;"
for _ in $(seq 100); do
  grep -q serving "$WORK/node.log" 2>/dev/null && break
  sleep 0.1
done
grep -q serving "$WORK/node.log" || { echo "node did not start"; cat "$WORK/node.log"; exit 1; }

echo "server cores: $CORES ($SERVER_CPUS), load cores: $CLIENT_CPUS, $CONNS connections x $STREAMS in flight, best of $ROUNDS turns of ${SECS}s"
taskset -c "$CLIENT_CPUS" "$BUILD/bench/server/server_bench" "https://127.0.0.1:$NODE_PORT" \
  "https://127.0.0.1:$NGINX_PORT" "$WORK/cert.pem" "$WORK/client.pem" "$WORK/client-key.pem" \
  --benchmark_counters_tabular=true "${FLAGS[@]}"
