#!/usr/bin/env bash
# The window's refresh timer while a large download runs: an optimised
# Vellox with its window on Xvfb gets a torrent handed over that libtorrent
# (tests/app/lt_peer.py) seeds on loopback, and downloads it (the seed dials
# the window's listening port). At the end the program prints how late its
# refresh timer fired at worst and on average, its longest refresh and its
# longest wait for the engine lock; this script adds the bytes downloaded
# and the rate (what the seed sent).
#
#   bench/window_timer.sh [VELLOX]          # default: an optimised build in build/bench
#   SIZE_MIB=1024 SECONDS_MAX=600 bench/window_timer.sh
set -euo pipefail
bench_name=window_timer
. "$(dirname "$0")/lib.sh"
size_mib="${SIZE_MIB:-1024}"
seconds_max="${SECONDS_MAX:-600}"
lt_peer="$bench_root/tests/app/lt_peer.py"

bench_vellox "${1:-}"
bench_require /usr/bin/Xvfb /usr/bin/python3 bc
bench_workdir

echo "window_timer: making $size_mib MiB of data" >&2
random_file "$work/seed/big/data.bin" "$((size_mib << 20))"
/usr/bin/python3 "$lt_peer" make "$work/seed/big" "$work/big.torrent" --piece-size 1048576

port="$(free_port)"
/usr/bin/python3 - "$work/settings" "$port" <<'PY'
import os, sys
folder, port = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
def enc(v):
    if isinstance(v, int): return b'i%de' % v
    if isinstance(v, str): v = v.encode()
    if isinstance(v, bytes): return b'%d:%s' % (len(v), v)
    return b'd' + b''.join(enc(k) + enc(v[k]) for k in sorted(v)) + b'e'
with open(os.path.join(folder, 'settings.dat'), 'wb') as f:
    f.write(enc({'bind_port': port, 'net.bind_ip': '127.0.0.1', 'confirm_exit': 0, 'dht': 0,
                 'update_gui_every': 0}))
PY

start_xvfb 1100x660

"$vellox" --settings "$work/settings" 2>"$work/window.err" &
window=$!
bench_pids+=($window)
sleep 2
"$vellox" --settings "$work/settings" --directory "$work/dl" "$work/big.torrent" >/dev/null

/usr/bin/python3 "$lt_peer" seed "$work/big.torrent" "$work/seed" --connect "$port" --report --timeout "$((seconds_max + 60))" \
  >"$work/seed.out" 2>&1 &
bench_pids+=($!)
for _ in $(seq 600); do grep -q SEEDING "$work/seed.out" && break; sleep 0.1; done

echo "window_timer: downloading (at most $seconds_max s)" >&2
start=$(date +%s.%N)
target=$((size_mib << 20))
have=0
while :; do
  sleep 1
  have=$(grep '^SENT' "$work/seed.out" | tail -n 1 | cut -d' ' -f2)
  have=${have:-0}
  now=$(date +%s.%N)
  elapsed=$(echo "$now - $start" | bc)
  [ "${have:-0}" -ge "$target" ] && break
  [ "$(echo "$elapsed >= $seconds_max" | bc)" = 1 ] && break
done
kill -TERM "$window"
wait "$window" || true
echo "downloaded $((have >> 20)) MiB in ${elapsed%.*} s: $(echo "scale=1; $have / 1048576 / $elapsed" | bc) MiB/s"
grep -E "refresh timer|this session" "$work/window.err"
