#!/usr/bin/env bash
# Data-channel downloads to headless Chromium against HTTP downloads of the
# same bytes, side by side in one run, both on loopback: a random file read
# in 4 MiB chunks (no password, no compression), the whole file per round,
# rounds taking turns. Reports MiB/s, the share of the bound the data
# channel's pacing sets (256 KiB per 10 ms poll = 25 MiB/s) and stowd's CPU
# time per MiB for each path.
# Usage: bench/webrtc/run.sh [build-dir]   (default: build/default)
# Settings: SIZE_MIB (128), ROUNDS (3). Runs in a private network namespace.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${BENCH_IN_NETNS:-}" ]; then
  BENCH_IN_NETNS=1 exec "$ROOT/tests/stowd-webrtc/netns.sh" "$0" "$@"
fi
BUILD_DIR=$(cd "${1:-$ROOT/build/default}" && pwd)
SIZE_MIB=${SIZE_MIB:-128}
ROUNDS=${ROUNDS:-3}
. "$ROOT/bench/lib.sh"
[ -d "$ROOT/tests/e2e/node_modules/playwright-core" ] || { echo "run npm ci in tests/e2e first" >&2; exit 1; }

mkdir -p "$WORK/disk"
head -c "$((SIZE_MIB << 20))" /dev/urandom > "$WORK/disk/big.bin"
export STOWD_WEBRTC_STUN= STOWD_WEBRTC_LOOPBACK=1
start_stowd "$WORK/disk" ""
echo "machine: $(nproc) cores shared with other work; figures are comparable only within this run"
node "$ROOT/bench/webrtc/throughput.mjs" "http://127.0.0.1:$STOWD_PORT" "$TOKEN" "${pids[-1]}" \
  "$((SIZE_MIB << 20))" "$ROUNDS"
