#!/usr/bin/env bash
# Starts the stand-in cloud and stowd on this machine and prints how to reach
# them. Usage: devcloud/run-local.sh <build-dir> [folder-to-publish]
# Ctrl+C stops everything. STOWD_PORT picks stowd's port (default 8080).
set -euo pipefail

BUILD_DIR=${1:?usage: run-local.sh <build-dir> [folder]}
FOLDER=${2:-}
STOWD_PORT=${STOWD_PORT:-8080}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-run.XXXXXX")
pids=()

cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

if [ -z "$FOLDER" ]; then
  FOLDER="$WORK/demo"
  mkdir -p "$FOLDER/photos" "$FOLDER/documents"
  echo "Hello from Tessora." > "$FOLDER/readme.txt"
  echo "Notes for the demo." > "$FOLDER/documents/notes.txt"
  head -c 4096 /dev/urandom > "$FOLDER/photos/random.bin"
fi
FOLDER=$(cd "$FOLDER" && pwd)

BOX_ID=$(cat /proc/sys/kernel/random/uuid)
BOX_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
API_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

"$BUILD_DIR/devcloud/tessora-devcloud" -port 0 -box-id "$BOX_ID" -box-token "$BOX_TOKEN" \
  -api-token "$API_TOKEN" > "$WORK/devcloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/devcloud.log" && break
  sleep 0.1
done
USER_API=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$WORK/devcloud.log" | head -1)
if [ -z "$USER_API" ]; then
  echo "tessora-devcloud did not start:" >&2
  cat "$WORK/devcloud.log" >&2
  exit 1
fi

BOX_TOKEN="$BOX_TOKEN" DISK_PASSWORD="" "$BUILD_DIR/stowd/stowd" -port "$STOWD_PORT" -alias /home \
  -disk "$FOLDER" -box-id "$BOX_ID" -parcelo-url "$USER_API" -tmp-dir "$WORK" &
pids+=($!)

cat <<MSG

Tessora is running locally (Ctrl+C stops it).
  published folder:   $FOLDER  (as /home)
  stand-in user API:  $USER_API  (log: $WORK/devcloud.log)
  storage server:     http://localhost:$STOWD_PORT  (its log follows below)

Try:
  curl -i http://localhost:$STOWD_PORT/health
  curl -i -H 'X-Box-Api-Token: $API_TOKEN' http://localhost:$STOWD_PORT/task/$(cat /proc/sys/kernel/random/uuid)

MSG

# Ends when either program ends; the trap stops the other.
wait -n "${pids[@]}"
echo "a program ended; stopping the rest" >&2
exit 1
