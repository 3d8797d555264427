#!/usr/bin/env bash
# Load: 64 concurrent clients mixing folder listings, 4 MiB chunk downloads
# and 10 MiB chunk uploads against stowd for 60 s, first directly, then through
# the tunnel (client -> stand-in tunnel server's public port -> TLS stream ->
# burrowd -> stowd). Prints errors (must be 0), throughput, and the peak and
# settled resident memory of each process; exits 1 on any error.
# Usage: bench/load/run.sh [build-dir]   (default: build/default)
# burrowd opens STREAMS streams (8, its own default): requests beyond them wait
# at the stand-in tunnel server for a free stream (up to 30 s, then 503), as
# they would at the vendor's. One stream per client lets all 64 reach stowd at
# once, sharing 2 cores, and some exchanges then outlast burrowd's limits for a
# round trip (35 s in all), after which it rebuilds the whole tunnel connection.
# Settings: CLIENTS (64), STREAMS (8), DURATION (60 seconds), SETTLE
# (10: idle seconds before the settled memory is read), PASSWORD ("load
# password"; empty: a plain disk, no encryption or compression).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
PASSWORD=${PASSWORD-load password}
export CLIENTS=${CLIENTS:-64} DURATION=${DURATION:-60} SETTLE=${SETTLE:-10} DOWNLOAD_MIB=64
LIB_EXTRA_PROGS=burrowd/burrowd . "$ROOT/bench/lib.sh"
PYTHON=python3
python3 -c 'import cryptography' 2>/dev/null || PYTHON=/usr/bin/python3

fail() { echo "$1" >&2; shift; for f in "$@"; do echo "--- $f" >&2; tail -20 "$f" >&2 || true; done; exit 1; }

# --- the disk: a folder to list, a file to download, an upload folder; the
# file and the uploads are random bytes, like the photos and videos of a box
mkdir -p "$WORK/disk/load" "$WORK/disk/up"
python3 - "$WORK/disk/load" "$DOWNLOAD_MIB" <<'PY'
import os, sys
d, mib = sys.argv[1], int(sys.argv[2])
for i in range(200):
    with open(os.path.join(d, "entry-%03d.txt" % i), "wb") as f:
        f.write(b"x" * (i * 37 % 5000))
with open(os.path.join(d, "source.bin"), "wb") as f:
    f.write(os.urandom(mib << 20))
PY
chmod -R a+rX "$WORK/disk"
start_stowd "$WORK/disk" "$PASSWORD"
STOWD_PID=${pids[-1]}

# --- the tunnel: stand-in tunnel server and discovery API, then burrowd ------
"$ROOT/devcloud/tunnel/gen-dev-ca.sh" "$WORK/ca"
DISCOVERY_PORT=$(free_port)
TUNNEL_PORT=$(free_port)
PUBLIC_PORT=$(free_port)
"$BUILD_DIR/devcloud/tessora-devcloud" -addr 127.0.0.1 -port 0 -ui-port 0 -discovery-port "$DISCOVERY_PORT" \
  -tunnel-port "$TUNNEL_PORT" -public-port "$PUBLIC_PORT" -cert "$WORK/ca/server.pem" -key "$WORK/ca/server.key" \
  -log-level warn > "$WORK/tunnel.log" 2>&1 &
pids+=($!)
TUNNEL_PID=$!
wait_port "$PUBLIC_PORT" || fail "the stand-in tunnel server did not start" "$WORK/tunnel.log"
wait_port "$DISCOVERY_PORT" || fail "the stand-in tunnel server did not start" "$WORK/tunnel.log"
SSL_CERT_FILE="$WORK/ca/ca.pem" "$BUILD_DIR/burrowd/burrowd" -client-id "$BOX_ID" \
  -tunnel-discovery-addr "http://127.0.0.1:$DISCOVERY_PORT" -local "http://127.0.0.1:$STOWD_PORT" \
  -healthcheck-port "$(free_port)" -log-level warn -streams "${STREAMS:-8}" \
  -burrowd-inactivity-timeout 1h -burrowd-connection-close-timeout 1h > "$WORK/burrowd.log" 2>&1 &
pids+=($!)
BURROWD_PID=$!
TUNNEL_URL="http://127.0.0.1:$PUBLIC_PORT/box/$BOX_ID"
probe() { curl -s -o /dev/null -w '%{http_code}' -H "X-Box-Api-Token: $TOKEN" -H "x-folder-path: $(b64 /home/load)" "$1/folder"; }
for _ in $(seq 200); do [ "$(probe "$TUNNEL_URL")" = 200 ] && break; sleep 0.1; done
[ "$(probe "$TUNNEL_URL")" = 200 ] || fail "stowd is not reachable through the tunnel" "$WORK/tunnel.log" "$WORK/burrowd.log"

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $CLIENTS clients for ${DURATION}s each run;" \
  "$([ -n "$PASSWORD" ] && echo "encrypted and gzipped chunks" || echo "plain chunks")"
errors=0
run() {  # run <name> <base-url>
  local out
  out=$("$PYTHON" "$ROOT/bench/load/load.py" "$2" "$TOKEN" "$WORK/disk" "$PASSWORD" \
    "$STOWD_PID:stowd" "$BURROWD_PID:burrowd" "$TUNNEL_PID:tunnel-server")
  echo "$out" > "$WORK/$1.json"
  "$PYTHON" - "$1" "$out" <<'PY'
import json, sys
name, r = sys.argv[1], json.loads(sys.argv[2])
n, e = r["requests"], r["errors"]
print("== %s: %.1f s, %d clients" % (name, r["seconds"], r["clients"]))
print("   requests: %d listings, %d downloads, %d uploads (%.1f req/s); errors: %d (%s)" % (
    n["list"], n["download"], n["upload"], r["requests_per_s"], sum(e.values()),
    ", ".join("%s %d" % kv for kv in e.items())))
for line in r["first_errors"]:
    print("   error: " + line)
print("   throughput (file bytes): download %.1f MiB/s, upload %.1f MiB/s" % (r["download_mib_per_s"], r["upload_mib_per_s"]))
for proc, m in r["rss_mib"].items():
    print("   RSS %-14s before %5d MiB, peak %5d MiB, settled %5d MiB" % (proc, m["before"], m["peak"], m["settled"]))
sys.exit(1 if sum(e.values()) else 0)
PY
}
run direct "http://127.0.0.1:$STOWD_PORT" || errors=1
run tunnel "$TUNNEL_URL" || errors=1
[ "$errors" = 0 ] || fail "requests failed" "$WORK/stowd.log" "$WORK/burrowd.log" "$WORK/tunnel.log"
