#!/usr/bin/python3
"""A peer that claims every piece and answers each request with wrong bytes.

Listens on 127.0.0.1:PORT (0: any free port, printed as "PORT n"), takes the
info hash from whoever dials it, sends a full bitfield and an unchoke, and
answers every request at once with a block of the right length but the
wrong content. Prints "CONNECTED" for each connection, "CLOSED" when one
ends and "SENT n" with the blocks sent as it stops (SIGTERM or --timeout).
"""
import argparse
import select
import signal
import socket
import struct
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--pieces', type=int, required=True)
    p.add_argument('--timeout', type=float, default=120.0)
    args = p.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', args.port))
    listener.listen(8)
    print('PORT', listener.getsockname()[1], flush=True)

    bitfield = bytearray((args.pieces + 7) // 8)
    for i in range(args.pieces):
        bitfield[i // 8] |= 0x80 >> (i % 8)
    peer_id = b'-LI0001-' + b'liar-peer-12'
    buffers = {}
    sent = 0
    deadline = time.monotonic() + args.timeout
    while not stopping and time.monotonic() < deadline:
        ready, _, _ = select.select([listener] + list(buffers), [], [], 0.2)
        for s in ready:
            if s is listener:
                c, _ = listener.accept()
                buffers[c] = [b'', False]
                print('CONNECTED', flush=True)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b''
            if not data:
                del buffers[s]
                s.close()
                print('CLOSED', flush=True)
                continue
            state = buffers[s]
            state[0] += data
            try:
                sent += serve(s, state, peer_id, bytes(bitfield))
            except OSError:
                del buffers[s]
                s.close()
                print('CLOSED', flush=True)
    print('SENT', sent, flush=True)
    return 0


def serve(s, state, peer_id, bitfield):
    """Answers what is complete in the buffer; returns the blocks sent."""
    sent = 0
    if not state[1]:
        if len(state[0]) < 68:
            return 0
        info_hash = state[0][28:48]
        state[0] = state[0][68:]
        state[1] = True
        s.sendall(b'\x13BitTorrent protocol' + bytes(8) + info_hash + peer_id)
        s.sendall(struct.pack('>IB', 1 + len(bitfield), 5) + bitfield)
        s.sendall(struct.pack('>IB', 1, 1))
    while len(state[0]) >= 4:
        (length,) = struct.unpack('>I', state[0][:4])
        if len(state[0]) < 4 + length:
            break
        body = state[0][4:4 + length]
        state[0] = state[0][4 + length:]
        if length == 13 and body[0] == 6:
            index, begin, size = struct.unpack('>III', body[1:13])
            junk = bytes([(index + begin // 16384 + 0x5A) & 0xFF]) * size
            s.sendall(struct.pack('>IBII', 9 + size, 7, index, begin) + junk)
            sent += 1
    return sent


if __name__ == '__main__':
    sys.exit(main())
