#!/usr/bin/env bash
# Installs everything the programs and their tests need on Debian 12 (as root):
# the Debian packages listed in debian-packages.txt and the npm packages of the page
# and of the page tests. Only what is missing is installed: Debian packages that are not
# there, and npm packages of a folder whose node_modules is missing or no longer matches
# its lock file. Usage: install-deps.sh [FOLDER...] (npm folders of this repository;
# all of them when none is given).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

missing=()
for pkg in $(grep -v '^#' "$here/debian-packages.txt"); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as locked.
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(firmware-updater/web url/tests/differential launcher/tests/page)
for dir in "${folders[@]}"; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    if ! reason="$(/usr/bin/python3 "$here/npm-as-locked.py" "$root/$dir")"; then
      echo "Installing the npm packages of $dir: $reason."
      (cd "$root/$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
