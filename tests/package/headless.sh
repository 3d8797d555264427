#!/usr/bin/env bash
# Runs the desktop program of an extracted package headless against the
# stand-in cloud and fetches the box's health page through the tunnel: the
# program must find stowd and burrowd beside itself and start those.
# Usage: headless.sh <build-dir> <extracted-root> <work-dir>
# The desktop program's outside addresses are fixed when it is built (the
# stand-in's default ports), so this runs in a network namespace of its own
# (unshare -rn): those ports are free there whatever runs on the machine.
set -euo pipefail
if [ "${TESSORA_IN_NETNS:-}" != 1 ]; then
  exec env TESSORA_IN_NETNS=1 unshare -rn "$0" "$@"
fi
BUILD=$1 ROOT=$2 WORK=$3
LIB="$ROOT/usr/lib/tessora"
fail() { echo "package headless: $*" >&2; exit 1; }
ip link set lo up

cloud_pid= desktop_pid=
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
# The desktop program first: it stops its services and deletes the user.
cleanup() { stop "$desktop_pid"; stop "$cloud_pid"; wait; }
trap cleanup EXIT
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no '$pattern' in $(basename "$file"): $(cat "$file")"
}

mkdir -p "$WORK/logs" "$WORK/disk"
echo "hello" > "$WORK/disk/hello.txt"
"$(dirname "$0")/../../devcloud/tunnel/gen-dev-ca.sh" "$WORK/ca"
"$BUILD/devcloud/tessora-devcloud" -cert "$WORK/ca/server.pem" -key "$WORK/ca/server.key" \
  > "$WORK/cloud.out" 2>&1 < /dev/null &
cloud_pid=$!
wait_for "$WORK/cloud.out" "^box addresses:" "$cloud_pid"

env SSL_CERT_FILE="$WORK/ca/ca.pem" TMPDIR="$WORK/logs" TESSORA_DEV_HEADLESS_DIR="$WORK/disk" \
  "$ROOT/usr/bin/tessora-desktop" > "$WORK/desktop.out" 2>&1 < /dev/null &
desktop_pid=$!
wait_for "$WORK/desktop.out" "^sign-in link" "$desktop_pid"

box_id=$(sed -n 's/.*msg="\{0,1\}box registered"\{0,1\} .*box_id=\([0-9a-f-]*\).*/\1/p' "$WORK/cloud.out" | tail -n 1)
[ -n "$box_id" ] || fail "no box id in the stand-in's log: $(cat "$WORK/cloud.out")"
public=$(sed -n 's/^box addresses: \(.*\)<box-id>\/$/\1/p' "$WORK/cloud.out")
# The tunnel is up once the box answers through it (the stand-in holds a
# request for a box that is not connected: each try has a limit).
health() { curl -fsS --max-time 5 -o /dev/null "$public$box_id/health" 2>/dev/null; }
deadline=$((SECONDS + 60))
until health; do
  kill -0 "$desktop_pid" || fail "the desktop program ended: $(cat "$WORK/desktop.out")"
  [ "$SECONDS" -lt "$deadline" ] ||
    fail "box not reachable through the tunnel; logs: $(tail -n 20 "$WORK"/logs/* 2>&1)"
  sleep 0.2
done

# The services that answered are the package's, started from beside the
# desktop program.
for p in stowd burrowd; do
  found=
  for child in $(pgrep -P "$desktop_pid"); do
    [ "$(readlink "/proc/$child/exe")" = "$LIB/$p" ] && found=1
  done
  [ -n "$found" ] || fail "no $p from $LIB among the desktop program's children"
done
echo "package headless: box $box_id reachable, services from $LIB"
