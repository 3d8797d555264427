#!/usr/bin/env bash
# Uploads, measured side by side in one run:
#  1. SIZE_MIB MiB in 10 MiB chunks without password or compression, to stowd
#     and to the Node.js tus server (@tus/server + @tus/file-store, installed
#     with npm into the work folder; skipped with a note if that fails);
#  2. with password + gzip (text-like chunks) to stowd, against the codecs
#     alone: PBKDF2 + AES-256-CBC decryption + gunzip + append of the same
#     chunks, timed by bench/codec_primitives.
# The same Python client (one keep-alive connection, bodies sent with
# sendfile from prepared files) drives both servers.
# Usage: bench/uploads/run.sh [build-dir]   (default: build/default)
# Settings: SIZE_MIB (1024), ENC_SIZE_MIB (512), ROUNDS (3), PRIM_SECONDS (5).
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
SIZE_MIB=${SIZE_MIB:-1024}
ENC_SIZE_MIB=${ENC_SIZE_MIB:-512}
ROUNDS=${ROUNDS:-3}
PRIM_SECONDS=${PRIM_SECONDS:-5}
CHUNK=$((10 << 20))
LIB_EXTRA_PROGS=bench/codec_primitives . "$ROOT/bench/lib.sh"
CLIENT="$ROOT/bench/uploads/client.py"
python3 -c 'import cryptography' 2>/dev/null || need_apt python3-cryptography python3-cryptography

mkdir -p "$WORK/disk" "$WORK/encdisk" "$WORK/tusdata"
start_stowd "$WORK/disk" ""
PLAIN_PORT=$STOWD_PORT
start_stowd "$WORK/encdisk" "bench password"
ENC_PORT=$STOWD_PORT

tus_rate=
if (cd "$WORK" && npm install --silent --no-audit --no-fund @tus/server @tus/file-store > "$WORK/npm.log" 2>&1); then
  TUS_PORT=$(free_port)
  cp "$ROOT/bench/uploads/tus_server.mjs" "$WORK/"
  (cd "$WORK" && exec node tus_server.mjs "$TUS_PORT" "$WORK/tusdata") > "$WORK/tus.log" 2>&1 &
  pids+=($!)
  wait_port "$TUS_PORT"
else
  echo "npm install of @tus/server failed; the comparison with it is skipped:" >&2
  tail -5 "$WORK/npm.log" >&2
fi

avg() { awk '{ s += $1; n++ } END { printf "%.1f", s / n }'; }
# Uploaded files are deleted after each run, so every run writes into page
# cache the previous one gave back rather than into memory touched first.
clear_uploads() { rm -rf "$WORK/disk/"* "$WORK/tusdata/"* "$WORK/encdisk/"*; }

echo "$(nproc) cores; 10 MiB chunks, one keep-alive connection; $ROUNDS rounds taking turns after a warm-up, rates averaged"
echo "== ${SIZE_MIB} MiB, no password, no compression"
: > "$WORK/stowd.rates"; : > "$WORK/tus.rates"
# Round 0 warms both servers up and is not counted.
for round in $(seq 0 "$ROUNDS"); do
  keep() { if [ "$round" -gt 0 ]; then cat >> "$1"; else cat > /dev/null; fi; }
  python3 "$CLIENT" stowd "$PLAIN_PORT" "$TOKEN" $((SIZE_MIB << 20)) "$CHUNK" | keep "$WORK/stowd.rates"
  clear_uploads
  if [ -n "${TUS_PORT:-}" ]; then
    python3 "$CLIENT" tus "$TUS_PORT" $((SIZE_MIB << 20)) "$CHUNK" | keep "$WORK/tus.rates"
    clear_uploads
  fi
done
stowd_rate=$(avg < "$WORK/stowd.rates")
printf '%-44s %10s MiB/s   (%s)\n' "stowd PATCH /files/{id}" "$stowd_rate" "$(paste -sd' ' "$WORK/stowd.rates")"
if [ -n "${TUS_PORT:-}" ]; then
  tus_rate=$(avg < "$WORK/tus.rates")
  printf '%-44s %10s MiB/s   (%s)\n' "Node.js tus server (file store)" "$tus_rate" "$(paste -sd' ' "$WORK/tus.rates")"
  echo "ratio stowd/tus: $(ratio "$stowd_rate" "$tus_rate" 2.00)"
fi

echo "== ${ENC_SIZE_MIB} MiB, password + gzip, text-like chunks"
python3 -c '
import sys
sys.path.insert(0, "'"$ROOT"'/bench/uploads")
from client import text_chunk
with open(sys.argv[1], "wb") as f:
    for k in range(4):
        f.write(text_chunk(10 << 20, k * 1000003))
' "$WORK/text.bin"
: > "$WORK/enc.rates"; : > "$WORK/prim.rates"
for _ in $(seq "$ROUNDS"); do
  python3 "$CLIENT" stowd "$ENC_PORT" "$TOKEN" $((ENC_SIZE_MIB << 20)) "$CHUNK" "bench password" >> "$WORK/enc.rates"
  clear_uploads
  "$BUILD_DIR/bench/codec_primitives" decode "$WORK/text.bin" "$CHUNK" "$PRIM_SECONDS" 1 | awk '{print $3}' >> "$WORK/prim.rates"
done
enc_rate=$(avg < "$WORK/enc.rates"); prim=$(avg < "$WORK/prim.rates")
printf '%-44s %10s MiB/s   (%s)\n' "stowd PATCH (decrypt, gunzip, append)" "$enc_rate" "$(paste -sd' ' "$WORK/enc.rates")" \
  "codecs alone + append, 1 thread" "$prim" "$(paste -sd' ' "$WORK/prim.rates")"
echo "ratio stowd/codecs: $(ratio "$enc_rate" "$prim" 0.95)"
