#!/usr/bin/env bash
# Installs what is needed, builds, and starts the whole package on the user's display:
# a demo installation of the launcher (version 0.1.0) in the user's data folder, whose
# configured program is the firmware updater and whose update feed is served here on
# loopback with a newer version 0.2.0. Choose "Update" in the tray menu to watch the
# launcher update and restart itself; "Quit" ends it, and this script with it (status 0,
# its work folder removed). Packages are installed only when missing: the Debian ones
# and the page's npm packages (when their lock file has changed), so that a later run
# works offline.
#
# QUVEX_DEMO_BUILD: the folder of a finished build to take the programs from; the
# build is then left out (the demo's own test uses it).
# QUVEX_DEMO_DOWNLOAD_SECONDS: how long the feed takes to serve a package (6 unless set).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
package_id=QuvexLauncherDemo
channel=demo

"$here/install-deps.sh" firmware-updater/web
if [ -n "${QUVEX_DEMO_BUILD:-}" ]; then
  build="$QUVEX_DEMO_BUILD"
else
  build="$root/build"
  "$here/build.sh" default
fi

data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share"
install_root="$data/$package_id"
work="$(mktemp -d "${TMPDIR:-/tmp}/quvex-demo-XXXXXX")"
server_pid=""
waiter_pid=""
# The script ends with its own status: the clean-up's kill and wait (a stopped server's
# 143) must neither change it nor end the clean-up early.
cleanup() {
  local status=$?
  set +e
  for pid in $waiter_pid $server_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# The feed: a loopback web server on a free port, serving the feed folder; a package
# takes a few seconds, so that the status window's progress can be watched.
mkdir "$work/feed" "$work/package"
cat >"$work/feed/index.html" <<'EOF'
<!doctype html><meta charset="utf-8"><title>Quvex launcher demo</title>
<h1>Quvex launcher demo</h1><p>"Launch" in the tray menu opened this page, served on loopback.</p>
EOF
/usr/bin/python3 -u "$here/demo-feed.py" "$work/feed" "${QUVEX_DEMO_DOWNLOAD_SECONDS:-6}" >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.log" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the feed server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
base="http://127.0.0.1:$port"

# The package: the launcher, the firmware updater beside it (found there first) and the
# settings, which ship with the program.
cp "$build/launcher/native/quvex-launcher" "$build/firmware-updater/native/quvex-firmware-updater" "$work/package/"
cat >"$work/package/appsettings.json" <<EOF
{"url": "$base/", "exename": "quvex-firmware-updater", "update_url": "$base/", "create_system_tray": true}
EOF
pack() {
  "$build/update/quvex-pack" --input "$work/package" --id "$package_id" --version "$1" --channel "$channel" \
    --main quvex-launcher --output "$work/feed/quvex-launcher-$1.zip" --feed "$2" >/dev/null
}
pack 0.1.0 "$work/feed-0.1.0.json"
cp "$work/feed-0.1.0.json" "$work/feed-0.2.0.json"
pack 0.2.0 "$work/feed-0.2.0.json"
# Until the start-up check is done the feed holds the installed version only, so the
# newer one is left for "Update".
cp "$work/feed-0.1.0.json" "$work/feed/releases.$channel.json"

# A fresh demo installation (an earlier one of this demo is replaced).
if [ -f "$install_root/staging-id" ]; then
  rm -rf "$install_root"
fi
"$build/update/quvex-install" "$work/feed/quvex-launcher-0.1.0.zip" --root "$install_root"

echo "Demo installation: $install_root"
echo "Feed: $base/releases.$channel.json"
echo "The launcher stops every running quvex-firmware-updater and starts its own."
echo "Choose \"Update\" in its tray menu to update it to 0.2.0, \"Quit\" to end."
echo

# The launcher runs in its version folder. What it and its successors print goes into
# the log and is shown from there (through a pipe, the demo would last as long as any
# helper process of their web views holds it). The newer release goes into the feed
# once the start-up check has ended.
log="$work/launcher.log"
: >"$log"
tail -n +1 -f --pid=$$ "$log" &
(
  for _ in $(seq 600); do
    if grep -qx -e "No updates found" -e "Remote is empty" "$log" 2>/dev/null; then
      cp "$work/feed-0.2.0.json" "$work/feed/releases.$channel.json.new"
      mv "$work/feed/releases.$channel.json.new" "$work/feed/releases.$channel.json"
      echo "(demo) version 0.2.0 is now in the feed: choose \"Update\"."
      exit 0
    fi
    sleep 0.2
  done
) &
waiter_pid=$!
(cd "$install_root/current" && exec ./quvex-launcher </dev/null >>"$log" 2>&1)
# After an update the updater program, then the new version carry on: the demo lasts
# while a program of the installation runs.
while [ -n "$(find /proc/[0-9]*/exe -maxdepth 0 -lname "$install_root/*" -print -quit 2>/dev/null)" ]; do
  sleep 0.5
done
