#!/bin/bash
# The updater end to end in its real window: WebDriver, the fake BlueZ and the fake
# glasses, all inside a private network namespace that this script makes for itself.
#
#     tests/e2e/run.sh PATH/TO/quvex-firmware-updater
#
# Screenshots go to ${ARTIFACTS:-<repository>/test-artifacts}/e2e/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 PATH/TO/quvex-firmware-updater" >&2
  exit 2
fi
program=$(realpath "$1")

if [ "${QUVEX_E2E_NETNS:-}" != 1 ]; then
  # The wizard reaches for 192.168.4.1: that address must only ever exist here.
  QUVEX_E2E_NETNS=1 exec unshare --net -- "$0" "$program"
fi

# A fresh namespace holds nothing but a loopback device that is down and has no
# address; anything else is somebody's real network, which this test leaves alone.
links=$(ip -o link show | awk -F': ' '{print $2}')
if [ "$links" != lo ] || ! ip -o link show lo | grep -q 'state DOWN' || [ -n "$(ip -o addr show dev lo)" ]; then
  echo "refusing to run: not in a fresh network namespace (devices: $links)" >&2
  exit 1
fi
ip link set lo up
ip addr add 192.168.4.1/32 dev lo
if { ip -4 -o route show table all; ip -6 -o route show table all; } | grep -v ' dev lo ' | grep -q .; then
  echo "refusing to run: a route leads past lo:" >&2
  ip route show table all >&2
  exit 1
fi

export ARTIFACTS="${ARTIFACTS:-$here/../../test-artifacts}"
exec /usr/bin/python3 "$here/e2e_test.py" "$program"
