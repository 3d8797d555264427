#!/usr/bin/env bash
# Runs the end-to-end browser tests: tests/e2e/run.sh <build-dir> [test file]
# (chain.test.mjs by default).
# Needs node >= 20, Debian's chromium and `npm ci` done in tests/e2e (./dev
# does it). Exits 77 (skipped) only when chromium cannot start.
set -euo pipefail
cd "$(dirname "$0")"
export TESSORA_BUILD_DIR=${1:?usage: run.sh <build-dir>}
if [ ! -d node_modules/playwright-core ]; then
  echo "tests/e2e: run 'npm ci' in tests/e2e first (./dev test does it)" >&2
  exit 1
fi
exec node "${2:-chain.test.mjs}"
