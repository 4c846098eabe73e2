#!/usr/bin/env bash
# lookup_cycles_bench against name servers that never answer: in a mount and network namespace
# of its own (root), /etc/resolv.conf names a server on the loopback that takes every query and
# answers none, with a resolver that gives up only after 300 s (30 s, 10 attempts).
# Figures only: nothing here fails on a number.
# Usage: bench/zedf9p/lookup_cycles_bench.sh [build-dir] [cycles [every [host...]]]
#        (LOOKUP_CYCLES_BENCH: another build's program)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
shift || true
program=${LOOKUP_CYCLES_BENCH:-$build/bench/zedf9p/lookup_cycles_bench}
[ "$(id -u)" -eq 0 ] || { echo "needs root (a namespace of its own for /etc/resolv.conf)" >&2; exit 2; }

. "$root/bench/support/common.sh"
start_work lookup-bench
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:10\n' >"$work/resolv.conf"
cat >"$work/silent_dns.py" <<'PY'
import socket, sys
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(1000)
open(sys.argv[1], "w").close()
while True:
    udp.recvfrom(4096)  # taken, never answered
PY
unshare -m -n --propagation private bash -c '
  set -e
  ip link set lo up
  mount --bind "$1/resolv.conf" /etc/resolv.conf
  python3 "$1/silent_dns.py" "$1/ready" & dns=$!
  for i in $(seq 100); do [ -f "$1/ready" ] && break; sleep 0.1; done
  shift
  "$@" || status=$?
  kill $dns
  exit ${status:-0}
' lookup-bench "$work" "$program" "$@"
