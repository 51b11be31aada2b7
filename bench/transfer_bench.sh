#!/usr/bin/env bash
# Loopback transfer speed between pairs of peers, all in one run on the same
# data (1 GiB in two files, 1 MiB pieces by default):
#
#   lt-lt   libtorrent seeds to libtorrent (the reference)
#   vx-vx   headless Vellox seeds to headless Vellox
#   lt-vx   libtorrent seeds to Vellox
#   vx-lt   Vellox seeds to libtorrent
#   vx-lp   Vellox seeds to libtorrent dialling with the plain handshake (not
#           a default pair: libtorrent dials with the encrypted handshake,
#           which Vellox answers choosing plaintext; this pair shows the
#           transfer without that exchange)
#
# libtorrent is python3-libtorrent through tests/app/lt_peer.py. A second
# Vellox build can run beside the first as "vb" (VELLOX_BASE=path), so that a
# change is compared with the build before it in the same run: PAIRS="vb-vb vx-vx".
#
#   bench/transfer_bench.sh [VELLOX]        # default: an optimised build in build/bench
#   SIZE_MIB=256 PIECE_MIB=1 TIMEOUT=900 PAIRS="lt-lt vx-vx" REPEAT=2 bench/transfer_bench.sh
#   SLEEP_MS=0 ...                          # every Vellox with "diskio.sleep" 0
#
# Columns, one row per pair:
#   MB/s       the data's size over the downloader's "complete" time: from
#              adding the torrent until every piece is verified and every
#              block written to the files (in the page cache; nothing synced).
#              Vellox: its "Added" line to its "<name>: complete" line on
#              stdout (each line time-stamped as it arrives). libtorrent: the
#              "DONE" of tests/app/lt_peer.py, its "finished" state followed
#              by the release of its files, which waits for the writes still
#              queued in its disk threads.
#   exit       Vellox downloaders only: from the process start to its exit
#              with --exit-when-done, which adds the start-up, the queue start
#              and the sync of the written files before resume.dat.
#   CPU s/GiB  the CPU seconds both ends spent per GiB moved: the seeder's
#              user+system time over the transfer from /proc, plus the
#              downloader's whole run (libtorrent's up to DONE, without the
#              re-check).
#   seed CPU   the seeder's share of it, per GiB.
#   peak RSS   the downloader's peak resident memory.
#   1st block  the time from the connection until the seeder has sent its
#              first block (the kernel's per-connection byte counts from ss,
#              sampled every 20 ms).
#   speed/lt, CPU/lt  the ratios to lt-lt (from the "complete" times).
# Every downloaded copy is compared with the source.
set -euo pipefail
bench_name=transfer_bench
. "$(dirname "$0")/lib.sh"
size_mib="${SIZE_MIB:-1024}"
piece_mib="${PIECE_MIB:-1}"
limit="${TIMEOUT:-900}"
pairs="${PAIRS:-lt-lt vx-vx lt-vx vx-lt}"
repeat="${REPEAT:-1}"
sleep_ms="${SLEEP_MS:-}"
lt_peer="$bench_root/tests/app/lt_peer.py"

bench_vellox "${1:-}"
vellox_base="${VELLOX_BASE:-}"
/usr/bin/python3 -c "import libtorrent" 2>/dev/null || bench_fail "python3-libtorrent is not installed"
bench_require /usr/bin/time
bench_workdir

# Two files of unequal size, so that a piece straddles the boundary.
half=$((size_mib * 1024 * 1024 / 2))
random_file "$work/data/set/a.bin" $((half - 54321))
random_file "$work/data/set/b.bin" $((half + 54321))
bytes=$(cat "$work/data/set/a.bin" "$work/data/set/b.bin" | wc -c)
/usr/bin/python3 "$lt_peer" make "$work/data/set" "$work/set.torrent" --piece-size $((piece_mib << 20))

tck=$(getconf CLK_TCK)
cpu_of() { awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
# Waits (bounded) for a line starting with $2 in file $1.
wait_line() {
  local end=$((SECONDS + $3))
  until grep -qs "^$2" "$1"; do
    [ $SECONDS -lt $end ] || { echo "transfer_bench: no \"$2\" in $1:" >&2; cat "$1" >&2; return 1; }
    sleep 0.2
  done
}
same_data() {
  cmp -s "$1/a.bin" "$work/data/set/a.bin" && cmp -s "$1/b.bin" "$work/data/set/b.bin" ||
    { echo "transfer_bench: $1 differs from the source" >&2; return 1; }
}
binary_of() { if [ "$1" = vb ]; then echo "$vellox_base"; else echo "$vellox"; fi; }
settings_into() {
  mkdir -p "$1"
  [ -z "$sleep_ms" ] || printf 'd12:diskio.sleepi%see' "$sleep_ms" >"$1/settings.dat"
}

# start_seed KIND DIR: sets seed_pid and seed_port.
start_seed() {
  local kind=$1 d=$2
  mkdir -p "$d"
  if [ "$kind" = lt ]; then
    /usr/bin/python3 "$lt_peer" seed "$work/set.torrent" "$work/data" --timeout "$limit" >"$d/seed.out" 2>&1 &
    seed_pid=$!
    bench_pids+=("$seed_pid")
    wait_line "$d/seed.out" "SEEDING" 300
    seed_port=$(awk '/^PORT/ { print $2 }' "$d/seed.out")
  else
    settings_into "$d/seed-cfg"
    "$(binary_of "$kind")" --headless --settings "$d/seed-cfg" --port 0 --plain --directory "$work/data/set" \
      "$work/set.torrent" >"$d/seed.out" 2>&1 &
    seed_pid=$!
    bench_pids+=("$seed_pid")
    wait_line "$d/seed.out" "set: complete" 300
    seed_port=$(awk '/^Listening on port/ { print $4 }' "$d/seed.out")
  fi
}

# Seconds from the first connection on the seeder's port until the seeder
# has sent 16 KiB (a block) on it, from the kernel's count of each
# connection's sent bytes; sampled every 20 ms and bounded by 60 s. Runs in
# the background and writes the result to $2.
watch_first_block() {
  local port=$1 out=$2 connected="" lines sent
  for _ in $(seq 3000); do
    lines=$(ss -tinH state established "( sport = :$port )" 2>/dev/null)
    if [ -n "$lines" ] && [ -z "$connected" ]; then connected=$(now); fi
    sent=$(awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_sent:/) { split($i, a, ":"); s += a[2] } } END { print s + 0 }' <<<"$lines")
    if [ "$sent" -ge 16384 ]; then
      calc "$(now) - ${connected:-$(now)}" >"$out"
      return
    fi
    sleep 0.02
  done
  echo nan >"$out"
}

# Each line of stdin with the time it arrived in front (seconds since 1970).
stamp_lines() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# run_pair SEED DL: prints "seconds exit_seconds cpu seed_cpu peak_rss_kib first_block_s".
run_pair() {
  local s=$1 l=$2 d="$work/run-$1-$2"
  rm -rf "$d"
  mkdir -p "$d"
  start_seed "$s" "$d/seed" >&2
  local c0 c1 t0 t1 dl_cpu rss secs
  c0=$(cpu_of "$seed_pid")
  watch_first_block "$seed_port" "$d/first" &
  local watcher=$!
  t0=$(now)
  if [ "$l" = lt ] || [ "$l" = lp ]; then
    local plain=()
    [ "$l" = lt ] || plain=(--plain)
    /usr/bin/time -f "%U %S %M" -o "$d/dl.time" /usr/bin/python3 "$lt_peer" download "$work/set.torrent" "$d/dl" \
      --connect "$seed_port" --timeout "$limit" "${plain[@]}" >"$d/dl.out" 2>&1 ||
      { echo "transfer_bench: the $s-$l download failed" >&2; cat "$d/dl.out" >&2; return 1; }
    grep -q '^VERIFIED' "$d/dl.out"
  else
    settings_into "$d/dl-cfg"
    /usr/bin/time -f "%U %S %M" -o "$d/dl.time" timeout "$limit" "$(binary_of "$l")" --headless \
      --settings "$d/dl-cfg" --port 0 --plain --exit-when-done --directory "$d/dl/set" \
      --peer "127.0.0.1:$seed_port" "$work/set.torrent" 2>&1 | stamp_lines >"$d/dl.out" ||
      { echo "transfer_bench: the $s-$l download failed" >&2; tail -5 "$d/dl.out" >&2; return 1; }
  fi
  t1=$(now)
  c1=$(cpu_of "$seed_pid")
  wait "$watcher" || true
  kill -TERM "$seed_pid"
  wait "$seed_pid" || true
  same_data "$d/dl/set" >&2
  # libtorrent's own time excludes the interpreter's start and the re-check.
  if [ "$l" = lt ] || [ "$l" = lp ]; then
    secs=$(awk '/^DONE/ { print $2 }' "$d/dl.out")
    exit_s=-
    # The re-check's CPU is not the transfer's: take the CPU at DONE.
    dl_cpu=$(awk '/^DONE/ { print $6 }' "$d/dl.out")
  else
    secs=$(awk '$2 == "Added" { a = $1 } $2 == "set:" && $3 == "complete" { c = $1 } END { if (a && c) print c - a }' \
      "$d/dl.out")
    [ -n "$secs" ] || { echo "transfer_bench: no \"Added\" or \"complete\" line from $s-$l" >&2; return 1; }
    exit_s=$(calc "$t1 - $t0")
    dl_cpu=$(awk 'END { print $1 + $2 }' "$d/dl.time")
  fi
  rss=$(awk 'END { print $3 }' "$d/dl.time")
  echo "$secs $exit_s $(calc "$c1 - $c0 + $dl_cpu") $(calc "$c1 - $c0") $rss $(cat "$d/first")"
  rm -rf "$d"
}

name_of() {
  case "$1" in lt) echo libtorrent ;; lp) echo "libtorrent (plain)" ;; vx) echo vellox ;; vb) echo vellox-base ;; esac
}

warm_cache "$work/data/set/a.bin" "$work/data/set/b.bin"
mb=$(calc "$bytes / 1000000")
gib=$(calc "$bytes / 1073741824")
printf 'data: %d bytes in 2 files, %d MiB pieces, loopback%s\n' "$bytes" "$piece_mib" \
  "${sleep_ms:+, diskio.sleep $sleep_ms}"
printf '%-28s %9s %9s %9s %9s %11s %11s %9s %9s\n' pair MB/s exit "CPU s/GiB" "seed CPU" "peak RSS" "1st block" \
  "speed/lt" "CPU/lt"

lt_s="" lt_cpu=""
for round in $(seq "$repeat"); do
  for p in $pairs; do
    s=${p%-*} l=${p#*-}
    case "$s$l" in
      *vb*) [ -n "$vellox_base" ] || { echo "transfer_bench: $p needs VELLOX_BASE" >&2; exit 1; } ;;
    esac
    read -r secs exit_s cpu seed_cpu rss first < <(run_pair "$s" "$l") || true
    [ -n "${first:-}" ] || exit 1
    if [ "$p" = lt-lt ]; then lt_s=$secs lt_cpu=$cpu; fi
    ratio_speed="-" ratio_cpu="-"
    if [ -n "$lt_s" ]; then
      ratio_speed=$(calc "$lt_s / $secs" | xargs printf '%.2f')
      ratio_cpu=$(calc "$cpu / $lt_cpu" | xargs printf '%.2f')
    fi
    [ "$exit_s" = - ] || exit_s=$(printf '%.2f s' "$exit_s")
    printf '%-28s %9.1f %9s %9.2f %9.2f %8.1f MiB %9.2f s %9s %9s\n' "$(name_of "$s") -> $(name_of "$l")" \
      "$(calc "$mb / $secs")" "$exit_s" "$(calc "$cpu / $gib")" "$(calc "$seed_cpu / $gib")" "$(calc "$rss / 1024")" \
      "$first" "$ratio_speed" \
      "$ratio_cpu"
    unset secs exit_s cpu seed_cpu rss first
  done
done
