#!/usr/bin/env bash
# Runs the web UI's module tests (codec, protocol, sign-in) under Node.
# Needs node >= 20 and python3 with the cryptography package; exits non-zero
# on any failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v node >/dev/null; then
  echo "tests/webui: node (>= 20) is not installed" >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "tests/webui: node $(node --version) is too old, need >= 20" >&2
  exit 1
fi
exec node --test tests/webui/
