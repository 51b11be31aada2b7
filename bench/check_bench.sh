#!/usr/bin/env bash
# Data check speed: `vellox --check` on a 1 GiB torrent (made by mktorrent)
# against sha1sum over the same files, in the same run, with the peak RSS of
# the checking process. Both read from the page cache (the files are read
# once before the rounds), so the figures compare hashing and I/O paths,
# not the disk.
#
#   bench/check_bench.sh [VELLOX]          # default: an optimised build in build/bench
#   SIZE_MIB=1024 PIECE_EXP=20 ROUNDS=3 bench/check_bench.sh
set -euo pipefail
bench_name=check_bench
. "$(dirname "$0")/lib.sh"
size_mib="${SIZE_MIB:-1024}"
piece_exp="${PIECE_EXP:-20}"
rounds="${ROUNDS:-3}"

bench_vellox "${1:-}"
bench_require mktorrent sha1sum /usr/bin/time
bench_workdir

# Four files of unequal size so that pieces straddle file boundaries.
quarter=$((size_mib * 1024 * 1024 / 4))
random_file "$work/data/a.bin" $((quarter - 12345))
random_file "$work/data/sub/b.bin" $((quarter + 4096))
random_file "$work/data/sub/c.bin" $((quarter + 8249))
random_file "$work/data/d.bin" "$quarter"
mktorrent -l "$piece_exp" -o "$work/data.torrent" "$work/data" >/dev/null
files=("$work/data/a.bin" "$work/data/sub/b.bin" "$work/data/sub/c.bin" "$work/data/d.bin")
bytes=$(cat "${files[@]}" | wc -c)
warm_cache "${files[@]}"

best_sha=""; best_check=""; peak_kib=0
for ((r = 1; r <= rounds; r++)); do
  t0=$(now); sha1sum "${files[@]}" >/dev/null; t1=$(now)
  sha=$(calc "$t1 - $t0")
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$vellox" --check "$work/data.torrent" --directory "$work" >"$work/out" \
    || { cat "$work/out"; echo "check_bench: the check failed" >&2; exit 1; }
  t1=$(now)
  check=$(calc "$t1 - $t0")
  grep -q "Status: Finished" "$work/out" || { cat "$work/out"; exit 1; }
  rss=$(tail -n 1 "$work/rss")
  [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
  printf 'round %d: sha1sum %.3f s, vellox --check %.3f s, peak RSS %d KiB\n' "$r" "$sha" "$check" "$rss"
  if [ -z "$best_sha" ] || [ "$(calc "$sha < $best_sha")" = 1 ]; then best_sha=$sha; fi
  if [ -z "$best_check" ] || [ "$(calc "$check < $best_check")" = 1 ]; then best_check=$check; fi
done

mb=$(calc "$bytes / 1000000")
printf 'data: %d bytes in 4 files, %d KiB pieces\n' "$bytes" $((1 << (piece_exp - 10)))
printf 'sha1sum:        %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_sha")" "$rounds"
printf 'vellox --check: %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_check")" "$rounds"
printf 'ratio check/sha1sum: %.2f\n' "$(calc "$best_sha / $best_check")"
printf 'peak RSS of vellox --check: %.1f MiB\n' "$(calc "$peak_kib / 1024")"
