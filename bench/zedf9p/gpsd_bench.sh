#!/usr/bin/env bash
# The receiver driver's decoding against gpsd (Debian's, installed here when missing) on the
# same pseudo-terminal feed: the mixed UBX/NMEA/RTCM3 stream, then UBX alone, ROUNDS rounds
# each. Both readers share the reader cores, the writer has its own core.
# Figures only: nothing here fails on a number.
# Usage: bench/zedf9p/gpsd_bench.sh [build-dir]   (SECONDS_TO_RUN=20, RATE=1000000 bytes/s,
#        READER_CORES=2,3, WRITER_CORE=4, ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}

. "$root/bench/support/common.sh"
need_packages gpsd -- gpsd
echo "machine load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for feed in mixed ubx; do
  for round in $(seq "${ROUNDS:-3}"); do
    "$build/bench/zedf9p/gpsd_feed_bench" /usr/sbin/gpsd "$feed" "${SECONDS_TO_RUN:-20}" "${RATE:-1000000}" \
      "${READER_CORES:-2,3}" "${WRITER_CORE:-4}"
  done
done
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)"
