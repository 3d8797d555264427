#!/usr/bin/env bash
# Runs the whole chain on this machine: the stand-in cloud (tessora-devcloud)
# and the desktop program. With a display the program opens its window;
# without one it runs headless: it registers the box, signs up a temporary
# user, starts stowd and burrowd for the folder and prints a sign-in link.
# Usage: devcloud/run-local.sh <build-dir> [folder-to-publish]
# TESSORA_RUN_HOST (default 127.0.0.1) is the address the stand-in cloud
# listens on and names in its links; TESSORA_RUN_DESKTOP the desktop program
# built for it (./dev run --lan sets both).
# Ctrl+C stops everything it started. TESSORA_E2E=1 turns on end-to-end
# encryption when headless (a disk password, printed at start). The programs'
# logs are kept under <build-dir>/run-logs/<start time>/ (the last ten runs),
# readable by this user only; the credentials and the sign-in link are
# printed on the terminal and never kept there.
set -euo pipefail
# Everything this run writes (logs, the published demo folder, what stowd
# stores) is private to the user who started it.
umask 077

BUILD_DIR=${1:?usage: run-local.sh <build-dir> [folder]}
FOLDER=${2:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CA_DIR="$BUILD_DIR/dev-ca"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-run.XXXXXX")
LOGS="$BUILD_DIR/run-logs/$(date +%Y-%m-%dT%H-%M-%S)"
mkdir -p -m 700 "$BUILD_DIR/run-logs" "$LOGS"
# Folders and files of runs made before the logs were private.
chmod 700 "$BUILD_DIR/run-logs" "$LOGS"
LOGS=$(cd "$LOGS" && pwd)
# Older runs' logs beyond the last ten go.
ls -1dt "$BUILD_DIR"/run-logs/*/ 2>/dev/null | tail -n +11 | xargs -r rm -rf
HOST=${TESSORA_RUN_HOST:-127.0.0.1}
DESKTOP=${TESSORA_RUN_DESKTOP:-$BUILD_DIR/desktop/tessora-desktop}
cloud_pid=
desktop_pid=

# Each program runs in a process group of its own (setsid), so that Ctrl+C
# reaches only this script, which then stops them in order: the desktop
# program first (it stops stowd and burrowd and deletes the temporary user
# at the user API), the stand-in cloud last.
stop_group() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM EXIT
  stop_group "$desktop_pid"
  stop_group "$cloud_pid"
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

# Waits for a line matching a pattern in a log; fails if its program ends.
wait_for() {
  local log=$1 pattern=$2 pid=$3
  for _ in $(seq 300); do
    grep -q "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "dev run: no '$pattern' from $(basename "$log" .out); its output:" >&2
  cat "$log" >&2
  return 1
}

"$ROOT/devcloud/tunnel/gen-dev-ca.sh" "$CA_DIR"

if [ -z "$FOLDER" ]; then
  FOLDER="$WORK/demo"
  mkdir -p "$FOLDER/photos" "$FOLDER/documents"
  echo "Hello from Tessora." > "$FOLDER/readme.txt"
  echo "Notes for the demo." > "$FOLDER/documents/notes.txt"
  head -c 4096 /dev/urandom > "$FOLDER/photos/random.bin"
fi
mkdir -p "$FOLDER"
FOLDER=$(cd "$FOLDER" && pwd)

setsid "$BUILD_DIR/devcloud/tessora-devcloud" -addr "$HOST" -cert "$CA_DIR/server.pem" -key "$CA_DIR/server.key" \
  > "$LOGS/tessora-devcloud.out" 2>&1 < /dev/null &
cloud_pid=$!
wait_for "$LOGS/tessora-devcloud.out" "^box addresses:" "$cloud_pid"

# burrowd trusts the development CA through SSL_CERT_FILE; the desktop
# program writes its log and those of stowd and burrowd to TMPDIR. stowd
# (started by the desktop program with this environment) lists no STUN
# server and offers loopback candidates too, so that a browser on this
# machine reaches it over a data channel without internet.
export STOWD_WEBRTC_STUN= STOWD_WEBRTC_LOOPBACK=1
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  env SSL_CERT_FILE="$CA_DIR/ca.pem" TMPDIR="$LOGS" \
    setsid "$DESKTOP" > "$LOGS/tessora-desktop.out" 2>&1 < /dev/null &
  desktop_pid=$!
  cat <<MSG

Tessora's window is open: choose a folder to publish there (for example
$FOLDER) and sign in from its Setup tab. Closing it ends the run.
Logs: $LOGS

MSG
  wait "$desktop_pid" || true
  exit 0
fi
echo "dev run: no display (DISPLAY and WAYLAND_DISPLAY are unset): the desktop program runs headless"
e2e=()
[ "${TESSORA_E2E:-}" = 1 ] && e2e=(TESSORA_DEV_HEADLESS_E2E=1)
# The credentials and the link go to a file of the temporary folder (gone at
# the end), not into the kept output.
summary="$WORK/summary"
env SSL_CERT_FILE="$CA_DIR/ca.pem" TMPDIR="$LOGS" TESSORA_DEV_HEADLESS_DIR="$FOLDER" \
  TESSORA_DEV_HEADLESS_SUMMARY="$summary" "${e2e[@]}" setsid "$DESKTOP" > "$LOGS/tessora-desktop.out" 2>&1 < /dev/null &
desktop_pid=$!
wait_for "$LOGS/tessora-desktop.out" "^sign-in link" "$desktop_pid"

# The value after "<label>: " on the first line of a log that starts with it.
field() { sed -n "s/^$2: //p" "$1" | head -n 1; }
row() { [ -z "$2" ] || printf '  %-19s %s\n' "$1:" "$2"; }
cloud_out="$LOGS/tessora-devcloud.out"
desktop_out="$LOGS/tessora-desktop.out"
[ -s "$summary" ] || { echo "dev run: no summary from the desktop program:" >&2; cat "$desktop_out" >&2; exit 1; }
link=$(sed -n 's/^sign-in link[^:]*: //p' "$summary")
ui=${link%%/otat*} # as the desktop program names it
box_id=$(sed -n 's/.*msg="\{0,1\}box registered"\{0,1\} .*box_id=\([0-9a-f-]*\).*/\1/p' "$cloud_out" | tail -n 1)
boxes=$(field "$cloud_out" "box addresses")
cat <<MSG

Tessora is running on this machine. Press Ctrl+C to stop everything.

  Open this link in a browser on this machine (it works once, within 4 minutes):

    $link

  Or open $ui/ and sign in with:

MSG
row "login" "$(field "$summary" login)"
row "password" "$(field "$summary" password)"
row "disk password" "$(field "$summary" "disk password")"
echo
row "published folder" "$FOLDER (shown as /home)"
row "box address" "${boxes%<box-id>/}${box_id:-<box-id>}/"
row "user API" "$(sed -n 's/^tessora-devcloud listening on //p' "$cloud_out")"
row "discovery API" "$(field "$cloud_out" "discovery API")"
row "customer UI" "$(field "$cloud_out" "customer UI")"
row "tunnel server" "$(field "$cloud_out" "tunnel server")"
row "logs (kept)" "$LOGS"
echo

# Ends when either program ends; the trap stops the other.
wait -n "$cloud_pid" "$desktop_pid" || true
echo "dev run: a program ended on its own; stopping the rest. Their output:" >&2
cat "$LOGS/tessora-devcloud.out" "$LOGS/tessora-desktop.out" >&2
exit 1
