#!/usr/bin/env bash
# The whole chain over shaped links (see README.md):
#   bench/wan/run.sh [profile...]     profiles: home mobile wifi drop-5s drop-30s drop-90s (the default),
#                                     drop-45s slow-uplink
# Settings: BUILD_DIR (build/default), SIZE_MIB (100), TRANSFER_TIMEOUT_S,
# WAN_DC_TIMEOUT_S, WAN_ROUNDS (3: anchor and curl take turns),
# WAN_UP_CHUNK_MIB (10: curl's upload chunk), WAN_PAGE=0 (no browser rows),
# WAN_LOGS (a folder that keeps the logs of the run).
# Needs root: it makes three network namespaces and two linkem links.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${BUILD_DIR:-$ROOT/build/default}" && pwd)
LINKEM=$BUILD_DIR/bench/linkem
for prog in bench/linkem devcloud/tessora-devcloud stowd/stowd burrowd/burrowd; do
  [ -x "$BUILD_DIR/$prog" ] || { echo "missing $BUILD_DIR/$prog: cmake --build $BUILD_DIR --target $(basename "$prog")" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v curl >/dev/null && [ -x /usr/bin/chromium ] || { echo "needs curl and chromium (./dev deps)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-wan.XXXXXX")
chmod 755 "$WORK"
source "$ROOT/bench/wan/net.sh"
ANCHOR_PORT=9000
cleanup() {
  net_down
  if [ -n "${WAN_LOGS:-}" ]; then mkdir -p "$WAN_LOGS" && cp "$WORK"/*.log "$WORK"/*.txt "$WAN_LOGS"/ 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

net_up
in_ns "$NS_BOX" /usr/bin/python3 "$ROOT/bench/wan/anchor.py" serve "$BOX_IP" "$ANCHOR_PORT" > "$WORK/anchor.log" 2>&1 &
for _ in $(seq 100); do grep -q ready "$WORK/anchor.log" && break; sleep 0.05; done
grep -q ready "$WORK/anchor.log" || { cat "$WORK/anchor.log" >&2; exit 1; }

echo "$(nproc) cores; links by linkem (TUN relays: this kernel has no netem), see bench/wan/README.md" >&2
in_ns "$NS_CLIENT" env TESSORA_BUILD_DIR="$BUILD_DIR" WAN_PROFILES="$*" SIZE_MIB="${SIZE_MIB:-100}" \
  WAN_NS_CLOUD="$NS_CLOUD" WAN_NS_BOX="$NS_BOX" WAN_CLOUD_IP="$CLOUD_IP" WAN_BOX_IP="$BOX_IP" \
  WAN_ANCHOR_PORT="$ANCHOR_PORT" WAN_CTL_DIR="$WORK" WAN_LOG_DIR="$WORK" \
  node --experimental-websocket --no-warnings "$ROOT/bench/wan/bench.mjs" &
# Waited for in the background, so that a signal reaches the cleanup at once.
wait $!
# What each link passed and dropped over the whole run (a->b is towards the box).
for link in client box; do link_stats "$link"; done
sleep 0.2
for link in client box; do sed "s/^linkem/$link link:/" "$WORK/linkem-$link.log" >&2; done
