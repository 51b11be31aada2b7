#!/usr/bin/env python3
"""Replies for the HTTP client tests, on 127.0.0.1:PORT (argv[1]).

Each path is one kind of reply a real server gives: plain, chunked, gzip,
redirects, errors, oversized and stalled replies.
"""
import gzip
import http.server
import socketserver
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, pieces, headers=(), pause=0.0):
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for i, p in enumerate(pieces):
            if pause and i:
                time.sleep(pause)
            # Extensions after the size are legal and must be ignored.
            self.wfile.write(b"%x;piece=%d\r\n%s\r\n" % (len(p), i, p))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if path == "/plain":
            self.reply(200, b"hello plain")
        elif path == "/chunked":
            self.chunked([b"hello", b" chunked", b" world"])
        elif path == "/gzip":
            body = (b"gzip body line\n" * 2000)
            self.reply(200, gzip.compress(body), [("Content-Encoding", "gzip")])
        elif path == "/badgzip":
            self.reply(200, b"\x1f\x8b\x08\x00this is not deflate data at all", [("Content-Encoding", "gzip")])
        elif path.startswith("/redirect/"):
            # /redirect/N takes N + 1 redirects to reach /plain.
            n = int(path.rsplit("/", 1)[1])
            target = "/plain" if n == 0 else "/redirect/%d" % (n - 1)
            self.reply(302, b"moved", [("Location", target)])
        elif path == "/loop":
            self.reply(302, b"again", [("Location", "/loop")])
        elif path == "/tofile":
            self.reply(302, b"", [("Location", "file:///etc/hostname")])
        elif path == "/nolocation":
            self.reply(302, b"moved without a location")
        elif path == "/missing":
            self.reply(404, b"no such page")
        elif path == "/big":
            self.reply(200, b"x" * int(q.get("n", "0")))
        elif path == "/bigchunked":
            n = int(q.get("n", "0"))
            self.chunked([b"y" * 65536] * (n // 65536) + [b"y" * (n % 65536)])
        elif path == "/biggzip":
            # Small on the wire, large once decoded.
            self.reply(200, gzip.compress(b"\0" * int(q.get("n", "0"))), [("Content-Encoding", "gzip")])
        elif path == "/stall":
            time.sleep(float(q.get("s", "30")))
        elif path == "/slow":
            self.chunked([b"s" * 10] * int(q.get("n", "5")), pause=float(q.get("pause", "0.3")))
        elif path == "/echo":
            lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self.reply(200, ("\n".join(lines) + "\n").encode())
        elif path == "/longheader":
            self.reply(200, b"ok", [("X-Long", "a" * 9000)])
        else:
            self.reply(404, b"unknown")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
