#!/usr/bin/python3
"""A libtorrent peer on loopback, for the interoperability tests and the
transfer benchmark.

  lt_peer.py make FOLDER TORRENT [--piece-size N]
      v1 .torrent of FOLDER (a multi-file torrent named after the folder)
  lt_peer.py seed TORRENT SAVE_PATH [--timeout S] [--connect PORT] [--upload-limit B] [--encryption E]
                  [--require-encryption E]
      checks the data in SAVE_PATH and seeds it (at most B bytes per second
      when given); prints "PORT n", then
      "SEEDING" once the check found everything (announcing to --tracker URL
      too when given); runs until SIGTERM/SIGINT
      or the time-out; with --connect it dials 127.0.0.1:PORT whenever it
      has no peer; with --report it prints "SENT <bytes>" once a second
  lt_peer.py download TORRENT SAVE_PATH --connect PORT [--peer-address A] [--bind A] [--timeout S] [--plain]
                      [--encryption E]
      downloads from the peer at 127.0.0.1:PORT (or --peer-address), dialling
      from --bind (default 127.0.0.1), with an encrypted handshake first
      unless --plain; prints "PORT n", then
      "DONE <seconds> seconds <bytes> bytes <cpu> cpu <hashed> hashed" when
      complete: every piece verified and every block handed to the files
      (libtorrent's "finished" comes when the last piece's hash passed, with
      writes still queued in its disk threads; the file release that follows
      waits for them, syncing nothing). <seconds> is the time since the
      torrent was added to that point, <hashed> the time to "finished", <cpu>
      the CPU of the process so far. Before it, "DISCONNECTS n": how many
      connections ended before the download was complete, other than for
      being complete (each also as a
      "DISCONNECT <reason>" line). Then it re-checks the data and prints
      "VERIFIED"

TORRENT may be a magnet link instead of a file: libtorrent then fetches the
metadata from its peers first.

--encryption E dials with the encrypted handshake only, never falling back
to the plain one, offering: "both" (plaintext and RC4), "rc4" or
"plaintext"; incoming connections then must be encrypted too.

--require-encryption E closes every incoming connection that does not open
with the encrypted handshake (libtorrent's in_enc_policy pe_forced), taking
level E; its own dials stay as they were.

Every wait is bounded by --timeout (default 120 s); the exit status is 0 on
success. The last line before exiting is "CPU <seconds>" (user + system of
this process).
"""
import argparse
import os
import resource
import signal
import sys
import threading
import time

import libtorrent as lt


def say(*words):
    print(*words, flush=True)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


ENC_LEVELS = {'both': lt.enc_level.both, 'rc4': lt.enc_level.rc4, 'plaintext': lt.enc_level.plaintext}


def make_session(bind='127.0.0.1', upload_limit=0, plain=False, encryption=None, require_encryption=None, port=0):
    # Encryption allowed, never required: the other side may not speak it.
    # With plain, outgoing connections start with the plain handshake; with
    # an encryption level, every connection is encrypted at that level; with
    # a required one, every incoming connection.
    out_enc = lt.enc_policy.disabled if plain else lt.enc_policy.enabled
    in_enc = lt.enc_policy.enabled
    level = lt.enc_level.both
    if encryption:
        out_enc = in_enc = lt.enc_policy.forced
        level = ENC_LEVELS[encryption]
    if require_encryption:
        in_enc = lt.enc_policy.forced
        level = ENC_LEVELS[require_encryption]
    settings = {
        'upload_rate_limit': upload_limit,
        'listen_interfaces': '%s:%d' % (bind, port),
        'outgoing_interfaces': bind,
        'enable_dht': False,
        'enable_lsd': False,
        'enable_upnp': False,
        'enable_natpmp': False,
        'allow_multiple_connections_per_ip': True,
        # The peer wire protocol over TCP only (no uTP).
        'enable_outgoing_utp': False,
        'enable_incoming_utp': False,
        'in_enc_policy': int(in_enc),
        'out_enc_policy': int(out_enc),
        'allowed_enc_level': int(level),
        'alert_mask': int(lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
                          | lt.alert.category_t.storage_notification | lt.alert.category_t.connect_notification),
    }
    ses = lt.session(settings)
    if upload_limit:
        # Loopback peers fall in libtorrent's local class, which no limit
        # reaches: put every address in the global class instead.
        classes = lt.ip_filter()
        classes.add_rule('0.0.0.0', '255.255.255.255', 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(classes)
    return ses


def wait_port(ses, deadline):
    while time.monotonic() < deadline:
        port = ses.listen_port()
        if port:
            return port
        time.sleep(0.05)
    return 0


def add(ses, torrent, save_path):
    if torrent.startswith('magnet:'):
        params = lt.parse_magnet_uri(torrent)
    else:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    return ses.add_torrent(params)


def finished(status):
    return status.state in (lt.torrent_status.seeding, lt.torrent_status.finished) and status.progress >= 1.0


def errors(ses):
    """Prints the error alerts and the ends of connections; returns the types
    of all the alerts taken, leaving out the ends of connections to a peer
    the finished download no longer needs."""
    kinds = []
    for a in ses.pop_alerts():
        if isinstance(a, lt.peer_disconnected_alert):
            say('DISCONNECT', a.message())
            if a.error.message() == 'torrent finished':
                continue
        elif a.category() & lt.alert.category_t.error_notification:
            say('ALERT', a.message())
        kinds.append(type(a))
    return kinds


def wait_written(ses, handle, deadline, stop):
    """Waits (bounded) until every write queued for the torrent reached its
    files: the release of the files is queued behind them."""
    handle.flush_cache()
    while time.monotonic() < deadline and not stop.is_set():
        if lt.cache_flushed_alert in errors(ses):
            return True
        ses.wait_for_alert(50)
    return False


def make(args):
    fs = lt.file_storage()
    folder = os.path.abspath(args.folder)
    lt.add_files(fs, folder)
    ct = lt.create_torrent(fs, args.piece_size, flags=lt.create_torrent.v1_only)
    ct.set_creator('lt_peer.py')
    lt.set_piece_hashes(ct, os.path.dirname(folder))
    with open(args.torrent, 'wb') as f:
        f.write(lt.bencode(ct.generate()))
    return 0


def seed(args, stop):
    deadline = time.monotonic() + args.timeout
    ses = make_session(upload_limit=args.upload_limit, encryption=args.encryption,
                       require_encryption=args.require_encryption, port=args.listen_port)
    say('PORT', wait_port(ses, deadline))
    handle = add(ses, args.torrent, args.save_path)
    if args.tracker:
        handle.add_tracker({'url': args.tracker})
    told = False
    next_connect = 0.0
    next_report = 0.0
    while time.monotonic() < deadline and not stop.is_set():
        st = handle.status()
        if args.report and time.monotonic() >= next_report:
            say('SENT', st.total_payload_upload)
            next_report = time.monotonic() + 1.0
        if not told and finished(st):
            say('SEEDING')
            told = True
        if told and args.connect and st.num_peers == 0 and time.monotonic() >= next_connect:
            handle.connect_peer(('127.0.0.1', args.connect))
            next_connect = time.monotonic() + 1.0
        errors(ses)
        stop.wait(0.2)
    st = handle.status()
    say('UPLOADED', st.all_time_upload)
    return 0 if told else 1


def download(args, stop):
    deadline = time.monotonic() + args.timeout
    ses = make_session(args.bind, plain=args.plain, encryption=args.encryption)
    say('PORT', wait_port(ses, deadline))
    handle = add(ses, args.torrent, args.save_path)
    started = time.monotonic()
    next_connect = 0.0
    disconnects = 0
    while time.monotonic() < deadline and not stop.is_set():
        st = handle.status()
        if finished(st):
            break
        # Until the peer is there, ask again now and then.
        if st.num_peers == 0 and time.monotonic() >= next_connect:
            handle.connect_peer((args.peer_address, args.connect))
            next_connect = time.monotonic() + 2.0
        disconnects += errors(ses).count(lt.peer_disconnected_alert)
        stop.wait(0.05)
    st = handle.status()
    if not finished(st):
        say('FAILED', 'state', st.state, 'progress', st.progress, 'peers', st.num_peers)
        return 1
    hashed = time.monotonic() - started
    disconnects += errors(ses).count(lt.peer_disconnected_alert)
    say('DISCONNECTS', disconnects)
    if not wait_written(ses, handle, deadline, stop):
        say('FAILED', 'the writes did not end')
        return 1
    say('DONE', '%.3f' % (time.monotonic() - started), 'seconds', st.total_payload_download, 'bytes',
        '%.3f' % cpu_seconds(), 'cpu', '%.3f' % hashed, 'hashed')
    # Read everything back from disk and hash it again.
    handle.force_recheck()
    while time.monotonic() < deadline and not stop.is_set():
        st = handle.status()
        if st.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data) \
                and finished(st):
            say('VERIFIED')
            return 0
        stop.wait(0.1)
    say('FAILED', 'recheck', st.state, st.progress)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    p = sub.add_parser('make')
    p.add_argument('folder')
    p.add_argument('torrent')
    p.add_argument('--piece-size', type=int, default=32768)
    for name in ('seed', 'download'):
        p = sub.add_parser(name)
        p.add_argument('torrent')
        p.add_argument('save_path')
        p.add_argument('--timeout', type=float, default=120.0)
        p.add_argument('--encryption', choices=sorted(ENC_LEVELS),
                       help='encrypted connections only, offering this level')
        if name == 'download':
            p.add_argument('--connect', type=int, required=True)
            p.add_argument('--peer-address', default='127.0.0.1', help='address of the peer to dial')
            p.add_argument('--bind', default='127.0.0.1', help='local address to listen and dial from')
            p.add_argument('--plain', action='store_true', help='dial with the plain handshake, not an encrypted one')
        else:
            p.add_argument('--connect', type=int, default=0, help='port on 127.0.0.1 to dial while no peer is there')
            p.add_argument('--report', action='store_true')
            p.add_argument('--tracker', help='also announce to this tracker URL')
            p.add_argument('--upload-limit', type=int, default=0)
            p.add_argument('--listen-port', type=int, default=0, help='listen on this port (0: any free one)')
            p.add_argument('--require-encryption', choices=sorted(ENC_LEVELS),
                           help='refuse incoming connections that are not encrypted; this level')
    args = parser.parse_args()
    if args.command == 'make':
        return make(args)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    code = seed(args, stop) if args.command == 'seed' else download(args, stop)
    say('CPU', '%.3f' % cpu_seconds())
    return code


if __name__ == '__main__':
    sys.exit(main())
