# Shared by the benchmark scripts: Debian packages installed when missing, a work
# directory removed at the end together with the processes started, free loopback ports.

# need_packages PROGRAM... -- PACKAGE...: installs the packages when a program is missing.
need_packages() {
  local progs=() missing=0
  while [ "$1" != -- ]; do progs+=("$1"); shift; done
  shift
  for p in "${progs[@]}"; do
    command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || missing=1
  done
  [ "$missing" = 0 ] && return 0
  echo "installing $* for the benchmark"
  local sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # A fresh machine may have no package lists yet.
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# start_work NAME: sets $work to a new directory; the processes whose ids are added to
# $pids are ended and the directory removed when the script ends.
pids=()
start_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
