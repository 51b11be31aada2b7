#!/usr/bin/env bash
# Idle cost of many seeding torrents: `vellox --headless` and libtorrent's
# Python binding hold the same torrents (small files, no trackers, no DHT, no
# peers) side by side in one run. After both have checked their data and
# settled, the same window measures for each process its CPU time
# (/proc/PID/stat), its wake-ups (the context switches of all its threads,
# /proc/PID/task/*/status) and its resident memory (VmRSS), printed with
# Vellox's figures as ratios of libtorrent's.
#
#   bench/idle_bench.sh [VELLOX]              # default: an optimised build in build/bench
#   COUNTS="1 1000 2000" WINDOW=60 bench/idle_bench.sh
set -euo pipefail
bench_name=idle_bench
. "$(dirname "$0")/lib.sh"
counts="${COUNTS:-1 1000 2000}"
window="${WINDOW:-60}"
settle="${SETTLE:-10}"

bench_vellox "${1:-}"
bench_require /usr/bin/python3
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || bench_fail "python3-libtorrent is not installed"
bench_workdir

# make_torrents N FOLDER: N single-file torrents of 64 KiB each (32 KiB
# pieces) with their data, as FOLDER/torrents/tNNNNN.torrent and FOLDER/data.
make_torrents() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os, sys, libtorrent as lt
n, folder = int(sys.argv[1]), sys.argv[2]
os.makedirs(folder + "/data", exist_ok=True)
os.makedirs(folder + "/torrents", exist_ok=True)
for i in range(n):
    name = "f%05d.bin" % i
    with open(folder + "/data/" + name, "wb") as f:
        f.write(os.urandom(65536))
    fs = lt.file_storage()
    lt.add_files(fs, folder + "/data/" + name)
    ct = lt.create_torrent(fs, 32768, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, folder + "/data")
    with open(folder + "/torrents/t%05d.torrent" % i, "wb") as f:
        f.write(lt.bencode(ct.generate()))
EOF
}

# The libtorrent side: every torrent started (not auto-managed), listening
# on loopback, no DHT, LSD, UPnP or NAT-PMP. Writes "ready" to FILE once
# every torrent seeds, then sleeps until stopped.
libtorrent_holder() {
  exec /usr/bin/python3 - "$@" <<'EOF'
import glob, sys, time, libtorrent as lt
folder, ready = sys.argv[1], sys.argv[2]
s = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                "enable_upnp": False, "enable_natpmp": False, "alert_mask": 0,
                "active_limit": 100000, "active_seeds": 100000})
handles = []
for path in sorted(glob.glob(folder + "/torrents/*.torrent")):
    p = lt.add_torrent_params()
    p.ti = lt.torrent_info(path)
    p.save_path = folder + "/data"
    p.flags &= ~lt.torrent_flags.auto_managed
    p.flags &= ~lt.torrent_flags.paused
    handles.append(s.add_torrent(p))
for _ in range(6000):
    if all(h.status().is_seeding for h in handles):
        break
    time.sleep(0.1)
open(ready, "w").write("ready\n")
while True:
    time.sleep(3600)
EOF
}

# proc_sample PID: "cpu_ticks wakeups rss_kib" of the process now.
proc_sample() {
  /usr/bin/python3 - "$1" <<'EOF'
import glob, sys
pid = sys.argv[1]
stat = open("/proc/%s/stat" % pid).read()
fields = stat[stat.rindex(")") + 2:].split()
ticks = int(fields[11]) + int(fields[12])
wakeups = 0
for status in glob.glob("/proc/%s/task/*/status" % pid):
    try:
        for line in open(status):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                wakeups += int(line.split()[1])
    except OSError:
        pass
rss = 0
for line in open("/proc/%s/status" % pid):
    if line.startswith("VmRSS:"):
        rss = int(line.split()[1])
print(ticks, wakeups, rss)
EOF
}

hz=$(getconf CLK_TCK)
# ratio A B: A / B with two decimals, "-" when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo "load before the run: $(uptime)"
for n in $counts; do
  dir="$work/n$n"
  make_torrents "$n" "$dir"
  # All of them seed: the queue's limit of active torrents is lifted first
  # (a short run that only saves the setting).
  "$vellox" --headless --settings "$dir/vx" --port 0 --plain >"$dir/vx-setup.out" 2>&1 &
  setup=$!
  for _ in $(seq 100); do
    "$vellox" --control --settings "$dir/vx" set max_active_torrent 100000 >/dev/null 2>&1 && break
    sleep 0.1
  done
  "$vellox" --control --settings "$dir/vx" exit >/dev/null 2>&1 || true
  wait "$setup" || true

  "$vellox" --headless --settings "$dir/vx" --port 0 --plain --directory "$dir/data" "$dir"/torrents/*.torrent \
    >"$dir/vx.out" 2>&1 &
  vx_pid=$!
  bench_pids+=("$vx_pid")
  libtorrent_holder "$dir" "$dir/lt.ready" >"$dir/lt.out" 2>&1 &
  lt_pid=$!
  bench_pids+=("$lt_pid")

  # Settled: libtorrent seeds everything and Vellox lists every torrent complete.
  for _ in $(seq 1200); do
    kill -0 "$vx_pid" 2>/dev/null || { cat "$dir/vx.out"; bench_fail "Vellox ended"; }
    [ ! -f "$dir/vx.out" ] || ! grep -q "Unable to load" "$dir/vx.out" || { head "$dir/vx.out"; bench_fail "Vellox refused a torrent"; }
    if [ -s "$dir/lt.ready" ]; then
      seeding=$("$vellox" --control --settings "$dir/vx" list 2>/dev/null | awk -F'|' '$4 == 1000' | wc -l || true)
      [ "$seeding" -ge "$n" ] && break
    fi
    sleep 0.5
  done
  [ -s "$dir/lt.ready" ] || bench_fail "libtorrent did not seed $n torrents in time"
  [ "$seeding" -ge "$n" ] || bench_fail "Vellox did not seed $n torrents in time ($seeding)"
  sleep "$settle"

  read -r vc0 vw0 _ < <(proc_sample "$vx_pid")
  read -r lc0 lw0 _ < <(proc_sample "$lt_pid")
  t0=$(now)
  sleep "$window"
  read -r vc1 vw1 vr < <(proc_sample "$vx_pid")
  read -r lc1 lw1 lr < <(proc_sample "$lt_pid")
  t1=$(now)
  secs=$(calc "$t1 - $t0")
  vcpu=$(calc "100 * ($vc1 - $vc0) / $hz / $secs"); lcpu=$(calc "100 * ($lc1 - $lc0) / $hz / $secs")
  vwake=$(calc "($vw1 - $vw0) / $secs"); lwake=$(calc "($lw1 - $lw0) / $secs")
  printf '%5d torrents, %.0f s: CPU vellox %.3f %% libtorrent %.3f %% (ratio %s); wake-ups/s vellox %.1f libtorrent %.1f (ratio %s); RSS vellox %.1f MiB libtorrent %.1f MiB (ratio %.2f)\n' \
    "$n" "$secs" "$vcpu" "$lcpu" "$(ratio "$vcpu" "$lcpu")" "$vwake" "$lwake" "$(ratio "$vwake" "$lwake")" \
    "$(calc "$vr / 1024")" "$(calc "$lr / 1024")" "$(calc "$vr / $lr")"

  kill -TERM "$vx_pid" "$lt_pid" 2>/dev/null || true
  wait "$vx_pid" "$lt_pid" 2>/dev/null || true
  bench_pids=()
  rm -rf "$dir"
done
echo "load after the run: $(uptime)"
