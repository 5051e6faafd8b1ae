# shellcheck shell=bash disable=SC2034  # the variables are for the script that sources this
# Sourced by the load scripts under bench/ (http/run.sh, server/run.sh,
# server/cluster.sh): their arguments, the cores the servers and the load
# run on, a scratch directory that goes with the processes the script
# started, the servers' certificate, and nginx as the yardstick.

# bench_args <default build dir> <default seconds> "$@": BUILD, CORES (4)
# and SECS from the script's first three arguments, FLAGS the rest; then
# the cores (bench_cpus).
bench_args() {
  local build=$1 secs=$2
  shift 2
  BUILD=${1:-$build}
  CORES=${2:-4}
  SECS=${3:-$secs}
  FLAGS=("${@:4}")
  bench_cpus
}

# The servers on the first CORES cores (SERVER_CPUS), the load on the next
# CORES (CLIENT_CPUS); on a smaller machine half of it each.
bench_cpus() {
  NPROC=$(nproc)
  if (( NPROC < 2 * CORES )); then CORES=$(( NPROC / 2 )); fi
  SERVER_CPUS="0-$((CORES - 1))"
  CLIENT_CPUS="$CORES-$((2 * CORES - 1))"
}

# WORK, a scratch directory removed at exit, when every process whose id
# the script adds to PIDS is killed.
bench_work() {
  WORK=$(mktemp -d)
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# The servers' ECDSA P-256 certificate for localhost and 127.0.0.1:
# $WORK/cert.pem and $WORK/key.pem.
bench_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
}

# bench_nginx <port> <content type> [http directive] [server directive]:
# nginx on the server cores with CORES workers, serving the 32 bytes the
# engine serves over TLS 1.3 with the certificate of bench_cert, its
# errors in $WORK/nginx.err. NGINX is the binary.
bench_nginx() {
  local port=$1 type=$2 http_extra=${3:-} server_extra=${4:-}
  mkdir -p "$WORK/nginx/logs"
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
  $http_extra
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$port ssl http2 reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.3;
    $server_extra
    location / { default_type $type; return 200 "0123456789abcdef0123456789abcdef"; }
  }
}
CONF
  taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx.err" &
  PIDS+=($!)
}
