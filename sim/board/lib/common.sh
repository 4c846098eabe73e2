# Shared by every board stand-in program. Sourced after the stub has set $board_root
# and $prog. Never touches anything outside the board root.

state_dir=$board_root/var/lib/board-sim
calls_log=$board_root/var/log/board-sim/calls.log

# Escape one argument for the calls log: backslash, TAB and line feed.
board_escape() {
  printf '%sX' "$1" | sed -e 's/\\/\\\\/g' -e 's/\t/\\t/g' | sed -e ':a' -e '$!{N;ba' -e '}' -e 's/\n/\\n/g' -e 's/X$//'
}

# One line per call: time, program, arguments, TAB separated. Only an argument that needs
# escaping starts programs: every call of every stand-in passes here.
board_log_call() {
  [ -d "${calls_log%/*}" ] || mkdir -p "${calls_log%/*}"
  line="$(date +%s.%N)	$prog"
  for a in "$@"; do
    case $a in
      *\\* | *"	"* | *"
"*) a=$(board_escape "$a") ;;
    esac
    line="$line	$a"
  done
  printf '%s\n' "$line" >>"$calls_log"
}

# An absolute path below the board root, unless it already lies there.
board_path() {
  case $1 in
    "$board_root"/*) printf '%s' "$1" ;;
    /*) printf '%s%s' "$board_root" "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}

file_line() {  # file_line FILE DEFAULT; the first line, as head -n 1 gives it, without a program
  if [ -f "$1" ]; then
    v=
    if IFS= read -r v <"$1"; then
      printf '%s\n' "$v"
    else
      printf '%s' "$v"
    fi
  else
    printf '%s\n' "$2"
  fi
}

state_get() {  # state_get NAME DEFAULT
  file_line "$state_dir/$1" "$2"
}

state_set() {  # state_set NAME VALUE
  [ -d "$state_dir" ] || mkdir -p "$state_dir"
  printf '%s\n' "$2" >"$state_dir/$1"
}

# Hold, delay, failure and canned-output switches, looked up for each key in turn
# (the most specific first). A hold keeps the program waiting for as long as its file
# exists, so that a test lets it go when it has seen what it waits for. Exits when a
# failure or an output switch applies.
board_switches() {
  for k in "$@"; do
    if [ -f "$state_dir/hold/$k" ]; then
      while [ -f "$state_dir/hold/$k" ]; do sleep 0.05; done
      break
    fi
  done
  for k in "$@"; do
    for f in "$state_dir/delay/$k.once" "$state_dir/delay/$k"; do
      if [ -f "$f" ]; then
        secs=$(head -n 1 "$f")
        case $f in *.once) rm -f "$f" ;; esac
        sleep "${secs:-0}"
        break 2
      fi
    done
  done
  for k in "$@"; do
    for f in "$state_dir/fail/$k.once" "$state_dir/fail/$k"; do
      if [ -f "$f" ]; then
        status=$(head -n 1 "$f")
        tail -n +2 "$f" >&2
        case $f in *.once) rm -f "$f" ;; esac
        exit "${status:-1}"
      fi
    done
  done
  for k in "$@"; do
    if [ -f "$state_dir/out/$k" ]; then
      cat "$state_dir/out/$k"
      exit 0
    fi
  done
}

# Common prologue: record the call, then apply the switches of the given keys.
board_begin() {  # board_begin KEY... -- ARGS...
  keys=
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    keys="$keys $1"
    shift
  done
  [ $# -gt 0 ] && shift
  board_log_call "$@"
  # shellcheck disable=SC2086
  board_switches $keys
}

# One line in the board's journal, in the short-precise form.
journal_append() {  # journal_append IDENT MESSAGE
  host=$(file_line "$board_root/mnt/calib/admin/hostname" "")
  [ -n "$host" ] || host=grav-07
  [ -d "$board_root/var/log" ] || mkdir -p "$board_root/var/log"
  printf '%s %s %s: %s\n' "$(date -u '+%b %d %H:%M:%S.%6N')" "$host" "$1" "$2" \
    >>"$board_root/var/log/journal.txt"
}

# The control client of the instrument stand-in.
sim_ctl() {
  bin=${KVR_SIM_BIN:-}
  if [ -z "$bin" ]; then
    bin=$(command -v instrument-sim 2>/dev/null || true)
  fi
  if [ -z "$bin" ]; then
    echo "instrument-sim not found (set KVR_SIM_BIN)" >&2
    return 1
  fi
  "$bin" ctl "$@"
}

# A text as the service manager writes it into a unit instance name: "/" becomes "-";
# bytes other than ASCII letters, digits, ":", "_" and a "." that is not first become "\xNN".
unit_escape() {
  # Most names are left as they are: then no program is started.
  case $1 in
    "" | .* | *[!A-Za-z0-9:_.]*) ;;
    *)
      printf '%s' "$1"
      return
      ;;
  esac
  printf '%s' "$1" | od -An -v -tx1 | LC_ALL=C awk '
BEGIN { hex = "0123456789abcdef"; ORS = ""; n = 0 }
{
  for (k = 1; k <= NF; k++) {
    h = $k
    v = (index(hex, substr(h, 1, 1)) - 1) * 16 + index(hex, substr(h, 2, 1)) - 1
    c = sprintf("%c", v)
    if (v == 47) print "-"
    else if (c ~ /^[A-Za-z0-9:_]$/ || (c == "." && n > 0)) print c
    else print "\\x" h
    n++
  }
}'
}

# A unit instance name as the service manager hands it to the unit (every "\xNN" back to
# its byte).
unit_unescape() {
  case $1 in
    *\\x*) ;;
    *)
      printf '%s' "$1"
      return
      ;;
  esac
  printf '%s' "$1" | LC_ALL=C awk '
BEGIN { hex = "0123456789abcdef"; ORS = "" }
{
  if (NR > 1) print "\n"
  s = $0; out = ""
  while ((i = index(s, "\\x")) > 0) {
    h = tolower(substr(s, i + 2, 2))
    a = index(hex, substr(h, 1, 1)); b = index(hex, substr(h, 2, 1))
    if (length(h) == 2 && a > 0 && b > 0) {
      out = out substr(s, 1, i - 1) sprintf("%c", (a - 1) * 16 + b - 1); s = substr(s, i + 4)
    } else {
      out = out substr(s, 1, i + 1); s = substr(s, i + 2)
    }
  }
  print out s
}'
}
