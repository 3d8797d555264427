#!/usr/bin/env bash
# Builds the package from the build folder given, checks its files and
# control fields, runs the programs from an extracted copy and lints it.
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cmake --build "$BUILD" --target package_files >/dev/null
(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >/dev/null)
deb=$(ls "$WORK"/out/tessora_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' > "$WORK/files"
for f in usr/bin/tessora-desktop usr/lib/tessora/tessora-desktop usr/lib/tessora/stowd usr/lib/tessora/burrowd \
         usr/share/applications/tessora-desktop.desktop usr/share/icons/hicolor/scalable/apps/tessora-desktop.svg \
         usr/share/icons/hicolor/16x16/apps/tessora-desktop.png usr/share/icons/hicolor/256x256/apps/tessora-desktop.png \
         usr/share/man/man1/tessora-desktop.1.gz usr/share/man/man1/stowd.1.gz usr/share/man/man1/burrowd.1.gz \
         usr/share/doc/tessora/copyright usr/share/doc/tessora/changelog.gz; do
  grep -qx "./$f" "$WORK/files" || fail "missing /$f"
done
# Nothing that starts by itself: no service units, no maintainer scripts.
! grep -q "systemd\|/etc/" "$WORK/files" || fail "ships something that starts by itself"
dpkg-deb -e "$deb" "$WORK/control"
[ "$(ls "$WORK/control")" = "$(printf 'control\nmd5sums')" ] || fail "control files: $(ls "$WORK/control")"

[ "$(dpkg-deb -f "$deb" Package)" = tessora ] || fail "Package"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "Depends lacks Qt: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Version | grep -q '^0\.1\.0+git' || fail "Version $(dpkg-deb -f "$deb" Version)"

# The installed layout works: the programs run from where the package puts them.
dpkg-deb -x "$deb" "$WORK/root"
for p in stowd burrowd; do
  help=$("$WORK/root/usr/lib/tessora/$p" -h 2>&1) || fail "$p -h: $help"
  grep -q "^Usage:" <<<"$help" || fail "$p -h: $help"
done
[ "$(readlink "$WORK/root/usr/bin/tessora-desktop")" = ../lib/tessora/tessora-desktop ] || fail "launcher"
# The unit it prints starts the installed program.
unit=$("$WORK/root/usr/lib/tessora/burrowd" -print-systemd -tunnel-discovery-addr http://localhost:47010)
grep -Fqx "ExecStart=$WORK/root/usr/lib/tessora/burrowd \\" <<<"$unit" || fail "burrowd unit: $unit"
"$(dirname "$0")/headless.sh" "$BUILD" "$WORK/root" "$WORK/headless"
desktop-file-validate "$WORK/root/usr/share/applications/tessora-desktop.desktop"
man=$(zcat "$WORK/root/usr/share/man/man1/stowd.1.gz")
grep -q -- "-port" <<<"$man" || fail "stowd man page"

if ! lint=$(lintian --fail-on error,warning "$deb" 2>&1); then
  echo "$lint" >&2
  fail "lintian"
fi
echo "package: $(basename "$deb") checked"
