#!/usr/bin/python3
"""A swarm of libtorrent DHT nodes on loopback, for the DHT interoperability
tests.

  lt_dht.py --nodes N --port P [--bootstrap IP:PORT ...] [--timeout S]
            [--seed TORRENT SAVE_PATH] [--download TORRENT SAVE_PATH]
            [--watch IP:PORT]

Starts N sessions with only the DHT on, at 127.0.0.10, .11, ... port P,
each told of all the others (and of the --bootstrap contacts), and
prints "NODE ip port" for each, then "SWARM" once every node knows another.

--seed: one more session (the next address, port P) seeds TORRENT from
SAVE_PATH and announces it in the DHT; prints "SEEDING" once the data is
checked and "ANNOUNCED" once another swarm node finds it with get_peers.

--download: one more session downloads TORRENT into SAVE_PATH with peers
found only through the DHT (no tracker, no dialled peer); prints "DONE" once
complete and "VERIFIED" after a re-check, then exits (unless seeding or
watching too).

--watch IP:PORT: every second, prints "KNOWN n" with the number of swarm
nodes whose routing table holds that endpoint as a live node (one that has
answered their queries), and has every swarm node look up a random hash so
that the endpoint is asked too.

Every wait is bounded by --timeout (default 60 s). Runs until SIGTERM or the
time-out; the exit status is 0 unless a step failed.
"""
import argparse
import os
import signal
import sys
import threading
import time

import libtorrent as lt


def say(*words):
    print(*words, flush=True)


def dht_session(ip, port, bootstrap):
    settings = {
        'listen_interfaces': '%s:%d' % (ip, port),
        'enable_dht': True,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'allow_multiple_connections_per_ip': True,
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        'in_enc_policy': int(lt.enc_policy.enabled),
        'out_enc_policy': int(lt.enc_policy.disabled),
        # Loopback addresses are not the internet: let them in the tables.
        'dht_restrict_routing_ips': False,
        'dht_restrict_search_ips': False,
        'dht_enforce_node_id': False,
        'dht_prefer_verified_node_ids': False,
        'dht_ignore_dark_internet': False,
        'dht_block_ratelimit': 100000,
        'dht_announce_interval': 5,
        'dht_bootstrap_nodes': '',
        'alert_mask': int(lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
                          | lt.alert.category_t.dht_notification | lt.alert.category_t.dht_operation_notification),
    }
    ses = lt.session(settings)
    ses.set_ip_filter(lt.ip_filter())
    for b in bootstrap:
        ses.add_dht_node(b)
    return ses


def node_id(ses):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        state = ses.dht_state()
    ids = state.get(b'node-id') or []
    return lt.sha1_hash(ids[0][:20]) if ids else None


def known_nodes(ses):
    return ses.status().dht_nodes


def add_torrent(ses, torrent, save_path):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    return ses.add_torrent(params)


def finished(st):
    return st.state in (lt.torrent_status.seeding, lt.torrent_status.finished) and st.progress >= 1.0


def endpoint(text):
    ip, port = text.rsplit(':', 1)
    return ip, int(port)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--nodes', type=int, default=4)
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--bootstrap', action='append', default=[])
    p.add_argument('--seed', nargs=2)
    p.add_argument('--download', nargs=2)
    p.add_argument('--watch')
    p.add_argument('--timeout', type=float, default=60.0)
    args = p.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    deadline = time.monotonic() + args.timeout
    extra = [endpoint(b) for b in args.bootstrap]

    everyone = [('127.0.0.%d' % (10 + k), args.port) for k in range(args.nodes)]
    nodes = []
    for i in range(args.nodes):
        ip = '127.0.0.%d' % (10 + i)
        nodes.append(dht_session(ip, args.port, extra))
        say('NODE', ip, args.port)
    # Each node pings every other: the tables fill both ways at once.
    for i, s in enumerate(nodes):
        for k in range(args.nodes):
            if k != i:
                s.add_dht_node(('127.0.0.%d' % (10 + k), args.port))
    while time.monotonic() < deadline and not stop.is_set():
        if all(known_nodes(s) >= args.nodes - 1 for s in nodes):
            break
        stop.wait(0.1)
    else:
        say('FAILED', 'swarm')
        return 1
    say('SWARM')

    code = 0
    seeder = downloader = None
    next_ip = '127.0.0.%d' % (10 + args.nodes)
    if args.seed:
        seeder = dht_session(next_ip, args.port, everyone + extra)
        handle = add_torrent(seeder, *args.seed)
        info_hash = handle.status().info_hashes.v1 if hasattr(handle.status(), 'info_hashes') else handle.info_hash()
        seeding = announced = False
        next_ask = 0.0
        while time.monotonic() < deadline and not stop.is_set() and not announced:
            if not seeding and finished(handle.status()):
                seeding = True
                say('SEEDING')
            if seeding and time.monotonic() >= next_ask:
                handle.force_dht_announce()
                nodes[-1].dht_get_peers(info_hash)
                next_ask = time.monotonic() + 1.0
            for a in nodes[-1].pop_alerts():
                if isinstance(a, lt.dht_get_peers_reply_alert) and a.num_peers() > 0:
                    for peer in a.peers():
                        if peer[0] == next_ip:
                            announced = True
            stop.wait(0.1)
        if not announced:
            say('FAILED', 'announce')
            return 1
        say('ANNOUNCED')
    if args.download:
        downloader = dht_session(next_ip, args.port, everyone + extra)
        handle = add_torrent(downloader, *args.download)
        next_ask = 0.0
        while time.monotonic() < deadline and not stop.is_set():
            st = handle.status()
            if finished(st):
                break
            if st.num_peers == 0 and time.monotonic() >= next_ask:
                handle.force_dht_announce()
                next_ask = time.monotonic() + 1.0
            stop.wait(0.1)
        st = handle.status()
        if not finished(st):
            say('FAILED', 'download', st.state, st.progress, st.num_peers)
            return 1
        say('DONE', st.total_payload_download, 'bytes')
        handle.force_recheck()
        verified = False
        while time.monotonic() < deadline and not stop.is_set():
            st = handle.status()
            if st.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data) \
                    and finished(st):
                verified = True
                break
            stop.wait(0.1)
        if not verified:
            say('FAILED', 'recheck')
            return 1
        say('VERIFIED')
        if not args.watch and not args.seed:
            return 0

    watched = endpoint(args.watch) if args.watch else None
    last_known = -1
    while time.monotonic() < deadline and not stop.is_set():
        if watched:
            for s in nodes:
                nid = node_id(s)
                if nid is not None:
                    s.dht_live_nodes(nid)
                s.dht_get_peers(lt.sha1_hash(os.urandom(20)))
            stop.wait(0.5)
            known = 0
            for s in nodes:
                for a in s.pop_alerts():
                    if isinstance(a, lt.dht_live_nodes_alert):
                        if any(tuple(n['endpoint']) == watched for n in a.nodes):
                            known += 1
            if known != last_known:
                say('KNOWN', known)
                last_known = known
            stop.wait(0.5)
        else:
            stop.wait(0.2)
    return code


if __name__ == '__main__':
    sys.exit(main())
