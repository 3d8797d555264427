#!/usr/bin/env bash
# Requests per second of stowd's folder listing (GET /folder) of a folder
# with 1000 entries, next to nginx's JSON autoindex of the same folder,
# measured in the same run with wrk.
# Usage: bench/folder-listing/run.sh [build-dir]   (default: build/default)
# Settings: DURATION (10s), CONNECTIONS (50), THREADS (2), ENTRIES (1000).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}
ENTRIES=${ENTRIES:-1000}

source "$ROOT/bench/lib.sh"
need_apt wrk wrk

# The listed folder: one entry in ten a folder, the rest files of varied
# sizes and name lengths.
mkdir -p "$WORK/disk/big"
python3 - "$WORK/disk/big" "$ENTRIES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    name = "entry-%05d-%s" % (i, "x" * (i % 23))
    if i % 10 == 0:
        os.mkdir(os.path.join(root, name))
    else:
        with open(os.path.join(root, name + ".txt"), "wb") as f:
            f.write(b"a" * (i * 37 % 5000))
PY
chmod -R a+rX "$WORK/disk"

start_stowd "$WORK/disk" ""

start_nginx 2 "" "location /big/ { root $WORK/disk; autoindex on; autoindex_format json; }"

STOWD_URL="http://127.0.0.1:$STOWD_PORT/folder"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/big/"
FOLDER_HEADER="x-folder-path: $(printf %s /home/big | base64)"

# Both must list every entry before anything is measured.
count() { python3 -c 'import json, sys; d = json.load(sys.stdin); print(len(d["items"] if isinstance(d, dict) else d))'; }
stowd_count=$(curl -sf -H "X-Box-Api-Token: $TOKEN" -H "$FOLDER_HEADER" "$STOWD_URL" | count)
nginx_count=$(curl -sf "$NGINX_URL" | count)
if [ "$stowd_count" != "$ENTRIES" ] || [ "$nginx_count" != "$ENTRIES" ]; then
  echo "listing sizes differ: stowd $stowd_count, nginx $nginx_count, expected $ENTRIES" >&2
  exit 1
fi

rps() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | tee -a "$WORK/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'; }

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $(nproc) cores, $ENTRIES entries"
stowd_rps=$(rps -H "X-Box-Api-Token: $TOKEN" -H "$FOLDER_HEADER" "$STOWD_URL")
nginx_rps=$(rps "$NGINX_URL")
printf '%-44s %12s req/s\n' "stowd GET /folder (cached token)" "$stowd_rps"
printf '%-44s %12s req/s\n' "nginx JSON autoindex" "$nginx_rps"
awk -v a="$stowd_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio stowd/nginx: %.2f (goal: at least 0.80)\n", a / b }'
