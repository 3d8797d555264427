#!/usr/bin/env bash
# Whether linkem can stand in for a link without being the bottleneck: one
# TCP download and upload between two namespaces joined side by side by an
# unshaped linkem and by a plain veth pair, then through linkem shaped to
# 100 Mbit/s, with the CPU linkem used.
# Usage (root): bench/wan/linkem-check.sh [build-dir]   Settings: SIZE_MIB (512), ROUNDS (3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build/default}" && pwd)
LINKEM=$BUILD_DIR/bench/linkem
SIZE=$((${SIZE_MIB:-512} * 1048576))
ROUNDS=${ROUNDS:-3}
[ -x "$LINKEM" ] || { echo "missing $LINKEM: cmake --build $BUILD_DIR --target linkem" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
PY=/usr/bin/python3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-linkem.XXXXXX")
source "$ROOT/bench/wan/net.sh"
A=$NET_ID-a
B=$NET_ID-b
cleanup() {
  NS_CLIENT=$A NS_CLOUD=$B NS_BOX=$B net_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$A" "$B"; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
net_link ab "$A" wan0 10.78.1.1 "$B" wan0 10.78.1.2
ip link add wan-veth netns "$A" type veth peer name wan-veth netns "$B"
in_ns "$A" ip addr add 10.78.2.1/24 dev wan-veth
in_ns "$B" ip addr add 10.78.2.2/24 dev wan-veth
in_ns "$A" ip link set wan-veth up
in_ns "$B" ip link set wan-veth up
for ip in 10.78.1.2 10.78.2.2; do
  in_ns "$B" "$PY" "$ROOT/bench/wan/anchor.py" serve "$ip" 9000 > "$WORK/anchor-$ip.log" 2>&1 &
done
for ip in 10.78.1.2 10.78.2.2; do
  for _ in $(seq 100); do grep -q ready "$WORK/anchor-$ip.log" && break; sleep 0.05; done
done
head -c "$SIZE" /dev/zero > "$WORK/up.bin"

ticks() { awk '{print $14 + $15}' "/proc/${LINKEM_PID[ab]}/stat"; }
# transfer <ip> <down|up>: bytes per second of one transfer.
transfer() {
  if [ "$2" = down ]; then
    in_ns "$A" curl -sS -o /dev/null -w '%{speed_download}' "http://$1:9000/bytes/$SIZE"
  else
    in_ns "$A" curl -sS -o /dev/null -T "$WORK/up.bin" -w '%{speed_upload}' "http://$1:9000/sink"
  fi
}
mbit() { awk -v b="$1" 'BEGIN { printf "%.0f", b * 8 / 1e6 }'; }

declare -A best=()
HZ=$(getconf CLK_TCK)
row() {  # row <label> <ip>: best of ROUNDS each way, and linkem's CPU per second of transfer
  local label=$1 ip=$2 dir r t0 t1 c0 c1 secs=0 cpu=0
  for dir in down up; do
    best[$dir]=0
    for r in $(seq "$ROUNDS"); do
      c0=$(ticks); t0=$(date +%s.%N)
      s=$(transfer "$ip" "$dir")
      t1=$(date +%s.%N); c1=$(ticks)
      secs=$(awk -v a="$secs" -v x="$t0" -v y="$t1" 'BEGIN { print a + y - x }')
      cpu=$((cpu + c1 - c0))
      best[$dir]=$(awk -v a="${best[$dir]}" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
    done
  done
  printf '%-34s %10s %10s %12s\n' "$label" "$(mbit "${best[down]}")" "$(mbit "${best[up]}")" \
    "$(awk -v c="$cpu" -v hz="$HZ" -v s="$secs" 'BEGIN { printf "%.0f %%", c / hz / s * 100 }')"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $((SIZE / 1048576)) MiB each way, best of $ROUNDS"
printf '%-34s %10s %10s %12s\n' path "down Mbit/s" "up Mbit/s" "linkem CPU"
row "veth pair" 10.78.2.2
row "linkem, unshaped" 10.78.1.2
shape ab "rate=100mbit" "rate=100mbit"
row "linkem, 100 Mbit/s each way" 10.78.1.2
shape ab "rate=100mbit delay=40ms" "rate=100mbit delay=40ms"
row "linkem, 100 Mbit/s, 80 ms RTT" 10.78.1.2
