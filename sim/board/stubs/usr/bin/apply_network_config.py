#!/bin/sh
# Board stand-in of the network apply script: reads the saved Wi-Fi wish and sets the link state.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
here=$(cd "$here" && pwd)
case $here in */usr/bin | */usr/sbin) own=${here%/usr/*} ;; *) own=${here%/*} ;; esac
board_root=${KVR_ROOT:-$own}
board_root=${board_root%/}
[ -f "$board_root/lib/board-sim/common.sh" ] || board_root=$own
prog=apply_network_config.py
. "$board_root/lib/board-sim/common.sh"
board_begin apply_network_config.py -- "$@"

conf=$board_root/mnt/config/admin/network_config.json
if [ ! -f "$conf" ]; then
  echo "No network configuration at /mnt/config/admin/network_config.json" >&2
  exit 1
fi
flat=$(tr -d '\n' <"$conf")
radio=$(printf '%s' "$flat" | sed -n 's/.*"radio_enabled"[[:space:]]*:[[:space:]]*\(true\|false\).*/\1/p')
ap=$(printf '%s' "$flat" | sed -n 's/.*"ap"[[:space:]]*:[[:space:]]*{[[:space:]]*"enabled"[[:space:]]*:[[:space:]]*\(true\|false\).*/\1/p')
first=$(printf '%s' "$flat" | sed -n 's/.*"networks"[[:space:]]*:[[:space:]]*\[[[:space:]]*{[[:space:]]*"ssid"[[:space:]]*:[[:space:]]*"\(\([^"\\]\|\\.\)*\)".*/\1/p')
rfkill=$board_root/sys/class/rfkill/rfkill0
[ -d "$rfkill" ] || mkdir -p "$rfkill"
if [ "$radio" = false ]; then
  echo 1 >"$rfkill/soft"
else
  echo 0 >"$rfkill/soft"
fi
if [ -n "$first" ] && [ "$radio" != false ]; then
  state_set wifi connected
  state_set wifi_ssid "$first"
else
  state_set wifi disconnected
fi
if [ "$ap" = true ] && [ "$radio" != false ]; then
  state_set ap on
else
  state_set ap off
fi
echo "Network configuration applied"
