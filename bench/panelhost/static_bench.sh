#!/usr/bin/env bash
# Static asset load: panelhost's asset server against nginx serving the same 300 KB file (and
# its .gz twin) in the same run, with wrk on loopback over keep-alive connections, both with
# the same number of threads; then the resident memory of an idle panelhost and the
# live-state WebSocket figure. Per case: requests/s, p99, CPU per request of each server, and
# the ratios panelhost/nginx. Figures only: nothing here fails on a number.
# Usage: bench/panelhost/static_bench.sh [build-dir]
#   (DURATION, CONNECTIONS, THREADS, ASSET_KB, PANELHOST in the environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
panelhost=${PANELHOST:-$build/apps/panelhost/panelhost}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
asset_kb=${ASSET_KB:-300}

. "$root/bench/support/common.sh"
need_packages wrk nginx -- wrk nginx-light
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
start_work panelhost-bench

# The page's files and a script of the given size made of varied identifiers (it compresses
# about as well as real minified code), with its .gz twin.
mkdir -p "$work/site"
cp -r "$root/static" "$work/site/"
/usr/bin/python3 - "$work/site/static/assets/bench.js" "$asset_kb" <<'PY'
import random, sys
path, kb = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["state", "value", "panel", "update", "render", "station", "gravity", "reading", "tilt",
         "level", "window", "document", "element", "listener", "socket", "message", "parse", "json"]
out = []
size = 0
while size < kb * 1024:
    line = "function %s%d(%s){return %s.%s(%d)+%s;}\n" % (
        rng.choice(words), rng.randrange(100000), rng.choice(words), rng.choice(words),
        rng.choice(words), rng.randrange(1000000), rng.choice(words))
    out.append(line)
    size += len(line)
open(path, "w").write("".join(out)[:kb * 1024])
PY
gzip -k -6 "$work/site/static/assets/bench.js"
asset=/assets/bench.js

"$root/sim/board/make-root" "$work/board" --plain-sdcard >/dev/null
ph_port=$(free_port)
(cd "$work/site" && KVR_ROOT="$work/board" PANELHOST_PORT=$ph_port PANELHOST_WORKERS=$threads \
  SERIAL_LINK_ADDR=127.0.0.1:1 exec "$panelhost" >"$work/panelhost.out" 2>&1) &
pids+=($!)
ph_pid=$!

ng_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$ng_port;
    location /assets/ {
      alias $work/site/static/assets/;
      gzip_static on;
      add_header Cache-Control "max-age=604800";
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=($!)
ng_pid=$!

for i in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$ph_port$asset" && curl -sf -o /dev/null "http://127.0.0.1:$ng_port$asset"; then break; fi
  sleep 0.1
done

for p in "$ph_pid" "$ng_pid"; do
  if ! kill -0 "$p" 2>/dev/null; then
    echo "a server did not start; panelhost's and nginx's output:" >&2
    tail -n 5 "$work/panelhost.out" "$work/nginx/stderr" >&2
    exit 1
  fi
done
sleep 1
rss_idle=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost idle: resident memory ${rss_idle} kB"

# CPU ticks (user + system) of a process and its children's threads (nginx's workers).
ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run name url pid [header] -> "requests/s p99(us) CPU-us-per-request"
run() {
  local out t0 t1 reqs rps p99
  t0=$(ticks "$3")
  if [ -n "${4:-}" ]; then
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$4" "$2")
  else
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$2")
  fi
  t1=$(ticks "$3")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" { v = $2; u = 1;
          if (v ~ /us$/) u = 1; else if (v ~ /ms$/) u = 1000; else if (v ~ /s$/) u = 1000000;
          sub(/[a-z]+$/, "", v); print v * u }' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / (n > 0 ? n : 1) }')
  printf '  %-22s %10.0f req/s   p99 %8.0f us   CPU %7.1f us/request\n' "$1" "$rps" "$p99" "$cpu_us" >&2
  echo "$rps $p99 $cpu_us"
}

compare() {  # label header
  local ph ng
  ph=$(run "panelhost $1" "http://127.0.0.1:$ph_port$asset" "$ph_pid" "${2:-}")
  ng=$(run "nginx     $1" "http://127.0.0.1:$ng_port$asset" "$ng_pid" "${2:-}")
  awk -v p="$ph" -v n="$ng" -v l="$1" 'BEGIN { split(p, a, " "); split(n, b, " ");
    printf "  ratio panelhost/nginx (%s): requests/s %.2fx, p99 %.2fx, CPU per request %.2fx\n",
      l, a[1] / b[1], a[2] / b[2], a[3] / b[3] }'
}

echo "wrk: $threads threads, $connections connections, $duration; ${asset_kb} KB asset; server threads $threads"
compare "plain"
compare ".gz twin" "Accept-Encoding: gzip"

rss_after=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost after load: resident memory ${rss_after} kB, threads $(ls /proc/$ph_pid/task | wc -l)"

if [ -z "${PANELHOST:-}" ] && [ -x "$build/bench/panelhost/panelhost_state_ws_bench" ]; then
  "$build/bench/panelhost/panelhost_state_ws_bench" "${STATE_WS_SECONDS:-20}"
fi
