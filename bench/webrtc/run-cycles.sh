#!/usr/bin/env bash
# bench/webrtc/run-cycles.sh <build-dir> [cycles]: stowd's memory over
# WebRTC connect/transfer/close cycles with an aiortc peer, in a private
# network namespace. STOWD_BIN=<path> runs another stowd (a sanitizer build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESSORA_BUILD_DIR=$(cd "${1:?usage: run-cycles.sh <build-dir> [cycles]}" && pwd)
export PYTHONWARNINGS=ignore
exec "$here/../../tests/stowd-webrtc/netns.sh" /usr/bin/python3 "$here/cycles.py" "${2:-200}"
