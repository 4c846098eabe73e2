#!/usr/bin/env bash
# Resident memory of `fixrelay --backend nmea` against gpsd (Debian's) on the same job in
# the same run: each reads the same NMEA feed, once a second, from a pseudo-terminal of its
# own, with no client. Prints both resident sets after the run and their ratio; with
# BY_MAPPING=1 also each one's resident set per mapped file (from /proc/PID/smaps), largest first.
# Figures only: nothing here fails on a number.
# Usage: bench/fixrelay/nmea_memory_bench.sh [build-dir]   (SECONDS_TO_RUN, default 60; FIXRELAY;
#        BY_MAPPING)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
seconds=${SECONDS_TO_RUN:-60}
fixrelay=${FIXRELAY:-$build/apps/fixrelay/fixrelay}

. "$root/bench/support/common.sh"
need_packages gpsd -- gpsd
start_work nmea-bench

# The feed: two pseudo-terminals, the same sentences written to both once a second; what a
# reader writes back (probes) is read and dropped. Their names go to $work/ttys.
/usr/bin/python3 - "$work/ttys" "$seconds" <<'PY' &
import os, select, sys, time, tty
path, seconds = sys.argv[1], int(sys.argv[2]) + 30
pairs = [os.openpty() for _ in range(2)]
for _, slave in pairs:
    tty.setraw(slave)
with open(path + ".tmp", "w") as f:
    f.write("\n".join(os.ttyname(s) for _, s in pairs) + "\n")
os.rename(path + ".tmp", path)

def sentence(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return "$%s*%02X\r\n" % (body, c)

start = time.time()
n = 0
while time.time() - start < seconds:
    t = time.gmtime()
    hms = time.strftime("%H%M%S", t)
    dmy = time.strftime("%d%m%y", t)
    lat = "4807.%03d" % (38 + n % 5)
    feed = "".join(sentence(b) for b in [
        "GPGGA,%s.00,%s,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," % (hms, lat),
        "GPRMC,%s.00,A,%s,N,01131.000,E,0.02,84.4,%s,,,A" % (hms, lat, dmy),
        "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5",
        "GPGSV,2,1,08,04,45,120,44,05,33,062,41,09,60,280,47,12,25,150,38",
        "GPGSV,2,2,08,24,18,310,35,25,71,190,48,29,40,045,43,31,12,230,33",
        "GPVTG,84.4,T,,M,0.02,N,0.04,K,A",
    ]).encode()
    for master, _ in pairs:
        try:
            os.write(master, feed)
        except OSError:
            pass
    n += 1
    deadline = time.time() + 1
    while time.time() < deadline:
        r, _, _ = select.select([m for m, _ in pairs], [], [], max(0, deadline - time.time()))
        for m in r:
            try:
                os.read(m, 4096)
            except OSError:
                pass
PY
pids+=($!)
for i in $(seq 100); do [ -f "$work/ttys" ] && break; sleep 0.1; done
tty_fix=$(sed -n 1p "$work/ttys")
tty_gpsd=$(sed -n 2p "$work/ttys")

mkdir -p "$work/gps"
"$fixrelay" --backend nmea --port "$tty_fix" -l "$(free_port)" -c "$work/gps/parameters.json" \
  >"$work/fixrelay.out" 2>&1 &
pids+=($!)
fix_pid=$!
# -N foreground, -n read without waiting for a client, -b never write to the device.
/usr/sbin/gpsd -N -n -b -S "$(free_port)" -F "$work/gpsd.sock" -P "$work/gpsd.pid" "$tty_gpsd" \
  >"$work/gpsd.out" 2>&1 &
pids+=($!)
gpsd_pid=$!

sleep "$seconds"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fix_kb=$(rss "$fix_pid")
gpsd_kb=$(rss "$gpsd_pid")
if [ "$fix_kb" = 0 ] || [ "$gpsd_kb" = 0 ]; then
  echo "a reader ended early; fixrelay's and gpsd's output:" >&2
  tail -n 5 "$work/fixrelay.out" "$work/gpsd.out" >&2
  exit 1
fi
echo "NMEA feed once a second on a pseudo-terminal, ${seconds} s, no client"
printf '  fixrelay resident  %6d kB\n  gpsd resident      %6d kB\n' "$fix_kb" "$gpsd_kb"
awk -v a="$fix_kb" -v b="$gpsd_kb" 'BEGIN { printf "  ratio fixrelay/gpsd %.2fx\n", a / b }'
# Unnamed mappings (malloc arenas, thread stacks) count together as "[anonymous]".
by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; sub(/.*\//, "", name) }
       /^Rss:/ { kb[name] += $2 }
       END { for (n in kb) if (kb[n] > 0) printf "    %6d kB  %s\n", kb[n], n }' "/proc/$1/smaps" | sort -rn
}
if [ "${BY_MAPPING:-0}" = 1 ]; then
  echo "  fixrelay by mapping:"; by_mapping "$fix_pid"
  echo "  gpsd by mapping:"; by_mapping "$gpsd_pid"
fi
