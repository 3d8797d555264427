#!/usr/bin/env bash
# Requests per second of stowd's smallest authenticated request, next to
# nginx answering a fixed small reply, measured in the same run with wrk.
# Usage: bench/spine/run.sh [build-dir]   (default: build/default)
# Settings: DURATION (10s), CONNECTIONS (50), THREADS (2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}

source "$ROOT/bench/common.sh"
need_apt wrk wrk
for prog in devcloud/tessora-devcloud stowd/stowd; do
  [ -x "$BUILD_DIR/$prog" ] || { echo "missing $BUILD_DIR/$prog: build first (./dev build)" >&2; exit 1; }
done



BOX_ID=$(cat /proc/sys/kernel/random/uuid)
TOKEN=bench-api-token
"$BUILD_DIR/devcloud/tessora-devcloud" -port 0 -discovery-port 0 -ui-port 0 -box-id "$BOX_ID" -box-token bench-box-token -api-token "$TOKEN" \
  -log-level warn > "$WORK/devcloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$WORK/devcloud.log" && break; sleep 0.05; done
USER_API=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$WORK/devcloud.log" | head -1)

mkdir -p "$WORK/disk"
STOWD_PORT=$(free_port)
BOX_TOKEN=bench-box-token "$BUILD_DIR/stowd/stowd" -port "$STOWD_PORT" -alias /home -disk "$WORK/disk" \
  -box-id "$BOX_ID" -parcelo-url "$USER_API" -tmp-dir "$WORK" -log-level warn > "$WORK/stowd.log" 2>&1 &
pids+=($!)
wait_port "$STOWD_PORT"

start_nginx 2 "" 'location / { default_type text/plain; return 200 "ok"; }'

# Ids are unknown to the registry until a route creates tasks, so the request
# runs the whole pipeline (CORS, cached token, router, handler) and ends in 404.
TASK_URL="http://127.0.0.1:$STOWD_PORT/task/$(cat /proc/sys/kernel/random/uuid)"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")
[ "$status" = 404 ] || { echo "unexpected status $status from stowd" >&2; exit 1; }

rps() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $(nproc) cores"
stowd_rps=$(rps -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")
nginx_rps=$(rps "http://127.0.0.1:$NGINX_PORT/")
printf '%-44s %12s req/s\n' "stowd GET /task/{id} (cached token, 404)" "$stowd_rps"
printf '%-44s %12s req/s\n' "nginx fixed reply" "$nginx_rps"
awk -v a="$stowd_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio stowd/nginx: %.2f (goal: at least 0.80)\n", a / b }'
