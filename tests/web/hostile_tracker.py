#!/usr/bin/env python3
"""A tracker that misbehaves on purpose, for the tracker client's tests.

HTTP (one port; the first path element picks the behaviour):
  /ok/announce         a good compact reply with two peers
  /garbage/announce    bytes that are not bencoding
  /truncated/announce  a compact peer list of 13 bytes
  /huge/announce       100000 compact peers
  /negative/announce   interval -5
  /zero/announce       interval 0
  /failure/announce    a failure reason
  /loop/announce       a redirect to itself, for ever
UDP (a port each): one that never answers, one that answers every packet
with a wrong transaction id, one that answers with garbage.
Prints "HTTP <port>", "UDP-SILENT <port>", "UDP-WRONG <port>",
"UDP-GARBAGE <port>" and "READY", then serves until killed (or --timeout).
"""
import argparse
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def compact(n, first=0x0A000001):
    return b"".join(struct.pack(">IH", first + i, 6881) for i in range(n))


def benc_peers(interval, peers):
    return b"d8:intervali%de5:peers%d:" % (interval, len(peers)) + peers + b"e"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, status=200, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        mode = self.path.split("/")[1] if self.path.count("/") >= 2 else ""
        if mode == "ok":
            self.reply(benc_peers(900, compact(2)))
        elif mode == "garbage":
            self.reply(b"\x00\xffnot bencoding at all <html>")
        elif mode == "truncated":
            self.reply(benc_peers(900, compact(3)[:13]))
        elif mode == "huge":
            self.reply(benc_peers(900, compact(100000)))
        elif mode == "negative":
            self.reply(benc_peers(-5, compact(1)))
        elif mode == "zero":
            self.reply(benc_peers(0, compact(1)))
        elif mode == "failure":
            self.reply(b"d14:failure reason19:torrent not allowede")
        elif mode == "loop":
            self.reply(b"", 302, [("Location", self.path)])
        else:
            self.reply(b"no such thing", 404)


def udp_server(kind, sock):
    while True:
        data, addr = sock.recvfrom(2048)
        if kind == "silent" or len(data) < 16:
            continue
        txn = struct.unpack(">I", data[12:16])[0]
        if kind == "wrong":
            sock.sendto(struct.pack(">IIQ", 0, txn ^ 0xFFFFFFFF, 1234), addr)
        else:
            sock.sendto(struct.pack(">II", 7, txn) + b"\xff" * 5, addr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()
    http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    http.daemon_threads = True
    threading.Thread(target=http.serve_forever, daemon=True).start()
    print("HTTP %d" % http.server_address[1])
    for kind in ("silent", "wrong", "garbage"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        threading.Thread(target=udp_server, args=(kind, s), daemon=True).start()
        print("UDP-%s %d" % (kind.upper(), s.getsockname()[1]))
    print("READY", flush=True)
    threading.Event().wait(args.timeout)


if __name__ == "__main__":
    sys.exit(main())
