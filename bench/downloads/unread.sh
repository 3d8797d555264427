#!/usr/bin/env bash
# What clients that ask for large ranges and never read them cost stowd's
# memory: CLIENTS (300) connections each request a RANGE_MIB (10) MiB range of
# a file and never read the reply, for HOLD (10) seconds; then they all close.
# Prints stowd's resident size at the start, the peak while they hold, and
# AFTER (10) seconds after they have gone, for a disk without a password
# (plain ranges) and for a disk with one (encrypted chunks).
# KINDS ("plain encrypted") picks the disks.
# Usage: bench/downloads/unread.sh [build-dir]   (default: build/default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
CLIENTS=${CLIENTS:-300}
RANGE_MIB=${RANGE_MIB:-10}
HOLD=${HOLD:-10}
AFTER=${AFTER:-10}
. "$ROOT/bench/lib.sh"

mkdir -p "$WORK/disk" "$WORK/enc"
# Text-like bytes, so that the gzip'd chunks are not empty either.
python3 -c "
import random, sys
r = random.Random(1)
words = [''.join(r.choice('abcdefghij') for _ in range(r.randint(2, 9))) for _ in range(5000)]
out = open(sys.argv[1], 'w')
for _ in range(64 * 1024):
    out.write(' '.join(r.choice(words) for _ in range(170))[:1023] + '\n')
" "$WORK/disk/big.txt"
cp "$WORK/disk/big.txt" "$WORK/enc/big.txt"

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $CLIENTS clients, ${RANGE_MIB} MiB ranges, unread for ${HOLD}s"
for kind in ${KINDS:-plain encrypted}; do
  # The range must stay below the chunk limit.
  limit=$(((RANGE_MIB + 1) << 20))
  if [ "$kind" = plain ]; then start_stowd "$WORK/disk" "" -max-chunk-size $limit
  else start_stowd "$WORK/enc" "bench password" -max-chunk-size $limit; fi
  python3 - "$STOWD_PORT" "${pids[-1]}" "$TOKEN" "$CLIENTS" "$RANGE_MIB" "$HOLD" "$AFTER" "$kind" <<'PY'
import base64, os, socket, sys, time
port, pid, token, clients, mib, hold, after, kind = sys.argv[1:]
port, clients, mib, hold, after = int(port), int(clients), int(mib), float(hold), float(after)

def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

iv = base64.b64encode(os.urandom(16)).decode()
path = base64.b64encode(b"/home/big.txt").decode()
size = 64 << 20
chunk = mib << 20
start = rss()
socks = []
for i in range(clients):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    first = (i * chunk) % (size - chunk)
    enc = "x-accept-encoding: gzip\r\n" if kind == "encrypted" else ""
    s.sendall((f"GET /download HTTP/1.1\r\nHost: x\r\nX-Box-Api-Token: {token}\r\nx-file-path: {path}\r\n"
               f"X-Initialization-Vector: {iv}\r\n{enc}range: bytes={first}-{first + chunk - 1}\r\n\r\n").encode())
    socks.append(s)
peak = start
end = time.time() + hold
while time.time() < end:
    peak = max(peak, rss())
    time.sleep(0.1)
answered = 0
for s in socks:
    s.setblocking(False)
    try:
        answered += s.recv(12).startswith(b"HTTP/1.1 200")
    except BlockingIOError:
        pass
    s.close()
samples = []
for _ in range(int(after)):
    time.sleep(1)
    samples.append(f"{rss():.0f}")
print("  RSS each second after they left: " + " ".join(samples))
print(f"{kind:9s}: RSS start {start:.0f} MiB, peak {peak:.0f} MiB, {after:.0f}s after the clients left {rss():.0f} MiB"
      f" ({answered} of {clients} replies had begun with 200)")
PY
done
