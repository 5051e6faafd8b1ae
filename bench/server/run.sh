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
BUILD=${1:-$ROOT/build-server}
CORES=${2:-4}
export SECS=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
export CONNS=${CONNS:-16}
export STREAMS=${STREAMS:-4}
export ROUNDS=${ROUNDS:-3}
NPROC=$(nproc)
if (( NPROC < 2 * CORES )); then CORES=$(( NPROC / 2 )); fi
SERVER_CPUS="0-$((CORES - 1))"
CLIENT_CPUS="$CORES-$((2 * CORES - 1))"
NODE_PORT=18543
NGINX_PORT=18544

command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

ninja -C "$BUILD" -j4 server_bench_node server_bench >/dev/null
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
# The client's certificate; its identity (the SHA-256 of its public key) is
# the node's administrator.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench \
  -keyout "$WORK/client-key.pem" -out "$WORK/client.pem" 2>/dev/null
ADMIN="h1:$(openssl pkey -in "$WORK/client-key.pem" -pubout -outform DER |
  openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')"

mkdir -p "$WORK/nginx/logs" "$WORK/data"
cat > "$WORK/nginx.conf" <<CONF
worker_processes $CORES;
worker_cpu_affinity auto $(printf '1%.0s' $(seq 1 "$CORES"));
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log error;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 90s;
  http2_max_concurrent_streams 250;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2 reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.3;
    ssl_verify_client optional_no_ca;
    location / { default_type application/octet-stream; return 200 "0123456789abcdef0123456789abcdef"; }
  }
}
CONF

taskset -c "$SERVER_CPUS" "$BUILD/bench/server/server_bench_node" "$WORK/data" "127.0.0.1:$NODE_PORT" \
  "$WORK/cert.pem" "$WORK/key.pem" "$ADMIN" 2>"$WORK/node.log" &
PIDS+=($!)
taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx.err" &
PIDS+=($!)
for _ in $(seq 100); do
  grep -q serving "$WORK/node.log" 2>/dev/null && break
  sleep 0.1
done
grep -q serving "$WORK/node.log" || { echo "node did not start"; cat "$WORK/node.log"; exit 1; }

echo "server cores: $CORES ($SERVER_CPUS), load cores: $CLIENT_CPUS, $CONNS connections x $STREAMS in flight, best of $ROUNDS turns of ${SECS}s"
taskset -c "$CLIENT_CPUS" "$BUILD/bench/server/server_bench" "https://127.0.0.1:$NODE_PORT" \
  "https://127.0.0.1:$NGINX_PORT" "$WORK/cert.pem" "$WORK/client.pem" "$WORK/client-key.pem" \
  --benchmark_counters_tabular=true "$@"
