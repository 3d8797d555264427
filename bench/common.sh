# Shared by every benchmark: installing tools, a work folder with the
# started processes cleaned up on exit, free ports and waiting for them.
set -euo pipefail

need_apt() {  # need_apt <command> <package>...
  local cmd=$1; shift
  command -v "$cmd" >/dev/null || [ -x "/usr/sbin/$cmd" ] && return 0
  local SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-bench.XXXXXX")
chmod 755 "$WORK"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
