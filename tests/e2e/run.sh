#!/usr/bin/env bash
# Runs the end-to-end browser tests: tests/e2e/run.sh <build-dir> [test files]
# (chain.test.mjs and manager.test.mjs by default).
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
files=("${@:2}")
[ ${#files[@]} -gt 0 ] || files=(chain.test.mjs manager.test.mjs)
status=0
for t in "${files[@]}"; do
  node "$t" || { rc=$?; [ "$rc" -eq 77 ] && exit 77; status=$rc; }
done
exit $status
