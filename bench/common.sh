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

# make_photo <file> <seed>: a 12 MP JPEG made with libvips (smooth noise in
# three colours plus grain, quality 90), different for each seed.
make_photo() {
  need_apt vips libvips-tools
  local t="$WORK/make" s=$2
  mkdir -p "$t"
  for band in 0 1 2; do vips perlin "$t/p$band.v" 4000 3000 --cell-size 400 --uchar --seed $((s * 3 + band)); done
  vips bandjoin "$t/p0.v $t/p1.v $t/p2.v" "$t/rgb.v"
  vips gaussnoise "$t/grain.v" 4000 3000 --sigma 6 --mean 0
  vips add "$t/rgb.v" "$t/grain.v" "$t/sum.v"
  vips cast "$t/sum.v" "$t/u.v" uchar
  vips copy "$t/u.v" "$1[Q=90]" --interpretation srgb
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start_nginx <worker processes> <http directives> <server directives>: nginx
# on a free loopback port (NGINX_PORT), every file it writes kept in
# $WORK/nginx.
start_nginx() {
  need_apt nginx nginx-light
  NGINX_PORT=$(free_port)
  mkdir -p "$WORK/nginx"
  cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  $2
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $3
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
  pids+=($!)
  wait_port "$NGINX_PORT" || { echo "nginx did not start:" >&2; tail -5 "$WORK/nginx/error.log" >&2; return 1; }
}
