# Shared by the transfer benchmarks: tools, a work folder cleaned on exit,
# the stand-in user API and stowd. Source it after setting BUILD_DIR.
set -euo pipefail

need_apt() {  # need_apt <command> <package>...
  local cmd=$1; shift
  command -v "$cmd" >/dev/null || [ -x "/usr/sbin/$cmd" ] && return 0
  local SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

for prog in devcloud/tessora-devcloud stowd/stowd bench/codec_primitives; do
  [ -x "$BUILD_DIR/$prog" ] || { echo "missing $BUILD_DIR/$prog: build first (./dev build)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-bench.XXXXXX")
chmod 755 "$WORK"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

BOX_ID=$(cat /proc/sys/kernel/random/uuid)
TOKEN=bench-api-token
"$BUILD_DIR/devcloud/tessora-devcloud" -port 0 -box-id "$BOX_ID" -box-token bench-box-token -api-token "$TOKEN" \
  -log-level warn > "$WORK/devcloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$WORK/devcloud.log" && break; sleep 0.05; done
USER_API=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$WORK/devcloud.log" | head -1)

# start_stowd <disk> <password> [options...]; sets STOWD_PORT.
start_stowd() {
  local disk=$1 password=$2; shift 2
  STOWD_PORT=$(free_port)
  BOX_TOKEN=bench-box-token DISK_PASSWORD=$password "$BUILD_DIR/stowd/stowd" -port "$STOWD_PORT" -alias /home \
    -disk "$disk" -box-id "$BOX_ID" -parcelo-url "$USER_API" -tmp-dir "$WORK" -log-level warn "$@" \
    >> "$WORK/stowd.log" 2>&1 &
  pids+=($!)
  wait_port "$STOWD_PORT"
}

b64() { printf %s "$1" | base64 -w0; }
ratio() { awk -v a="$1" -v b="$2" -v goal="$3" 'BEGIN { printf "%.2f (goal: at least %s)\n", a / b, goal }'; }
