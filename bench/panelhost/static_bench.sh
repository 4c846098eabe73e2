#!/usr/bin/env bash
# Static asset load: panelhost's asset server against nginx serving the same files in the same
# run, with wrk on loopback over keep-alive connections, both with the same number of threads and
# pinned to the same cores (wrk on others, enough of them that the client is not what limits the
# rate: each case says how busy wrk's cores were); nginx is set up as Debian ships it (sendfile,
# tcp_nopush) with no limit on the requests of a connection. Cases: a 300 KB script plain and
# as its .gz twin (about 68 KB), and scripts made to have twins of about 4 KB and 44 KB, each
# in both layouts of panelhost's other threads (below); then the resident memory of an idle
# panelhost and the live-state WebSocket figure. Per case: requests/s, p99, CPU per request of
# each server, and the ratios panelhost/nginx; where perf can count them, system calls per
# request. Figures only: nothing here fails on a number.
# Usage: bench/panelhost/static_bench.sh [build-dir]
#   (DURATION of a round, ROUNDS, CONNECTIONS, THREADS (of each server), WRK_THREADS (one per
#   wrk core unless given), ASSET_KB, TWIN_KB="4 44" (the sizes of
#   the further twins), PANELHOST, PANELHOST_BEFORE (a second build of panelhost that takes its
#   rounds beside the first: a before and an after in one run), SERVER_CORES=2,3, WRK_CORES=0,1,4,5,
#   OTHER_CORES=6,7, LAYOUTS="shipped moved" in the environment; SHOW_ROUNDS=1 prints each
#   round: server, requests, seconds, p99 in us, CPU ticks)
# Layouts: "shipped" leaves panelhost's threads other than its I/O threads (its pollers, and the
# board's programs that they start, which on the stand-in board are shell scripts) on the server
# cores, where they run as the program ships; "moved" puts them on OTHER_CORES (none given: the
# shipped layout only). nginx has no such work.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)  # absolute: panelhost runs from the site directory
panelhost=${PANELHOST:-$build/apps/panelhost/panelhost}
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
asset_kb=${ASSET_KB:-300}
twin_kbs=${TWIN_KB-4 44}
server_cores=${SERVER_CORES:-2,3}
wrk_cores=${WRK_CORES:-0,1,4,5}
wrk_core_count=$(tr , '\n' <<<"$wrk_cores" | grep -c .)
wrk_threads=${WRK_THREADS:-$wrk_core_count}
other_cores=${OTHER_CORES-6,7}
layouts=${LAYOUTS:-shipped moved}
[ -z "$other_cores" ] && layouts=shipped
wrk() { taskset -c "$wrk_cores" "$(type -P wrk)" "$@"; }

. "$root/bench/support/common.sh"
need_packages wrk nginx -- wrk nginx-light
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
start_work panelhost-bench

# The page's files and scripts made of varied identifiers (they compress about as well as real
# minified code): bench.js of the given size, and for each size in TWIN_KB one whose .gz twin
# (gzip -6) has about that size; each with its twin.
chmod 755 "$work"  # nginx's workers run as another user
mkdir -p "$work/site"
cp -r "$root/static" "$work/site/"
/usr/bin/python3 - "$work/site/static/assets" "$asset_kb" $twin_kbs <<'PY'
import gzip, random, sys
folder, kb, twins = sys.argv[1], int(sys.argv[2]), [int(t) for t in sys.argv[3:]]
def script(size):
    rng = random.Random(7)
    words = ["state", "value", "panel", "update", "render", "station", "gravity", "reading", "tilt",
             "level", "window", "document", "element", "listener", "socket", "message", "parse", "json"]
    out = []
    n = 0
    while n < size:
        line = "function %s%d(%s){return %s.%s(%d)+%s;}\n" % (
            rng.choice(words), rng.randrange(100000), rng.choice(words), rng.choice(words),
            rng.choice(words), rng.randrange(1000000), rng.choice(words))
        out.append(line)
        n += len(line)
    return "".join(out)[:size]
open(folder + "/bench.js", "w").write(script(kb * 1024))
for t in twins:
    lo, hi = 1, 64 * t * 1024  # the plain size whose twin first reaches t KB
    while lo < hi:
        mid = (lo + hi) // 2
        if len(gzip.compress(script(mid).encode(), 6)) < t * 1024: lo = mid + 1
        else: hi = mid
    open("%s/twin%d.js" % (folder, t), "w").write(script(lo))
PY
for f in "$work"/site/static/assets/bench.js "$work"/site/static/assets/twin*.js; do gzip -k -6 "$f"; done
gz_kb() { echo $(( ($(stat -c %s "$work/site/static/assets/$1.gz") + 512) / 1024 )); }

"$root/sim/board/make-root" "$work/board" --plain-sdcard >/dev/null
# start_panelhost BINARY -> sets $started_port and $started_pid
start_panelhost() {
  started_port=$(free_port)
  (cd "$work/site" && KVR_ROOT="$work/board" PANELHOST_PORT=$started_port PANELHOST_WORKERS=$threads \
    SERIAL_LINK_ADDR=127.0.0.1:1 exec taskset -c "$server_cores" "$1" >"$work/panelhost-$started_port.out" 2>&1) &
  pids+=($!)
  started_pid=$!
}
start_panelhost "$panelhost"
ph_port=$started_port ph_pid=$started_pid
names=(panelhost) ports=("$ph_port") spids=("$ph_pid")
if [ -n "${PANELHOST_BEFORE:-}" ]; then
  start_panelhost "$PANELHOST_BEFORE"
  names+=(before) ports+=("$started_port") spids+=("$started_pid")
fi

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
names+=(nginx) ports+=("$ng_port") spids+=("$ng_pid")
asset=/assets/bench.js

up() { for port in "${ports[@]}"; do curl -sf -o /dev/null "http://127.0.0.1:$port$asset" || return 1; done; }
for i in $(seq 100); do
  if up; then break; fi
  sleep 0.1
done

for port in "${ports[@]}"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$asset")
  if [ "$code" != 200 ]; then echo "the asset answers $code on port $port, not 200" >&2; exit 1; fi
done
for p in "${spids[@]}"; do
  if ! kill -0 "$p" 2>/dev/null; then
    echo "a server did not start; panelhost's and nginx's output:" >&2
    tail -n 5 "$work"/panelhost-*.out "$work/nginx/stderr" >&2
    exit 1
  fi
done
# place LAYOUT: panelhost's threads other than its I/O threads on the server cores (shipped) or
# on OTHER_CORES (moved). Children inherit the affinity of the thread that starts them.
place() {
  local cores=$server_cores p t
  [ "$1" = moved ] && cores=$other_cores
  for p in "${spids[@]}"; do
    [ "$p" = "$ng_pid" ] && continue
    for t in /proc/"$p"/task/*; do
      [ "$(cat "$t/comm" 2>/dev/null || true)" = http_io ] || taskset -p -c "$cores" "${t##*/}" >/dev/null 2>&1 || true
    done
  done
}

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

# run url pid [header] -> "requests seconds p99(us) cpu-ticks wrk-busy" of one wrk run
# (wrk-busy: the share of its cores' time that wrk used)
run() {
  local out t0 t1 TIMEFORMAT='%U %S'
  t0=$(ticks "$2")
  { time out=$(wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency ${3:+-H "$3"} "$1" 2>"$work/wrk.err"); } 2>"$work/wrk.time"
  t1=$(ticks "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "failed answers during the run: $(grep Non-2xx <<<"$out")" >&2; exit 1; fi
  awk -v cpu=$((t1 - t0)) -v cores="$wrk_core_count" -v busy="$(cat "$work/wrk.time")" '
    /requests in/ { n = $1; s = $4; sub(/s,?$/, "", s) }
    $1 == "99%" { v = $2; u = 1; if (v ~ /ms$/) u = 1000; else if (v ~ /[0-9]s$/) u = 1000000;
                  sub(/[a-z]+$/, "", v); p = v * u }
    END { split(busy, b, " "); print n, s, p, cpu, (b[1] + b[2]) / (s * cores) }' <<<"$out"
}

# Rounds alternate between the servers so that the machine's load falls on all alike.
# Per server: requests/s over all rounds, the median of the rounds' p99, CPU per request.
compare() {  # label path [header]
  local r k line
  : >"$work/rounds"
  for r in $(seq "$rounds"); do
    for k in "${!names[@]}"; do
      line=$(run "http://127.0.0.1:${ports[$k]}$2" "${spids[$k]}" "${3:-}")
      echo "${names[$k]} $r $line" >>"$work/rounds"
    done
  done
  [ -n "${SHOW_ROUNDS:-}" ] && sed "s/^/    round: /" "$work/rounds" >&2
  # Each round's ratios (a panelhost's round against the nginx round of the same turn).
  awk -v l="$1" '
    { who[$1]; n[$1, $2] = $3; s[$1, $2] = $4; p[$1, $2] = $5; c[$1, $2] = $6; if ($2 > last) last = $2 }
    END { for (r = 1; r <= last; r++) for (w in who) if (w != "nginx")
      printf "    round %d (%s): %s requests/s %.2fx, p99 %.2fx, CPU per request %.2fx\n", r, l, w,
        (n[w, r] / s[w, r]) / (n["nginx", r] / s["nginx", r]), p[w, r] / p["nginx", r],
        (c[w, r] / n[w, r]) / (c["nginx", r] / n["nginx", r]) }' "$work/rounds" | sort -s -k2,2n
  awk -v hz="$hz" -v l="$1" '
    { n[$1] += $3; s[$1] += $4; cpu[$1] += $6; p[$1, ++k[$1]] = $5 }
    function median(who,   i, j, t, m) {
      m = k[who]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (p[who, j] < p[who, i]) { t = p[who, i]; p[who, i] = p[who, j]; p[who, j] = t }
      return p[who, int((m + 1) / 2)]
    }
    END {
      for (w in n) { rps[w] = n[w] / s[w]; p99[w] = median(w); us[w] = cpu[w] / hz * 1e6 / n[w]
        printf "  %-9s %-14s %10.0f req/s   p99 %8.0f us   CPU %7.1f us/request\n", w, l, rps[w], p99[w], us[w] }
      for (w in n) if (w != "nginx")
        printf "  ratio %s/nginx (%s): requests/s %.2fx, p99 %.2fx, CPU per request %.2fx\n", w, l,
          rps[w] / rps["nginx"], p99[w] / p99["nginx"], us[w] / us["nginx"]
    }' "$work/rounds"
  # The client's share of its cores: near 1 it, not the server, sets these rounds' rate.
  awk -v l="$1" '$7 > b { b = $7 } END { printf "  wrk busy (%s): at most %.0f%% of its cores in a round%s\n", l, b * 100,
    (b > 0.9 ? " - the client limits these rounds" : "") }' "$work/rounds"
  # How far one server's rounds stray from each other: the noise that a round's ratio carries
  # before the servers differ at all.
  awk -v l="$1" '
    { r = $3 / $4; n[$1]++; sum[$1] += r; if (!($1 in lo) || r < lo[$1]) lo[$1] = r; if (r > hi[$1]) hi[$1] = r
      if (!($1 in plo) || $5 < plo[$1]) plo[$1] = $5; if ($5 > phi[$1]) phi[$1] = $5 }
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
  out=$(wrk -t"$wrk_threads" -c"$connections" -d3s ${3:+-H "$3"} "$1" || true)
  wait "$perf_pid" 2>/dev/null || true
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  calls=$(awk -F, '$3 ~ /raw_syscalls/ && $1 ~ /^[0-9]+$/ {print $1}' "$work/perf.out" 2>/dev/null || true)
  if [ -z "$calls" ] || [ -z "$n" ] || [ "$n" = 0 ]; then echo -; return; fi
  awk -v c="$calls" -v n="$n" 'BEGIN { printf "%.1f", c / n }'
}
syscalls() {  # label path [header]
  local k out=""
  for k in "${!names[@]}"; do
    out+=" ${names[$k]} $(syscalls_per_request "http://127.0.0.1:${ports[$k]}$2" "${spids[$k]}" "${3:-}"),"
  done
  grep -q '[0-9]' <<<"$out" || return 0
  echo "  system calls per request of the I/O threads ($1):${out%,}"
}

echo "wrk: $wrk_threads threads, $connections connections, $rounds rounds of $duration each; server threads $threads"
echo "servers on cores $server_cores, wrk on cores $wrk_cores; ${asset_kb} KB asset with a $(gz_kb bench.js) KB twin$(for t in $twin_kbs; do echo -n ", a $(gz_kb twin$t.js) KB twin"; done)"
[ -n "${PANELHOST_BEFORE:-}" ] && echo "before: $PANELHOST_BEFORE"
gz="Accept-Encoding: gzip"
for layout in $layouts; do
  place "$layout"
  sleep 1
  if [ "$layout" = shipped ]; then
    echo "layout shipped: panelhost's other threads on the server cores $server_cores; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
  else
    echo "layout moved: panelhost's other threads on cores $other_cores; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
  fi
  [ "$layout" = "${layouts%% *}" ] && echo "panelhost idle: resident memory $(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status) kB"
  compare "plain" "$asset"
  syscalls "plain" "$asset"
  compare ".gz $(gz_kb bench.js) KB" "$asset" "$gz"
  syscalls ".gz $(gz_kb bench.js) KB" "$asset" "$gz"
  for t in $twin_kbs; do
    compare ".gz $(gz_kb twin$t.js) KB" "/assets/twin$t.js" "$gz"
    syscalls ".gz $(gz_kb twin$t.js) KB" "/assets/twin$t.js" "$gz"
  done
  echo "  machine load after the layout: $(cut -d' ' -f1-3 /proc/loadavg)"
done

rss_after=$(awk '/VmRSS/ {print $2}' /proc/$ph_pid/status)
echo "panelhost after load: resident memory ${rss_after} kB, threads $(ls /proc/$ph_pid/task | wc -l)"

if [ -z "${PANELHOST:-}" ] && [ -x "$build/bench/panelhost/panelhost_state_ws_bench" ]; then
  taskset -c "$server_cores" "$build/bench/panelhost/panelhost_state_ws_bench" "${STATE_WS_SECONDS:-20}"
fi
