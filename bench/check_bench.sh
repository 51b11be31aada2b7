#!/usr/bin/env bash
# Data check speed: `vellox --check` on a 1 GiB torrent (made by mktorrent)
# against sha1sum, one `openssl sha1` over the same files and two `openssl
# sha1` processes side by side (each over half of the files), in the same
# run, with the peak RSS of the checking process. All read from the page
# cache (the files are read once before the rounds), so the figures compare
# hashing and I/O paths, not the disk.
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
bench_require mktorrent sha1sum openssl /usr/bin/time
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

best_sha=""; best_check=""; best_ossl=""; best_ossl2=""; peak_kib=0
better() { [ -z "$1" ] || [ "$(calc "$2 < $1")" = 1 ]; }
for ((r = 1; r <= rounds; r++)); do
  t0=$(now); sha1sum "${files[@]}" >/dev/null; t1=$(now)
  sha=$(calc "$t1 - $t0")
  t0=$(now); openssl sha1 "${files[@]}" >/dev/null; t1=$(now)
  ossl=$(calc "$t1 - $t0")
  t0=$(now)
  openssl sha1 "${files[0]}" "${files[1]}" >/dev/null &
  half=$!
  openssl sha1 "${files[2]}" "${files[3]}" >/dev/null
  wait "$half"
  t1=$(now)
  ossl2=$(calc "$t1 - $t0")
  if better "$best_ossl" "$ossl"; then best_ossl=$ossl; fi
  if better "$best_ossl2" "$ossl2"; then best_ossl2=$ossl2; fi
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$vellox" --check "$work/data.torrent" --directory "$work" >"$work/out" \
    || { cat "$work/out"; echo "check_bench: the check failed" >&2; exit 1; }
  t1=$(now)
  check=$(calc "$t1 - $t0")
  grep -q "Status: Finished" "$work/out" || { cat "$work/out"; exit 1; }
  rss=$(tail -n 1 "$work/rss")
  [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
  printf 'round %d: sha1sum %.3f s, openssl sha1 %.3f s, two openssl sha1 %.3f s, vellox --check %.3f s, peak RSS %d KiB\n' \
    "$r" "$sha" "$ossl" "$ossl2" "$check" "$rss"
  if [ -z "$best_sha" ] || [ "$(calc "$sha < $best_sha")" = 1 ]; then best_sha=$sha; fi
  if [ -z "$best_check" ] || [ "$(calc "$check < $best_check")" = 1 ]; then best_check=$check; fi
done

mb=$(calc "$bytes / 1000000")
printf 'data: %d bytes in 4 files, %d KiB pieces\n' "$bytes" $((1 << (piece_exp - 10)))
printf 'sha1sum:        %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_sha")" "$rounds"
printf 'vellox --check: %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_check")" "$rounds"
printf 'openssl sha1:    %8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_ossl")" "$rounds"
printf 'two openssl sha1:%8.1f MB/s (best of %d)\n' "$(calc "$mb / $best_ossl2")" "$rounds"
printf 'ratio check/sha1sum: %.2f\n' "$(calc "$best_sha / $best_check")"
printf 'ratio check/openssl sha1: %.2f\n' "$(calc "$best_ossl / $best_check")"
printf 'ratio check/two openssl sha1: %.2f\n' "$(calc "$best_ossl2 / $best_check")"
printf 'peak RSS of vellox --check: %.1f MiB\n' "$(calc "$peak_kib / 1024")"
