# Shared by the stowd benchmarks: tools, a work folder cleaned on exit, the
# stand-in user API and stowd. Source it after setting BUILD_DIR; programs
# besides stowd and the stand-in that must be built: LIB_EXTRA_PROGS.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

for prog in devcloud/tessora-devcloud stowd/stowd ${LIB_EXTRA_PROGS:-}; do
  [ -x "$BUILD_DIR/$prog" ] || { echo "missing $BUILD_DIR/$prog: build first (./dev build)" >&2; exit 1; }
done

BOX_ID=$(cat /proc/sys/kernel/random/uuid)
TOKEN=bench-api-token
"$BUILD_DIR/devcloud/tessora-devcloud" -port 0 -discovery-port 0 -ui-port 0 -box-id "$BOX_ID" -box-token bench-box-token -api-token "$TOKEN" \
  -log-level warn > "$WORK/devcloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$WORK/devcloud.log" && break; sleep 0.05; done
USER_API=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$WORK/devcloud.log" | head -1)

# start_stowd <disk> <password> [options...]; sets STOWD_PORT. STOWD_BIN picks
# another stowd executable than the build's.
start_stowd() {
  local disk=$1 password=$2; shift 2
  STOWD_PORT=$(free_port)
  BOX_TOKEN=bench-box-token DISK_PASSWORD=$password "${STOWD_BIN:-$BUILD_DIR/stowd/stowd}" -port "$STOWD_PORT" -alias /home \
    -disk "$disk" -box-id "$BOX_ID" -parcelo-url "$USER_API" -tmp-dir "$WORK" -log-level warn "$@" \
    >> "$WORK/stowd.log" 2>&1 &
  pids+=($!)
  wait_port "$STOWD_PORT"
}

b64() { printf %s "$1" | base64 -w0; }
ratio() { awk -v a="$1" -v b="$2" -v goal="$3" 'BEGIN { printf "%.2f (goal: at least %s)\n", a / b, goal }'; }
