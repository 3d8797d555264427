#!/usr/bin/env bash
# burrowd against stunnel: the same traffic to one local nginx, relayed
#   through the tunnel: curl/wrk -> stand-in tunnel server's public port
#                       -> TLS stream -> burrowd -> nginx
#   through stunnel:    curl/wrk -> stunnel (client) -> TLS -> stunnel (server) -> nginx
# and straight to nginx as the baseline, all in one run.
# Usage: bench/tunnel/run.sh [build-dir]   (default: build/default)
# Settings: BIG_SIZE (1G), ROUNDS (3), DURATION (5s), CONNECTIONS (4), THREADS (2).
set -euo pipefail

# The stand-in tunnel server and its flags (program path relative to the build dir).
TUNNEL_PROG=devcloud/tessora-devcloud
TUNNEL_FLAG_HOST=-addr
TUNNEL_FLAG_DISCOVERY_PORT=-discovery-port
TUNNEL_FLAG_TUNNEL_PORT=-tunnel-port
TUNNEL_FLAG_PUBLIC_PORT=-public-port
TUNNEL_FLAG_CERT=-cert
TUNNEL_FLAG_KEY=-key
TUNNEL_EXTRA_FLAGS=(-port 0 -ui-port 0)
BURROWD_PROG=burrowd/burrowd

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
BIG_SIZE=${BIG_SIZE:-1G}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}

source "$ROOT/bench/common.sh"
need_apt wrk wrk
need_apt curl curl
need_apt stunnel4 stunnel4
STUNNEL=$(command -v stunnel4 || command -v stunnel)
for prog in "$TUNNEL_PROG" "$BURROWD_PROG"; do
  [ -x "$BUILD_DIR/$prog" ] || { echo "missing $BUILD_DIR/$prog: build first (./dev build)" >&2; exit 1; }
done


fail() { echo "$1" >&2; shift; for f in "$@"; do echo "--- $f" >&2; tail -20 "$f" >&2 || true; done; exit 1; }

# --- local server: nginx with a big and a small file --------------------------
mkdir -p "$WORK/www"
truncate -s "$BIG_SIZE" "$WORK/www/big"  # sparse: reads cost no disk I/O
head -c 1024 /dev/urandom > "$WORK/www/small"
chmod 644 "$WORK/www/big" "$WORK/www/small"
BIG_BYTES=$(stat -c %s "$WORK/www/big")
start_nginx 1 "sendfile on; keepalive_requests 1000000;" "root $WORK/www; default_type application/octet-stream;"

# --- the tunnel: stand-in tunnel server and discovery API, then burrowd --------
"$ROOT/devcloud/tunnel/gen-dev-ca.sh" "$WORK/ca"
DISCOVERY_PORT=$(free_port)
TUNNEL_PORT=$(free_port)
PUBLIC_PORT=$(free_port)
"$BUILD_DIR/$TUNNEL_PROG" "$TUNNEL_FLAG_HOST" 127.0.0.1 "$TUNNEL_FLAG_DISCOVERY_PORT" "$DISCOVERY_PORT" \
  "$TUNNEL_FLAG_TUNNEL_PORT" "$TUNNEL_PORT" "$TUNNEL_FLAG_PUBLIC_PORT" "$PUBLIC_PORT" \
  "$TUNNEL_FLAG_CERT" "$WORK/ca/server.pem" "$TUNNEL_FLAG_KEY" "$WORK/ca/server.key" \
  ${TUNNEL_EXTRA_FLAGS[@]+"${TUNNEL_EXTRA_FLAGS[@]}"} > "$WORK/tunnel.log" 2>&1 &
pids+=($!)
TUNNEL_PID=$!
wait_port "$PUBLIC_PORT" || fail "$TUNNEL_PROG did not start" "$WORK/tunnel.log"
wait_port "$DISCOVERY_PORT" || fail "$TUNNEL_PROG did not start" "$WORK/tunnel.log"

BOX_ID=$(cat /proc/sys/kernel/random/uuid)
# Long inactivity periods keep the connection up between the measurements.
SSL_CERT_FILE="$WORK/ca/ca.pem" "$BUILD_DIR/$BURROWD_PROG" -client-id "$BOX_ID" \
  -tunnel-discovery-addr "http://127.0.0.1:$DISCOVERY_PORT" -local "http://127.0.0.1:$NGINX_PORT" \
  -healthcheck-port "$(free_port)" -log-level warn \
  -burrowd-inactivity-timeout 1h -burrowd-connection-close-timeout 1h > "$WORK/burrowd.log" 2>&1 &
pids+=($!)
BURROWD_PID=$!
TUNNEL_URL="http://127.0.0.1:$PUBLIC_PORT/box/$BOX_ID"
for _ in $(seq 200); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$TUNNEL_URL/small")" = 200 ] && break
  sleep 0.1
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$TUNNEL_URL/small")" = 200 ] ||
  fail "the box is not reachable through the tunnel" "$WORK/tunnel.log" "$WORK/burrowd.log"

# --- stunnel: one TLS hop on loopback, the client verifying like burrowd --------
STUNNEL_TLS_PORT=$(free_port)
STUNNEL_PORT=$(free_port)
cat > "$WORK/stunnel-server.conf" <<CONF
foreground = yes
pid =
[tls-in]
accept = 127.0.0.1:$STUNNEL_TLS_PORT
connect = 127.0.0.1:$NGINX_PORT
cert = $WORK/ca/server.pem
key = $WORK/ca/server.key
CONF
cat > "$WORK/stunnel-client.conf" <<CONF
foreground = yes
pid =
[tls-out]
client = yes
accept = 127.0.0.1:$STUNNEL_PORT
connect = 127.0.0.1:$STUNNEL_TLS_PORT
sni = localhost
checkHost = localhost
verifyChain = yes
CAfile = $WORK/ca/ca.pem
CONF
"$STUNNEL" "$WORK/stunnel-server.conf" > "$WORK/stunnel-server.log" 2>&1 &
pids+=($!)
STUNNEL_SERVER_PID=$!
"$STUNNEL" "$WORK/stunnel-client.conf" > "$WORK/stunnel-client.log" 2>&1 &
pids+=($!)
STUNNEL_CLIENT_PID=$!
wait_port "$STUNNEL_TLS_PORT" || fail "stunnel did not start" "$WORK/stunnel-server.log"
wait_port "$STUNNEL_PORT" || fail "stunnel did not start" "$WORK/stunnel-client.log"
STUNNEL_URL="http://127.0.0.1:$STUNNEL_PORT"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$STUNNEL_URL/small")" = 200 ] ||
  fail "nginx is not reachable through stunnel" "$WORK/stunnel-client.log" "$WORK/stunnel-server.log"
DIRECT_URL="http://127.0.0.1:$NGINX_PORT"

names=(direct burrowd stunnel)
declare -A url=([direct]=$DIRECT_URL [burrowd]=$TUNNEL_URL [stunnel]=$STUNNEL_URL)
# The relay's two ends: the processes between the client and nginx.
declare -A relay=([direct]="" [burrowd]="$TUNNEL_PID $BURROWD_PID" [stunnel]="$STUNNEL_CLIENT_PID $STUNNEL_SERVER_PID")
# CPU time in clock ticks (user + system) of the given processes.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }

# --- 1. the big download: bytes per second, best of ROUNDS ---------------------
# Rounds alternate between the paths, so a busy moment of the machine does not
# fall on one path only.
declare -A best=([direct]=0 [burrowd]=0 [stunnel]=0)
for round in $(seq "$ROUNDS"); do
  for n in "${names[@]}"; do
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "${url[$n]}/big")
    read -r code size speed <<< "$out"
    [ "$code" = 200 ] && [ "$size" = "$BIG_BYTES" ] ||
      fail "$n: download ended with status $code after $size of $BIG_BYTES bytes" "$WORK/burrowd.log"
    echo "download $n round $round: $(awk -v s="$speed" 'BEGIN { printf "%.1f MiB/s", s / 1048576 }')"
    best[$n]=$(awk -v a="${best[$n]}" -v b="$speed" 'BEGIN { print (b > a ? b : a) }')
  done
done

# --- 2. small requests: throughput with a few connections, latency with one --------
# Like the downloads, the paths take turns, ROUNDS times; the rates are averaged.
wrk_rps() { wrk "$@" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }
declare -A rps lat cpu ticks reqs
TICK=$(getconf CLK_TCK)
for n in "${names[@]}"; do rps[$n]=0; lat[$n]=0; ticks[$n]=0; reqs[$n]=0; done
for round in $(seq "$ROUNDS"); do
  for n in "${names[@]}"; do
    before=$(cpu_ticks ${relay[$n]})
    r=$(wrk_rps -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${url[$n]}/small")
    after=$(cpu_ticks ${relay[$n]})
    echo "small $n round $round: $r req/s"
    rps[$n]=$(awk -v a="${rps[$n]}" -v r="$r" -v k="$ROUNDS" 'BEGIN { print a + r / k }')
    ticks[$n]=$((ticks[$n] + after - before))
    reqs[$n]=$((reqs[$n] + $(awk '/requests in/ { n = $1 } END { print n }' "$WORK/wrk.txt")))
  done
  # With one connection the requests go one after another, so the mean
  # latency is the inverse of the rate.
  for n in "${names[@]}"; do
    r=$(wrk_rps -t1 -c1 -d"$DURATION" "${url[$n]}/small")
    lat[$n]=$(awk -v a="${lat[$n]}" -v r="$r" -v k="$ROUNDS" 'BEGIN { print a + 1e6 / r / k }')
  done
done
for n in "${names[@]}"; do
  # Relay CPU per request, both ends together, over all the rate runs.
  cpu[$n]=$(awk -v t="${ticks[$n]}" -v hz="$TICK" -v r="${reqs[$n]}" 'BEGIN { printf "%.1f", t / hz * 1e6 / r }')
done
if grep -q "Non-2xx\|Socket errors" "$WORK/wrk.txt"; then
  grep -B8 "Non-2xx\|Socket errors" "$WORK/wrk.txt" >&2
  fail "some small requests failed" "$WORK/burrowd.log" "$WORK/tunnel.log"
fi

# --- table and ratios -------------------------------------------------------------
echo
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); download $BIG_BYTES bytes, best of $ROUNDS;"
echo "small: 1 KiB file, wrk -t$THREADS -c$CONNECTIONS -d$DURATION (rate) and wrk -t1 -c1 -d$DURATION (latency), average of $ROUNDS rounds"
printf '%-9s %14s %12s %11s %14s %14s\n' path "download MiB/s" "small req/s" "latency us" "added latency" "relay CPU/req"
for n in "${names[@]}"; do
  awk -v n="$n" -v b="${best[$n]}" -v r="${rps[$n]}" -v l="${lat[$n]}" -v d="${lat[direct]}" -v c="${cpu[$n]}" \
    'BEGIN { printf "%-9s %14.1f %12.0f %11.1f %14s %14s\n", n, b / 1048576, r, l,
             n == "direct" ? "-" : sprintf("%.1f us", l - d), n == "direct" ? "-" : c " us" }'
done
echo
awk -v bb="${best[burrowd]}" -v bs="${best[stunnel]}" -v rb="${rps[burrowd]}" -v rs="${rps[stunnel]}" \
  -v lb="${lat[burrowd]}" -v ls="${lat[stunnel]}" -v ld="${lat[direct]}" 'BEGIN {
  printf "download ratio burrowd/stunnel:       %.2f (goal: at least 1.00)\n", bb / bs
  printf "small-request ratio burrowd/stunnel:  %.2f (goal: at least 1.00)\n", rb / rs
  printf "added latency burrowd vs stunnel:     %.1f us vs %.1f us (goal: burrowd no more)\n", lb - ld, ls - ld
}'
