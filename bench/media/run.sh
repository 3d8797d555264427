#!/usr/bin/env bash
# The gallery and playback of the customer web UI through the tunnel, in
# headless Chromium: a grid of 200 photos until every thumbnail in view is
# shown (cold and warm), and a seek to 90 % of a 200 MB video until it plays,
# on a plain disk and on one with a password. See README.md.
# Usage: bench/media/run.sh [build-dir]   (default: build/default)
# Settings: PHOTOS (200), PHOTO_SOURCES (20: distinct pictures among them),
# VIDEO_MB (200), SEEKS (3), WARM (3: reloads timed warm).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build/default}" && pwd)
PHOTOS=${PHOTOS:-200}
PHOTO_SOURCES=${PHOTO_SOURCES:-20}
VIDEO_MB=${VIDEO_MB:-200}
. "$ROOT/bench/common.sh"
need_apt ffmpeg ffmpeg

# The photos: PHOTO_SOURCES pictures made with libvips, copied under PHOTOS
# names (each name is a thumbnail of its own on the box: its cache is keyed
# by the file, not by the bytes).
mkdir -p "$WORK/photos"
for i in $(seq 1 "$PHOTO_SOURCES"); do make_photo "$WORK/source-$i.jpg" "$i"; done
rm -rf "$WORK/make"
for i in $(seq 1 "$PHOTOS"); do
  cp "$WORK/source-$(( (i - 1) % PHOTO_SOURCES + 1 )).jpg" "$WORK/photos/photo-$(printf %03d "$i").jpg"
done
rm -f "$WORK"/source-*.jpg
# The video: 1280x720 at 25 frames/s, a constant bit rate that makes VIDEO_MB
# in 60 s, the index at the front, a key frame every 2.4 s (phones write one
# every 1-2 s, streaming sites every 2-4 s); 90 % falls 1.2 s after one, so
# the player decodes from there to the point sought.
rate=$((VIDEO_MB * 8 * 1048576 / 60 / 1000))k
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 60 -c:v libx264 -preset ultrafast -g 60 \
  -b:v "$rate" -minrate "$rate" -maxrate "$rate" -bufsize "$rate" -x264-params nal-hrd=cbr \
  -pix_fmt yuv420p -movflags +faststart "$WORK/film.mp4"
echo "made $PHOTOS JPEGs of $(vipsheader -f width "$WORK/photos/photo-001.jpg")x$(vipsheader -f height "$WORK/photos/photo-001.jpg") px ($(du -sh "$WORK/photos" | cut -f1)) and a video of $(du -h "$WORK/film.mp4" | cut -f1)"

env TESSORA_BUILD_DIR="$BUILD_DIR" MEDIA_PHOTOS="$WORK/photos" MEDIA_VIDEO="$WORK/film.mp4" \
  node --experimental-websocket --no-warnings "$ROOT/bench/media/bench.mjs"
