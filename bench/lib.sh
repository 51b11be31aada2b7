# Shared by the bench scripts; sourced, never run. The sourcing script sets
# `set -euo pipefail` and its own name in $bench_name first.
#
# What it gives: the Vellox to measure (an optimised build unless named), a
# work folder removed at exit together with the background processes listed
# in $bench_pids, timing and arithmetic helpers, random data files, a free
# loopback port and an Xvfb display.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_pids=()

# bench_fail TEXT...: the message on stderr, then exit 1.
bench_fail() {
  echo "$bench_name: $*" >&2
  exit 1
}

# bench_require TOOL...: each an executable path or a command on PATH.
bench_require() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null || bench_fail "$t is not installed"; done
}

# bench_vellox [PATH]: sets $vellox to PATH, or builds an optimised Vellox
# in build/bench and sets $vellox to it.
bench_vellox() {
  vellox="${1:-}"
  [ -z "$vellox" ] || return 0
  cmake -S "$bench_root" -B "$bench_root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELLOX_TESTS=OFF -DVELLOX_BENCH=ON >/dev/null
  cmake --build "$bench_root/build/bench" --target vellox >/dev/null
  vellox="$bench_root/build/bench/vellox"
}

# bench_workdir: sets $work to a fresh folder; at exit the processes in
# $bench_pids are stopped and the folder is removed.
bench_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/vellox-$bench_name-XXXXXX")"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# random_file PATH BYTES: that many random bytes at PATH, its folder made.
random_file() {
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/urandom >"$1"
}

# warm_cache FILE...: reads the files once, so that every round reads them
# from the page cache.
warm_cache() { cat "$@" >/dev/null; }

# free_port: a TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_xvfb WIDTHxHEIGHT: an Xvfb server on a display it picks itself,
# stopped at exit; exports DISPLAY for the programs started after it.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  bench_pids+=($!)
  local _
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || bench_fail "Xvfb gave no display"
  export DISPLAY=":$(head -n 1 "$work/display")"
  unset XDG_RUNTIME_DIR
}
