#!/usr/bin/env bash
# Requests per second of stowd's smallest authenticated request, next to
# nginx answering a fixed small reply, measured in the same run with wrk.
# Usage: bench/spine/run.sh [build-dir]   (default: build/default)
# Settings: DURATION (10s), CONNECTIONS (the counts to run, "50 500"), THREADS (2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-50 500}
THREADS=${THREADS:-2}

source "$ROOT/bench/lib.sh"
need_apt wrk wrk

mkdir -p "$WORK/disk"
start_stowd "$WORK/disk" ""

start_nginx 2 "" 'location / { default_type text/plain; return 200 "ok"; }'

# Ids are unknown to the registry until a route creates tasks, so the request
# runs the whole pipeline (CORS, cached token, router, handler) and ends in 404.
TASK_URL="http://127.0.0.1:$STOWD_PORT/task/$(cat /proc/sys/kernel/random/uuid)"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")
[ "$status" = 404 ] || { echo "unexpected status $status from stowd" >&2; exit 1; }

rps() { wrk -t"$THREADS" -c"$1" -d"$DURATION" "${@:2}" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }

for conns in $CONNECTIONS; do
  echo "wrk -t$THREADS -c$conns -d$DURATION, $(nproc) cores"
  stowd_rps=$(rps "$conns" -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")
  nginx_rps=$(rps "$conns" "http://127.0.0.1:$NGINX_PORT/")
  printf '%-44s %12s req/s\n' "stowd GET /task/{id} (cached token, 404)" "$stowd_rps"
  printf '%-44s %12s req/s\n' "nginx fixed reply" "$nginx_rps"
  awk -v a="$stowd_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio stowd/nginx: %.2f (goal: at least 1.0)\n", a / b }'
done
