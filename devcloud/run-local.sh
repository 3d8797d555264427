#!/usr/bin/env bash
# Runs the whole chain on this machine: the stand-in cloud (tessora-devcloud)
# and the desktop program. With a display the program opens its window;
# without one it runs headless: it registers the box, signs up a temporary
# user, starts stowd and burrowd for the folder and prints a sign-in link.
# Usage: devcloud/run-local.sh <build-dir> [folder-to-publish]
# Ctrl+C stops everything it started. TESSORA_E2E=1 turns on end-to-end
# encryption when headless (a disk password, printed at start).
set -euo pipefail

BUILD_DIR=${1:?usage: run-local.sh <build-dir> [folder]}
FOLDER=${2:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CA_DIR="$BUILD_DIR/dev-ca"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-run.XXXXXX")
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

setsid "$BUILD_DIR/devcloud/tessora-devcloud" -cert "$CA_DIR/server.pem" -key "$CA_DIR/server.key" \
  > "$WORK/tessora-devcloud.out" 2>&1 < /dev/null &
cloud_pid=$!
wait_for "$WORK/tessora-devcloud.out" "^box addresses:" "$cloud_pid"

# burrowd trusts the development CA through SSL_CERT_FILE; the programs'
# logs go to TMPDIR.
mkdir -p "$WORK/logs"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  env SSL_CERT_FILE="$CA_DIR/ca.pem" TMPDIR="$WORK/logs" \
    setsid "$BUILD_DIR/desktop/tessora-desktop" > "$WORK/tessora-desktop.out" 2>&1 < /dev/null &
  desktop_pid=$!
  cat <<MSG

Tessora's window is open. Choose a folder to publish there (for example
$FOLDER) and sign in from its Setup tab. Closing the window stops the
services; Ctrl+C here stops everything.

  logs: $WORK/logs (desktop, stowd, burrowd), $WORK/tessora-devcloud.out

MSG
  wait "$desktop_pid" || true  # until the window has closed
  exit 0
fi
echo "dev run: no display (DISPLAY and WAYLAND_DISPLAY are unset): the desktop program runs headless"
e2e=()
[ "${TESSORA_E2E:-}" = 1 ] && e2e=(TESSORA_DEV_HEADLESS_E2E=1)
env SSL_CERT_FILE="$CA_DIR/ca.pem" TMPDIR="$WORK/logs" TESSORA_DEV_HEADLESS_DIR="$FOLDER" "${e2e[@]}" \
  setsid "$BUILD_DIR/desktop/tessora-desktop" > "$WORK/tessora-desktop.out" 2>&1 < /dev/null &
desktop_pid=$!
wait_for "$WORK/tessora-desktop.out" "^sign-in link" "$desktop_pid"

link=$(sed -n 's/^sign-in link[^:]*: //p' "$WORK/tessora-desktop.out")
cat <<MSG

Tessora is running on this machine. Press Ctrl+C to stop everything.

  Open this link in a browser on this machine (it works once, within 4 minutes):

    $link

$(sed -n 's/^/  /;/^  login:\|^  password:\|^  disk password:/p' "$WORK/tessora-desktop.out")
  published folder:   $FOLDER  (shown as /home)
$(sed -n '/^time=/q;s/^tessora-devcloud listening on/user API:/;s/^/  /p' "$WORK/tessora-devcloud.out")
  logs:               $WORK/logs (desktop, stowd, burrowd), $WORK/tessora-devcloud.out

MSG

# Ends when either program ends; the trap stops the other.
wait -n "$cloud_pid" "$desktop_pid" || true
echo "dev run: a program ended on its own; stopping the rest. Their output:" >&2
cat "$WORK/tessora-devcloud.out" "$WORK/tessora-desktop.out" >&2
exit 1
