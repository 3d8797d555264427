#!/usr/bin/env bash
# The customer web UI's transfers in headless Chromium against curl through
# the same tunnel: bench/webui/run.sh [build-dir]. See README.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$(cd "${1:-build/default}" && pwd)
exec env TESSORA_BUILD_DIR="$BUILD_DIR" node --experimental-websocket --no-warnings bench/webui/bench.mjs
