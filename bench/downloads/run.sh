#!/usr/bin/env bash
# Chunk downloads, measured side by side in one run:
#  1. plain 4 MiB ranges of a 1 GiB file (no password, no compression) from
#     stowd against nginx serving the same byte ranges (Range header);
#  2. encrypted + gzip 4 MiB chunks (text-like and incompressible data) from
#     stowd with 1 and 2 clients, against the codecs alone (PBKDF2 + libdeflate
#     gzip + AES-256-CBC of the same bytes) timed by bench/codec_primitives.
# Usage: bench/downloads/run.sh [build-dir]   (default: build/default)
# Settings: DURATION (plain runs, 10s), ENC_DURATION (5s) and ROUNDS (3) for the
# encrypted runs, CONNECTIONS (plain: 4), SIZE_MIB (1024). BASE_STOWD: an
# earlier stowd executable whose encrypted runs are measured in the same
# rounds, for a before/after comparison.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
DURATION=${DURATION:-10s}
ENC_DURATION=${ENC_DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-4}
SIZE_MIB=${SIZE_MIB:-1024}
CHUNK=$((4 << 20))
LIB_EXTRA_PROGS=bench/codec_primitives . "$ROOT/bench/lib.sh"
need_apt wrk wrk
LUA="$ROOT/bench/downloads/chunks.lua"

mkdir -p "$WORK/disk" "$WORK/enc"
# A sparse file: both servers read the same page-cache-free zeros.
truncate -s "${SIZE_MIB}M" "$WORK/disk/big.bin"
python3 - "$WORK/enc" <<'PY'
import os, sys
d = sys.argv[1]
line = lambda i: ("%08d the quick brown fox jumps over the lazy dog, field=%d;\n" % (i, i * 7919 % 10007)).encode()
with open(os.path.join(d, "text.bin"), "wb") as f:
    i = 0
    while f.tell() < 64 << 20:
        f.write(b"".join(line(i + k) for k in range(1000))); i += 1000
with open(os.path.join(d, "random.bin"), "wb") as f:
    f.write(os.urandom(64 << 20))
PY
chmod -R a+rX "$WORK/disk"

start_stowd "$WORK/disk" ""
PLAIN_PORT=$STOWD_PORT
start_stowd "$WORK/enc" "bench password"
ENC_PORT=$STOWD_PORT
ENC_PID=${pids[-1]}
if [ -n "${BASE_STOWD:-}" ]; then
  STOWD_BIN=$BASE_STOWD start_stowd "$WORK/enc" "bench password"
  BASE_PORT=$STOWD_PORT
  BASE_PID=${pids[-1]}
fi

start_nginx 2 "sendfile on;" "location / { root $WORK/disk; }"

IV_B64=$(head -c 16 /dev/urandom | base64 -w0)
export CHUNK IV_B64 TOKEN
# Both must answer a range with exactly its bytes before anything is measured.
s=$(curl -sf -H "X-Box-Api-Token: $TOKEN" -H "x-file-path: $(b64 /home/big.bin)" -H "X-Initialization-Vector: $IV_B64" \
  -H "range: bytes=0-$((CHUNK - 1))" "http://127.0.0.1:$PLAIN_PORT/download" | wc -c)
n=$(curl -sf -H "Range: bytes=0-$((CHUNK - 1))" "http://127.0.0.1:$NGINX_PORT/big.bin" | wc -c)
[ "$s" = "$CHUNK" ] && [ "$n" = "$CHUNK" ] || { echo "range sizes differ: stowd $s, nginx $n" >&2; exit 1; }

# wrk_rps <threads> <connections> <url>; the environment picks the headers.
wrk_rps() { wrk -t"$1" -c"$2" -d"$DURATION" -s "$LUA" "$3" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }
mibs() { awk -v r="$1" -v c="$CHUNK" 'BEGIN { printf "%.1f", r * c / 1048576 }'; }

echo "$(nproc) cores; wrk -d$DURATION; 4 MiB ranges"
echo "== plain ranges of a ${SIZE_MIB} MiB file, $CONNECTIONS keep-alive connections"
stowd_rps=$(RANGES=$((SIZE_MIB / 4)) STYLE=stowd FILE_PATH_B64=$(b64 /home/big.bin) ENCODING= \
  wrk_rps 2 "$CONNECTIONS" "http://127.0.0.1:$PLAIN_PORT/download")
nginx_rps=$(RANGES=$((SIZE_MIB / 4)) STYLE=nginx wrk_rps 2 "$CONNECTIONS" "http://127.0.0.1:$NGINX_PORT/big.bin")
printf '%-44s %10s req/s %10s MiB/s\n' "stowd GET /download" "$stowd_rps" "$(mibs "$stowd_rps")"
printf '%-44s %10s req/s %10s MiB/s\n' "nginx Range" "$nginx_rps" "$(mibs "$nginx_rps")"
echo "ratio stowd/nginx: $(ratio "$stowd_rps" "$nginx_rps" 0.80)"

# The encrypted runs and the codecs alone take turns, ROUNDS times, so that a
# noisy neighbour weighs on both sides alike; the rates are averaged.
secs=${ENC_DURATION%s}
avg() { awk '{ s += $1; n++ } END { printf "%.2f", s / n }'; }
# enc_rps <threads/connections> <kind> <port>
enc_rps() {
  RANGES=16 STYLE=stowd FILE_PATH_B64=$(b64 "/home/$2.bin") ENCODING=gzip DURATION=$ENC_DURATION \
    wrk_rps "$1" "$1" "http://127.0.0.1:$3/download"
}
for kind in text random; do
  goal=1.60; [ "$kind" = random ] && goal=1.40
  echo "== encrypted + gzip chunks, $kind data ($ROUNDS rounds of $ENC_DURATION each)"
  : > "$WORK/one" ; : > "$WORK/two" ; : > "$WORK/prim"; : > "$WORK/base1"; : > "$WORK/base2"
  for _ in $(seq "$ROUNDS"); do
    enc_rps 1 "$kind" "$ENC_PORT" >> "$WORK/one"
    "$BUILD_DIR/bench/codec_primitives" encode "$WORK/enc/$kind.bin" "$CHUNK" "$secs" 1 | awk '{print $1}' >> "$WORK/prim"
    enc_rps 2 "$kind" "$ENC_PORT" >> "$WORK/two"
    if [ -n "${BASE_PORT:-}" ]; then
      enc_rps 1 "$kind" "$BASE_PORT" >> "$WORK/base1"
      enc_rps 2 "$kind" "$BASE_PORT" >> "$WORK/base2"
    fi
  done
  one=$(avg < "$WORK/one"); two=$(avg < "$WORK/two"); prim=$(avg < "$WORK/prim")
  echo "per round: 1 client $(paste -sd' ' "$WORK/one"); codecs $(paste -sd' ' "$WORK/prim"); 2 clients $(paste -sd' ' "$WORK/two")"
  printf '%-44s %10s chunks/s\n' "stowd, 1 client" "$one" "stowd, 2 clients" "$two" "codecs alone, 1 thread" "$prim"
  echo "ratio 1 client / codecs: $(ratio "$one" "$prim" "$goal")"
  if [ -n "${BASE_PORT:-}" ]; then
    base1=$(avg < "$WORK/base1"); base2=$(avg < "$WORK/base2")
    echo "per round, BASE_STOWD: 1 client $(paste -sd' ' "$WORK/base1"); 2 clients $(paste -sd' ' "$WORK/base2")"
    printf '%-44s %10s chunks/s\n' "BASE_STOWD, 1 client" "$base1" "BASE_STOWD, 2 clients" "$base2"
    echo "ratio 2 clients / BASE_STOWD 2 clients: $(ratio "$two" "$base2" 1.00)"
  else
    echo "ratio 2 clients / codecs: $(awk -v a="$two" -v b="$prim" 'BEGIN { printf "%.2f", a / b }')"
  fi
done

# Memory after a burst: BURST clients download encrypted chunks at once, then
# stop. The peak is what the burst needed; what is left 5 s later should be
# near the start, not the peak.
BURST=${BURST:-32}
status_mib() { awk -v k="$2:" '$1 == k { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
burst() { # <port> <pid> <label>
  local before peak after
  before=$(status_mib "$2" VmRSS)
  RANGES=16 STYLE=stowd FILE_PATH_B64=$(b64 /home/random.bin) ENCODING=gzip DURATION=$ENC_DURATION \
    wrk_rps 2 "$BURST" "http://127.0.0.1:$1/download" > /dev/null
  peak=$(status_mib "$2" VmHWM)
  sleep 5
  after=$(status_mib "$2" VmRSS)
  printf '%-44s %6s MiB before %6s MiB peak %6s MiB 5 s after\n' "$3" "$before" "$peak" "$after"
}
echo "== memory: $BURST clients at once for $ENC_DURATION, then idle"
burst "$ENC_PORT" "$ENC_PID" "stowd"
if [ -n "${BASE_PORT:-}" ]; then burst "$BASE_PORT" "$BASE_PID" "BASE_STOWD"; fi
