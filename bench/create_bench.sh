#!/usr/bin/env bash
# Torrent creation speed: `vellox --create` against mktorrent with one
# hashing thread (-t 1) and with two (-t 2), on the same folder (1 GiB in
# four files by default, 1 MiB pieces) read from the page cache, in the same
# run, with the peak RSS of `vellox --create`. Every torrent made must carry
# the same info hash as mktorrent's.
#
#   bench/create_bench.sh [VELLOX]        # default: an optimised build in build/bench
#   SIZE_MIB=2048 PIECE_EXP=20 ROUNDS=3 bench/create_bench.sh
set -euo pipefail
bench_name=create_bench
. "$(dirname "$0")/lib.sh"
size_mib="${SIZE_MIB:-1024}"
piece_exp="${PIECE_EXP:-20}"
rounds="${ROUNDS:-3}"

bench_vellox "${1:-}"
bench_require mktorrent /usr/bin/time /usr/bin/python3
bench_workdir

quarter=$((size_mib * 1024 * 1024 / 4))
random_file "$work/data/a.bin" $((quarter - 12345))
random_file "$work/data/sub/b.bin" $((quarter + 4096))
random_file "$work/data/sub/c.bin" $((quarter + 8249))
random_file "$work/data/d.bin" "$quarter"
bytes=$(cat "$work"/data/a.bin "$work"/data/sub/b.bin "$work"/data/sub/c.bin "$work"/data/d.bin | wc -c)

info_hash() {
  /usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' "$1"
}

best_t1=""; best_t2=""; best_vx=""; peak_kib=0
better() { [ -z "$1" ] || [ "$(calc "$2 < $1")" = 1 ]; }
for ((r = 1; r <= rounds; r++)); do
  rm -f "$work"/*.torrent
  t0=$(now); mktorrent -t 1 -l "$piece_exp" -o "$work/t1.torrent" "$work/data" >/dev/null; t1=$(now)
  mk1=$(calc "$t1 - $t0")
  t0=$(now); mktorrent -t 2 -l "$piece_exp" -o "$work/t2.torrent" "$work/data" >/dev/null; t1=$(now)
  mk2=$(calc "$t1 - $t0")
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$vellox" --create "$work/data" --piece-length $((1 << piece_exp)) \
    --output "$work/vx.torrent" >"$work/out" 2>&1 || { cat "$work/out"; bench_fail "the creation failed"; }
  t1=$(now)
  vx=$(calc "$t1 - $t0")
  rss=$(tail -n 1 "$work/rss")
  [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
  [ "$(info_hash "$work/vx.torrent")" = "$(info_hash "$work/t1.torrent")" ] || bench_fail "the info hashes differ"
  printf 'round %d: mktorrent -t 1 %.3f s, mktorrent -t 2 %.3f s, vellox --create %.3f s, peak RSS %d KiB\n' \
    "$r" "$mk1" "$mk2" "$vx" "$rss"
  if better "$best_t1" "$mk1"; then best_t1=$mk1; fi
  if better "$best_t2" "$mk2"; then best_t2=$mk2; fi
  if better "$best_vx" "$vx"; then best_vx=$vx; fi
done

mb=$(calc "$bytes / 1000000")
printf 'data: %d bytes in 4 files, %d KiB pieces\n' "$bytes" $((1 << (piece_exp - 10)))
printf 'mktorrent -t 1: %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_t1")" "$rounds"
printf 'mktorrent -t 2: %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_t2")" "$rounds"
printf 'vellox --create:%8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_vx")" "$rounds"
printf 'ratio create/mktorrent -t 1: %.2f\n' "$(calc "$best_t1 / $best_vx")"
printf 'ratio create/mktorrent -t 2: %.2f\n' "$(calc "$best_t2 / $best_vx")"
printf 'peak RSS of vellox --create: %.1f MiB\n' "$(calc "$peak_kib / 1024")"
