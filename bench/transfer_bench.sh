#!/usr/bin/env bash
# Loopback transfer speed: one headless Vellox seeds a 1 GiB torrent (1 MiB
# pieces) to another, and in the same run one libtorrent (python3-libtorrent,
# tests/app/lt_peer.py) seeds it to another. Reports MB/s and the CPU seconds
# both ends spent per GiB moved, for each pair, and their ratios. Every
# downloaded copy is compared with the source.
#
# Vellox is also run with "diskio.sleep" 0 (no pause after each disk batch)
# to show whether the disk pacing holds it back.
#
#   bench/transfer_bench.sh [VELLOX]        # default: an optimised build in build/bench
#   SIZE_MIB=256 PIECE_MIB=1 TIMEOUT=900 VARIANTS="default nosleep" bench/transfer_bench.sh
#
# Times: Vellox from the downloader's start to its exit (with --exit-when-done,
# so held writes are on disk); libtorrent from adding the torrent to finishing.
# CPU: the seeder's user+system time during the transfer (from /proc) plus the
# downloader's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${SIZE_MIB:-1024}"
piece_mib="${PIECE_MIB:-1}"
limit="${TIMEOUT:-900}"
variants="${VARIANTS:-default nosleep}"
lt_peer="$root/tests/app/lt_peer.py"

vellox="${1:-}"
if [ -z "$vellox" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELLOX_TESTS=OFF -DVELLOX_BENCH=ON >/dev/null
  cmake --build "$root/build/bench" --target vellox >/dev/null
  vellox="$root/build/bench/vellox"
fi
/usr/bin/python3 -c "import libtorrent" 2>/dev/null || { echo "transfer_bench: python3-libtorrent is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "transfer_bench: /usr/bin/time is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/vellox-transfer-bench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two files of unequal size, so that a piece straddles the boundary.
half=$((size_mib * 1024 * 1024 / 2))
mkdir -p "$work/data/set"
head -c $((half - 54321)) /dev/urandom >"$work/data/set/a.bin"
head -c $((half + 54321)) /dev/urandom >"$work/data/set/b.bin"
bytes=$(cat "$work/data/set/a.bin" "$work/data/set/b.bin" | wc -c)
/usr/bin/python3 "$lt_peer" make "$work/data/set" "$work/set.torrent" --piece-size $((piece_mib << 20))

tck=$(getconf CLK_TCK)
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
cpu_of() { awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
# Waits (bounded) for a line starting with $2 in file $1.
wait_line() {
  local end=$((SECONDS + $3))
  until grep -q "^$2" "$1"; do
    [ $SECONDS -lt $end ] || { echo "transfer_bench: no \"$2\" in $1:" >&2; cat "$1" >&2; return 1; }
    sleep 0.2
  done
}
same_data() {
  cmp -s "$1/a.bin" "$work/data/set/a.bin" && cmp -s "$1/b.bin" "$work/data/set/b.bin" ||
    { echo "transfer_bench: $1 differs from the source" >&2; return 1; }
}

# vellox_run NAME SLEEP_MS|"": prints "seconds cpu".
vellox_run() {
  local name=$1 sleep_ms=$2 d="$work/$1"
  mkdir -p "$d/seed-cfg" "$d/dl-cfg"
  if [ -n "$sleep_ms" ]; then
    printf 'd12:diskio.sleepi%see' "$sleep_ms" >"$d/seed-cfg/settings.dat"
    cp "$d/seed-cfg/settings.dat" "$d/dl-cfg/settings.dat"
  fi
  "$vellox" --headless --settings "$d/seed-cfg" --port 0 --plain --directory "$work/data/set" \
    "$work/set.torrent" >"$d/seed.out" 2>&1 &
  local seed=$!
  pids+=("$seed")
  wait_line "$d/seed.out" "set: complete" 300 >&2
  local port
  port=$(awk '/^Listening on port/ { print $4 }' "$d/seed.out")
  local c0 t0 t1 c1
  c0=$(cpu_of "$seed")
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$d/dl.time" timeout "$limit" "$vellox" --headless --settings "$d/dl-cfg" \
    --port 0 --plain --exit-when-done --directory "$d/dl" --peer "127.0.0.1:$port" "$work/set.torrent" \
    >"$d/dl.out" 2>&1 || { echo "transfer_bench: the $name download failed" >&2; tail -5 "$d/dl.out" >&2; return 1; }
  t1=$(now)
  c1=$(cpu_of "$seed")
  kill -TERM "$seed"
  wait "$seed" || true
  same_data "$d/dl" >&2
  local dl_cpu
  dl_cpu=$(awk 'END { print $1 + $2 }' "$d/dl.time")
  echo "$(calc "$t1 - $t0") $(calc "$c1 - $c0 + $dl_cpu")"
  rm -rf "$d/dl"
}

# libtorrent_run: prints "seconds cpu".
libtorrent_run() {
  local d="$work/lt"
  mkdir -p "$d"
  /usr/bin/python3 "$lt_peer" seed "$work/set.torrent" "$work/data" --timeout "$limit" >"$d/seed.out" 2>&1 &
  local seed=$!
  pids+=("$seed")
  wait_line "$d/seed.out" "SEEDING" 300 >&2
  local port c0 c1
  port=$(awk '/^PORT/ { print $2 }' "$d/seed.out")
  c0=$(cpu_of "$seed")
  /usr/bin/python3 "$lt_peer" download "$work/set.torrent" "$d/dl" --connect "$port" --timeout "$limit" \
    >"$d/dl.out" 2>&1 || { echo "transfer_bench: the libtorrent download failed" >&2; cat "$d/dl.out" >&2; return 1; }
  c1=$(cpu_of "$seed")
  kill -TERM "$seed"
  wait "$seed" || true
  grep -q '^VERIFIED' "$d/dl.out"
  same_data "$d/dl/set" >&2
  # DONE <seconds> seconds <bytes> bytes <cpu> cpu
  awk -v s="$(calc "$c1 - $c0")" '/^DONE/ { print $2, $6 + s }' "$d/dl.out"
  rm -rf "$d/dl"
}

cat "$work/data/set/a.bin" "$work/data/set/b.bin" >/dev/null  # into the page cache
mb=$(calc "$bytes / 1000000")
gib=$(calc "$bytes / 1073741824")
printf 'data: %d bytes in 2 files, %d MiB pieces, loopback\n' "$bytes" "$piece_mib"

read -r lt_s lt_cpu < <(libtorrent_run) || true
[ -n "${lt_cpu:-}" ] || exit 1
printf '%-30s %8.1f MB/s  %6.2f CPU s/GiB  (%.1f s)\n' "libtorrent -> libtorrent" \
  "$(calc "$mb / $lt_s")" "$(calc "$lt_cpu / $gib")" "$lt_s"

for v in $variants; do
  case "$v" in
    default) label="vellox -> vellox"; sleep_ms="" ;;
    nosleep) label="vellox -> vellox, diskio.sleep 0"; sleep_ms=0 ;;
    *) echo "transfer_bench: unknown variant $v" >&2; exit 1 ;;
  esac
  read -r vx_s vx_cpu < <(vellox_run "$v" "$sleep_ms") || true
  [ -n "${vx_cpu:-}" ] || exit 1
  printf '%-30s %8.1f MB/s  %6.2f CPU s/GiB  (%.1f s)\n' "$label" \
    "$(calc "$mb / $vx_s")" "$(calc "$vx_cpu / $gib")" "$vx_s"
  printf '%-30s %8.3f speed, %.2f CPU per GiB (vellox / libtorrent)\n' "  ratio" \
    "$(calc "$lt_s / $vx_s")" "$(calc "$vx_cpu / $lt_cpu")"
done
