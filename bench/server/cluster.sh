#!/usr/bin/env bash
# The whole system on loopback: real `quarn server` processes, one alone and
# three joined into a cluster, in the same run and on the same server cores,
# driven by the load generator of run.sh with the administrator's API key.
# Reads (KEY:GENERATE, KEY:DECRYPT, KEY:MAC of 1 and of 100 commands) are
# spread over every node of the cluster, each node's share reported too;
# writes (KEY:CREATE of a fresh name per request) go to the two followers,
# which forward them to the leader.
#
#   bench/server/cluster.sh [build dir] [server cores] [seconds] [benchmark flags]
#
# CONNS (15, a multiple of 3 keeps the nodes' shares even), STREAMS (4) and
# ROUNDS (1) as in run.sh; nginx is left out (run.sh compares against it).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/common.sh"
bench_args "$ROOT/build-server" 5 "$@"
export SECS CONNS=${CONNS:-15} STREAMS=${STREAMS:-4} ROUNDS=${ROUNDS:-1}
BASE_PORT=${BASE_PORT:-18553}

ninja -C "$BUILD" -j4 quarn server_bench >/dev/null
QUARN="$BUILD/cmd/quarn/quarn"
bench_work

# One HOME and one software HSM key for every node: the same certificate
# (made by the first start) and the same sealing key, so nodes can join.
export HOME="$WORK/home"
mkdir -p "$HOME/.quarn" && chmod 700 "$HOME" "$HOME/.quarn"
HSM_KEY=$(env -u ZORVA_KMS_HSM_KEY "$QUARN" --soft-hsm)
export ZORVA_KMS_HSM_KEY="$HSM_KEY"
"$QUARN" identity --json "$HSM_KEY" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])' > "$WORK/api-key"
chmod 600 "$WORK/api-key"

# Node 0 stands alone; nodes 1-3 form the cluster.
host() { echo "127.0.0.1:$((BASE_PORT + $1))"; }
start() {
  taskset -c "$SERVER_CPUS" "$QUARN" server --address "$(host "$1")" --host "$(host "$1")" \
    "$WORK/node$1" >"$WORK/node$1.log" 2>&1 &
  PIDS+=($!)
}
# The node's certificate is ML-DSA, beyond curl's OpenSSL: the CLI probes.
cli() {  # cli <node> <args...>
  local n=$1; shift
  ZORVA_KMS_SERVER="$(host "$n")" ZORVA_KMS_API_KEY="$(cat "$WORK/api-key")" "$QUARN" "$@"
}
ready() {  # ready <node> [members]: up, and with that many members UP under a leader
  for _ in $(seq 300); do
    if out=$(cli "$1" ls -k 2>/dev/null) && (( $(grep -c ' UP ' <<<"$out") >= ${2:-1} )) &&
       grep -q ' Leader ' <<<"$out"; then
      return 0
    fi
    sleep 0.1
  done
  echo "node $1 is not ready"; cat "$WORK/node$1.log"; exit 1
}
start 0
ready 0  # made the shared certificate
for i in 1 2 3; do start "$i"; done
for i in 1 2 3; do ready "$i"; done
for i in 2 3; do cli 1 add -k "$(host "$i")" >/dev/null; done
for i in 1 2 3; do ready "$i" 3; done
LEADER=$(cli 1 ls -k | awk '$3 == "Leader" { print $NF }')
FOLLOWERS=()
for i in 1 2 3; do [[ $(host "$i") == "$LEADER" ]] || FOLLOWERS+=("https://$(host "$i")"); done

CA="$HOME/.quarn/public.crt"
LOAD=(taskset -c "$CLIENT_CPUS" "$BUILD/bench/server/server_bench")
echo "server cores: $CORES ($SERVER_CPUS), load cores: $CLIENT_CPUS, $CONNS connections x $STREAMS in flight, best of $ROUNDS turns of ${SECS}s"
echo "== one node: $(host 0)"
WRITE_NODES="https://$(host 0)" "${LOAD[@]}" "https://$(host 0)" - "$CA" - "$WORK/api-key" \
  --benchmark_counters_tabular=true "${FLAGS[@]}"
echo "== cluster: n0=$(host 1) n1=$(host 2) n2=$(host 3); leader $LEADER; writes to ${FOLLOWERS[*]}"
WRITE_NODES=$(IFS=,; echo "${FOLLOWERS[*]}") "${LOAD[@]}" \
  "https://$(host 1),https://$(host 2),https://$(host 3)" - "$CA" - "$WORK/api-key" \
  --benchmark_counters_tabular=true "${FLAGS[@]}"
