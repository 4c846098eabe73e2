#!/bin/sh
# Board stand-in of the system upgrade script.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
here=$(cd "$here" && pwd)
case $here in */usr/bin | */usr/sbin) own=${here%/usr/*} ;; *) own=${here%/*} ;; esac
board_root=${KVR_ROOT:-$own}
board_root=${board_root%/}
[ -f "$board_root/lib/board-sim/common.sh" ] || board_root=$own
prog=upgrade_system.py
. "$board_root/lib/board-sim/common.sh"
verb=${1:-}
board_begin "upgrade_system.py.$verb" upgrade_system.py -- "$@"

case $verb in
  validate | prepare) ;;
  reboot)
    state_set bootstate pending
    rm -f "$board_root/mnt/other_root/etc/update_written"
    ;;
  finalise) state_set bootstate good ;;
  revert) state_set bootstate reverted ;;
  *)
    echo "upgrade_system: unknown verb '$verb'" >&2
    exit 2
    ;;
esac
echo "upgrade_system: $verb ok"
