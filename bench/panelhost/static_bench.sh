#!/usr/bin/env bash
# Static asset load: panelhost's asset server against nginx serving the same file in the
# same run, with wrk on loopback; then the resident memory of an idle panelhost and the
# live-state WebSocket figure. Figures only: nothing here fails on a number.
# Usage: bench/panelhost/static_bench.sh [build-dir]   (DURATION, CONNECTIONS, THREADS in the environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "installing wrk and nginx-light for the benchmark"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wrk nginx-light >/dev/null
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/panelhost-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/board/mnt/sdcard" "$work/board/mnt/config/ui"
ph_port=$(free_port)
(cd "$root" && KVR_ROOT="$work/board" PANELHOST_PORT=$ph_port PANELHOST_WORKERS=$threads \
  SERIAL_LINK_ADDR=127.0.0.1:1 exec "$build/apps/panelhost/panelhost" >"$work/panelhost.out" 2>&1) &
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
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$ng_port;
    location /assets/ {
      alias $root/static/assets/;
      gzip_static on;
      add_header Cache-Control "max-age=604800";
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)

for i in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$ph_port/assets/app.js" && curl -sf -o /dev/null "http://127.0.0.1:$ng_port/assets/app.js"; then break; fi
  sleep 0.1
done

sleep 1
rss_idle=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost idle: resident memory ${rss_idle} kB"

run() {  # name url [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$2")
  fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-30s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}

echo "wrk: $threads threads, $connections connections, $duration; server threads $threads"
run "panelhost app.js (plain)" "http://127.0.0.1:$ph_port/assets/app.js"
run "nginx     app.js (plain)" "http://127.0.0.1:$ng_port/assets/app.js"
run "panelhost app.js (gzip)" "http://127.0.0.1:$ph_port/assets/app.js" "Accept-Encoding: gzip"
run "nginx     app.js (gzip)" "http://127.0.0.1:$ng_port/assets/app.js" "Accept-Encoding: gzip"

rss_after=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost after load: resident memory ${rss_after} kB"

if [ -x "$build/bench/panelhost/panelhost_state_ws_bench" ]; then
  "$build/bench/panelhost/panelhost_state_ws_bench" "${STATE_WS_SECONDS:-20}"
fi
