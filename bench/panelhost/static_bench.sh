#!/usr/bin/env bash
# Static asset load: panelhost's asset server against nginx serving the same 300 KB file (and
# its .gz twin) in the same run, with wrk on loopback over keep-alive connections, both with
# the same number of threads and pinned to the same cores (wrk on others); nginx is set up as
# Debian ships it (sendfile, tcp_nopush) with no limit on the requests of a connection; then
# the resident memory of an idle panelhost and the live-state WebSocket figure. Per case: requests/s, p99, CPU per request of each server, and
# the ratios panelhost/nginx; where perf can count them, system calls per request. Figures
# only: nothing here fails on a number.
# Usage: bench/panelhost/static_bench.sh [build-dir]
#   (DURATION of a round, ROUNDS, CONNECTIONS, THREADS, ASSET_KB, PANELHOST, SERVER_CORES=2,3,
#   WRK_CORES=4,5, OTHER_CORES=6,7 in the environment; SHOW_ROUNDS=1 prints each round: server,
#   requests, seconds, p99 in us, CPU ticks)
# panelhost's threads other than its I/O threads (its pollers, and the board's programs that
# they start, which on the stand-in board are shell scripts: a third of the process tree's
# samples in a round when they shared the server cores) run on OTHER_CORES; nginx has no such
# work. OTHER_CORES= (empty) leaves them on the server cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)  # absolute: panelhost runs from the site directory
panelhost=${PANELHOST:-$build/apps/panelhost/panelhost}
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
asset_kb=${ASSET_KB:-300}
server_cores=${SERVER_CORES:-2,3}
wrk_cores=${WRK_CORES:-4,5}
other_cores=${OTHER_CORES-6,7}
wrk() { taskset -c "$wrk_cores" "$(type -P wrk)" "$@"; }

. "$root/bench/support/common.sh"
need_packages wrk nginx -- wrk nginx-light
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
start_work panelhost-bench

# The page's files and a script of the given size made of varied identifiers (it compresses
# about as well as real minified code), with its .gz twin.
chmod 755 "$work"  # nginx's workers run as another user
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
  SERIAL_LINK_ADDR=127.0.0.1:1 exec taskset -c "$server_cores" "$panelhost" >"$work/panelhost.out" 2>&1) &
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
  # As Debian's own nginx.conf has them.
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  gzip on;
  # No limit on the requests of one connection (nginx takes no "unlimited"; a billion is
  # more than any round sends), no log.
  keepalive_requests 1000000000;
  access_log off;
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
taskset -c "$server_cores" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=($!)
ng_pid=$!

for i in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$ph_port$asset" && curl -sf -o /dev/null "http://127.0.0.1:$ng_port$asset"; then break; fi
  sleep 0.1
done

for port in "$ph_port" "$ng_port"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$asset")
  if [ "$code" != 200 ]; then echo "the asset answers $code on port $port, not 200" >&2; exit 1; fi
done
for p in "$ph_pid" "$ng_pid"; do
  if ! kill -0 "$p" 2>/dev/null; then
    echo "a server did not start; panelhost's and nginx's output:" >&2
    tail -n 5 "$work/panelhost.out" "$work/nginx/stderr" >&2
    exit 1
  fi
done
# Children inherit the affinity of the thread that starts them.
if [ -n "$other_cores" ]; then
  for t in /proc/"$ph_pid"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null || true)" = http_io ] || taskset -p -c "$other_cores" "${t##*/}" >/dev/null 2>&1 || true
  done
fi
sleep 1
rss_idle=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost idle: resident memory ${rss_idle} kB"

# CPU ticks (user + system) of a server: panelhost's own threads; nginx's master and its
# workers. panelhost's children are the board's short-lived programs: one that ends during
# a round would take its ticks away from the sum and make it wrong (even negative).
ticks() {
  local total=0 p v children=""
  [ "$1" = "$ng_pid" ] && children=$(pgrep -P "$1" || true)
  for p in "$1" $children; do
    v=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null) || continue
    [ -n "$v" ] && total=$((total + v))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run url pid [header] -> "requests seconds p99(us) cpu-ticks" of one wrk run
run() {
  local out t0 t1
  t0=$(ticks "$2")
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$3" "$1")
  else
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  fi
  t1=$(ticks "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "failed answers during the run: $(grep Non-2xx <<<"$out")" >&2; exit 1; fi
  awk -v cpu=$((t1 - t0)) '
    /requests in/ { n = $1; s = $4; sub(/s,?$/, "", s) }
    $1 == "99%" { v = $2; u = 1; if (v ~ /ms$/) u = 1000; else if (v ~ /[0-9]s$/) u = 1000000;
                  sub(/[a-z]+$/, "", v); p = v * u }
    END { print n, s, p, cpu }' <<<"$out"
}

# Rounds alternate between the two servers so that the machine's load falls on both alike.
# Per server: requests/s over all rounds, the median of the rounds' p99, CPU per request.
compare() {  # label header
  local ph=() ng=() r
  for r in $(seq "$rounds"); do
    ph+=("$(run "http://127.0.0.1:$ph_port$asset" "$ph_pid" "${2:-}")")
    ng+=("$(run "http://127.0.0.1:$ng_port$asset" "$ng_pid" "${2:-}")")
  done
  printf '%s\n' "${ph[@]}" | sed 's/^/panelhost /' >"$work/rounds"
  printf '%s\n' "${ng[@]}" | sed 's/^/nginx /' >>"$work/rounds"
  [ -n "${SHOW_ROUNDS:-}" ] && sed "s/^/    round: /" "$work/rounds" >&2
  # Each round's ratios (panelhost's round against the nginx round that followed it).
  for r in $(seq "$rounds"); do
    awk -v a="${ph[$((r - 1))]}" -v b="${ng[$((r - 1))]}" -v r="$r" -v l="$1" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "    round %d (%s): requests/s %.2fx, p99 %.2fx, CPU per request %.2fx\n", r, l,
        (x[1] / x[2]) / (y[1] / y[2]), x[3] / y[3], (x[4] / x[1]) / (y[4] / y[1]) }'
  done
  awk -v hz="$hz" -v l="$1" '
    { n[$1] += $2; s[$1] += $3; cpu[$1] += $5; p[$1, ++k[$1]] = $4 }
    function median(who,   i, j, t, m) {
      m = k[who]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (p[who, j] < p[who, i]) { t = p[who, i]; p[who, i] = p[who, j]; p[who, j] = t }
      return p[who, int((m + 1) / 2)]
    }
    END {
      for (w in n) { rps[w] = n[w] / s[w]; p99[w] = median(w); us[w] = cpu[w] / hz * 1e6 / n[w]
        printf "  %-9s %-9s %10.0f req/s   p99 %8.0f us   CPU %7.1f us/request\n", w, l, rps[w], p99[w], us[w] }
      printf "  ratio panelhost/nginx (%s): requests/s %.2fx, p99 %.2fx, CPU per request %.2fx\n", l,
        rps["panelhost"] / rps["nginx"], p99["panelhost"] / p99["nginx"], us["panelhost"] / us["nginx"]
    }' "$work/rounds"
  # How far one server's rounds stray from each other: the noise that a round's ratio carries
  # before the two servers differ at all.
  awk -v l="$1" '
    { r = $2 / $3; n[$1]++; sum[$1] += r; if (!($1 in lo) || r < lo[$1]) lo[$1] = r; if (r > hi[$1]) hi[$1] = r
      if (!($1 in plo) || $4 < plo[$1]) plo[$1] = $4; if ($4 > phi[$1]) phi[$1] = $4 }
    END { for (w in n) { m = sum[w] / n[w]
      printf "  %-9s rounds among themselves (%s): requests/s %.2f-%.2fx of its mean, p99 %.2fx from best to worst\n",
        w, l, lo[w] / m, hi[w] / m, phi[w] / plo[w] } }' "$work/rounds"
}

# System calls per request of each server's I/O threads (panelhost's "http_io" threads,
# nginx's workers) over one more run, where perf can count them on this machine; each call
# costs far more in a virtual machine than its work. SYSCALLS=0 leaves this out.
io_threads() {  # pid -> comma-separated thread ids
  if [ "$1" = "$ng_pid" ]; then { pgrep -P "$1" || true; } | paste -sd, -; return; fi
  local t
  for t in /proc/"$1"/task/*; do
    if [ "$(cat "$t/comm" 2>/dev/null || true)" = http_io ]; then basename "$t"; fi
  done | paste -sd, -
}
syscalls_per_request() {  # url pid [header] -> calls per request, or "-"
  local tids out n calls
  tids=$(io_threads "$2")
  if [ "${SYSCALLS:-1}" = 0 ] || [ -z "$tids" ] || ! command -v perf >/dev/null; then echo -; return; fi
  perf stat -x, -e raw_syscalls:sys_enter -t "$tids" -o "$work/perf.out" -- sleep 3.5 2>/dev/null &
  local perf_pid=$!
  sleep 0.2
  out=$(wrk -t"$threads" -c"$connections" -d3s ${3:+-H "$3"} "$1" || true)
  wait "$perf_pid" 2>/dev/null || true
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  calls=$(awk -F, '$3 ~ /raw_syscalls/ && $1 ~ /^[0-9]+$/ {print $1}' "$work/perf.out" 2>/dev/null || true)
  if [ -z "$calls" ] || [ -z "$n" ] || [ "$n" = 0 ]; then echo -; return; fi
  awk -v c="$calls" -v n="$n" 'BEGIN { printf "%.1f", c / n }'
}
syscalls() {  # label [header]
  local ph ng
  ph=$(syscalls_per_request "http://127.0.0.1:$ph_port$asset" "$ph_pid" "${2:-}")
  ng=$(syscalls_per_request "http://127.0.0.1:$ng_port$asset" "$ng_pid" "${2:-}")
  [ "$ph" = - ] && [ "$ng" = - ] && return
  echo "  system calls per request of the I/O threads ($1): panelhost $ph, nginx $ng"
}

echo "wrk: $threads threads, $connections connections, $rounds rounds of $duration each; ${asset_kb} KB asset; server threads $threads"
echo "servers on cores $server_cores, wrk on cores $wrk_cores, panelhost's other threads on cores ${other_cores:-$server_cores}; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
compare "plain"
syscalls "plain"
compare ".gz twin" "Accept-Encoding: gzip"
syscalls ".gz twin" "Accept-Encoding: gzip"

rss_after=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost after load: resident memory ${rss_after} kB, threads $(ls /proc/$ph_pid/task | wc -l)"

if [ -z "${PANELHOST:-}" ] && [ -x "$build/bench/panelhost/panelhost_state_ws_bench" ]; then
  taskset -c "$server_cores" "$build/bench/panelhost/panelhost_state_ws_bench" "${STATE_WS_SECONDS:-20}"
fi
