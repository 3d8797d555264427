#!/usr/bin/env bash
# Thumbnails of 12 MP JPEGs, measured side by side in one run: stowd's
# "GET /thumbnail" (256 px, no password, nothing cached: each round touches
# the files, which gives them new cache keys) against vipsthumbnail over the
# same files in one process and ImageMagick's `convert -thumbnail`, one
# process per file as servers that shell out run it. The pictures are made
# here with libvips (smooth noise in three colours plus grain, saved at
# quality 90), nothing is downloaded.
# Usage: bench/thumbnails/run.sh [build-dir]   (default: build/default)
# Settings: FILES (24), ROUNDS (3), SIZE (256).
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build/default}
FILES=${FILES:-24}
ROUNDS=${ROUNDS:-3}
SIZE=${SIZE:-256}
. "$ROOT/bench/lib.sh"
need_apt vipsthumbnail libvips-tools
need_apt convert imagemagick

mkdir -p "$WORK/disk/photos" "$WORK/out"
for i in $(seq 1 "$FILES"); do make_photo "$WORK/disk/photos/$i.jpg" "$i"; done
rm -rf "$WORK/make"
echo "made $FILES JPEGs of $(vipsheader -f width "$WORK/disk/photos/1.jpg")x$(vipsheader -f height "$WORK/disk/photos/1.jpg") px, $(du -sh "$WORK/disk/photos" | cut -f1) in all"

start_stowd "$WORK/disk" "" -thumbnail-cache-dir "$WORK/thumbs"
export STOWD_PORT TOKEN FILES SIZE

# Prints thumbnails per second of one pass over every file.
stowd_pass() {  # stowd_pass <in flight>
  touch "$WORK"/disk/photos/*.jpg
  python3 - "$1" <<'PY'
import base64, http.client, os, sys, threading, time
port, token, files, size = int(os.environ["STOWD_PORT"]), os.environ["TOKEN"], int(os.environ["FILES"]), os.environ["SIZE"]
inflight = int(sys.argv[1])
todo = list(range(1, files + 1))
lock = threading.Lock()
failed = []
def worker():
    conn = http.client.HTTPConnection("127.0.0.1", port)
    while True:
        with lock:
            if not todo: return
            i = todo.pop(0)
        path = base64.b64encode(("/home/photos/%d.jpg" % i).encode()).decode()
        conn.request("GET", "/thumbnail", headers={"X-Box-Api-Token": token, "x-file-path": path,
                     "X-Initialization-Vector": base64.b64encode(b"\7" * 16).decode(), "x-thumbnail-size": size})
        r = conn.getresponse(); body = r.read()
        if r.status != 200 or body[:2] != b"\xff\xd8": failed.append((i, r.status))
start = time.monotonic()
ts = [threading.Thread(target=worker) for _ in range(inflight)]
for t in ts: t.start()
for t in ts: t.join()
took = time.monotonic() - start
if failed: sys.exit("failed: %r" % failed)
print("%.2f" % (files / took))
PY
}
per_second() {  # per_second <start ns> <end ns>
  awk -v n="$FILES" -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", n / ((b - a) / 1e9) }'
}
vips_pass() {
  local t0 t1; t0=$(date +%s%N)
  vipsthumbnail -s "$SIZE" -o "$WORK/out/%s-v.jpg[Q=80,strip]" "$WORK"/disk/photos/*.jpg
  t1=$(date +%s%N); per_second "$t0" "$t1"
}
convert_pass() {
  local t0 t1 f; t0=$(date +%s%N)
  for f in "$WORK"/disk/photos/*.jpg; do
    convert "$f" -thumbnail "${SIZE}x${SIZE}" -quality 80 "$WORK/out/$(basename "$f" .jpg)-c.jpg"
  done
  t1=$(date +%s%N); per_second "$t0" "$t1"
}

stowd_pass 1 >/dev/null  # warm: the files in the page cache, the server's libraries loaded
declare -a S1 S2 V C
for r in $(seq 1 "$ROUNDS"); do
  S1+=("$(stowd_pass 1)"); V+=("$(vips_pass)"); C+=("$(convert_pass)"); S2+=("$(stowd_pass 2)")
  echo "round $r: stowd ${S1[-1]}/s (2 in flight: ${S2[-1]}/s), vipsthumbnail ${V[-1]}/s, convert ${C[-1]}/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ms1=$(median "${S1[@]}"); ms2=$(median "${S2[@]}"); mv=$(median "${V[@]}"); mc=$(median "${C[@]}")
echo "median thumbnails per second ($FILES files, ${SIZE} px, $ROUNDS rounds, $(nproc) cores):"
echo "  stowd, one at a time: $ms1; two in flight: $ms2; vipsthumbnail: $mv; convert -thumbnail: $mc"
echo -n "stowd (one at a time) / vipsthumbnail: "; ratio "$ms1" "$mv" 0.8
echo -n "stowd (one at a time) / convert:       "; ratio "$ms1" "$mc" 3
