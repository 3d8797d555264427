#!/usr/bin/env bash
# Requests per second of stowd's smallest authenticated request, next to
# nginx answering a fixed small reply, measured in the same run with wrk.
# Usage: bench/spine/run.sh [build-dir]   (default: build/default)
# The two servers take turns for ROUNDS rounds; the ratio quoted is the median
# of the rounds' ratios, which evens out a busy moment on a shared machine.
# Settings: DURATION (5s per round), ROUNDS (3), CONNECTIONS (the counts to
# run, "50 500"), THREADS (2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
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
  echo "wrk -t$THREADS -c$conns -d$DURATION, $ROUNDS rounds, $(nproc) cores"
  stowd_all="" nginx_all=""
  for _ in $(seq "$ROUNDS"); do
    stowd_all+=" $(rps "$conns" -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")"
    nginx_all+=" $(rps "$conns" "http://127.0.0.1:$NGINX_PORT/")"
  done
  printf '%-44s %s req/s\n' "stowd GET /task/{id} (cached token, 404)" "$stowd_all"
  printf '%-44s %s req/s\n' "nginx fixed reply" "$nginx_all"
  python3 - "$stowd_all" "$nginx_all" <<'PY'
import statistics, sys
ratios = [a / b for a, b in zip(map(float, sys.argv[1].split()), map(float, sys.argv[2].split()))]
print("ratios by round: " + " ".join(f"{r:.2f}" for r in ratios))
print(f"ratio stowd/nginx (median): {statistics.median(ratios):.2f} (goal: at least 1.0)")
PY
done
