#!/usr/bin/env bash
# Runs the end-to-end browser tests: tests/e2e/run.sh <build-dir>.
# Needs node >= 20, Debian's chromium and `npm ci` done in tests/e2e (./dev
# does it). Exits 77 (skipped) only when chromium cannot start.
set -euo pipefail
cd "$(dirname "$0")"
export TESSORA_BUILD_DIR=${1:?usage: run.sh <build-dir>}
if [ ! -d node_modules/playwright-core ]; then
  echo "tests/e2e: run 'npm ci' in tests/e2e first (./dev test does it)" >&2
  exit 1
fi
# Each file starts chains of its own; a failure in one does not hide the other.
status=0
for t in chain.test.mjs manager.test.mjs; do
  node "$t" || { rc=$?; [ "$rc" -eq 77 ] && exit 77; status=$rc; }
done
exit $status
