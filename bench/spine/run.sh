#!/usr/bin/env bash
# Requests per second of stowd's smallest authenticated request, next to
# nginx answering a fixed small reply, measured in the same run with wrk.
# Usage: bench/spine/run.sh [build-dir]   (default: build/default)
# The two servers take turns for ROUNDS rounds; the ratio quoted is the median
# of the rounds' ratios, which evens out a busy moment on a shared machine.
# Settings: DURATION (5s per round), ROUNDS (3), CONNECTIONS (the counts to
# run, "50 500"), THREADS (2), BASE_STOWD (an earlier stowd executable: it
# takes its turn in the same rounds, and its median ratio is printed too).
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
if [ -n "${BASE_STOWD:-}" ]; then
  NEW_PORT=$STOWD_PORT
  mkdir -p "$WORK/base-disk"
  STOWD_BIN=$BASE_STOWD start_stowd "$WORK/base-disk" ""
  BASE_PORT=$STOWD_PORT
  STOWD_PORT=$NEW_PORT
fi

start_nginx 2 "" 'location / { default_type text/plain; return 200 "ok"; }'

# Ids are unknown to the registry until a route creates tasks, so the request
# runs the whole pipeline (CORS, cached token, router, handler) and ends in 404.
TASK_PATH="/task/$(cat /proc/sys/kernel/random/uuid)"
TASK_URL="http://127.0.0.1:$STOWD_PORT$TASK_PATH"
BASE_URL=${BASE_PORT:+http://127.0.0.1:$BASE_PORT$TASK_PATH}
for url in $TASK_URL $BASE_URL; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Box-Api-Token: $TOKEN" "$url")
  [ "$status" = 404 ] || { echo "unexpected status $status from stowd at $url" >&2; exit 1; }
done

rps() { wrk -t"$THREADS" -c"$1" -d"$DURATION" "${@:2}" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }

for conns in $CONNECTIONS; do
  echo "wrk -t$THREADS -c$conns -d$DURATION, $ROUNDS rounds, $(nproc) cores"
  stowd_all="" nginx_all="" base_all=""
  for _ in $(seq "$ROUNDS"); do
    stowd_all+=" $(rps "$conns" -H "X-Box-Api-Token: $TOKEN" "$TASK_URL")"
    nginx_all+=" $(rps "$conns" "http://127.0.0.1:$NGINX_PORT/")"
    [ -z "$BASE_URL" ] || base_all+=" $(rps "$conns" -H "X-Box-Api-Token: $TOKEN" "$BASE_URL")"
  done
  printf '%-44s %s req/s\n' "stowd GET /task/{id} (cached token, 404)" "$stowd_all"
  printf '%-44s %s req/s\n' "nginx fixed reply" "$nginx_all"
  [ -z "$BASE_URL" ] || printf '%-44s %s req/s\n' "earlier stowd (BASE_STOWD)" "$base_all"
  python3 - "$stowd_all" "$nginx_all" "$base_all" <<'PY'
import statistics, sys
def ratios(a, b):
    return [x / y for x, y in zip(map(float, a.split()), map(float, b.split()))]
r = ratios(sys.argv[1], sys.argv[2])
print("ratios by round: " + " ".join(f"{x:.2f}" for x in r))
print(f"ratio stowd/nginx (median): {statistics.median(r):.2f} (goal: at least 1.0)")
if sys.argv[3].strip():
    b = ratios(sys.argv[3], sys.argv[2])
    print("earlier stowd, ratios by round: " + " ".join(f"{x:.2f}" for x in b))
    print(f"earlier stowd/nginx (median): {statistics.median(b):.2f}")
PY
done
