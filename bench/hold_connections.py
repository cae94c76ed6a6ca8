#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, has each answer one
GET of TARGET (read whole), prints "ready" and holds them all, idle,
until stdin closes. Used by bench/run.sh for the idle-connections row."""
import socket
import sys


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    if status != b"200":
        raise SystemExit("answer %s: %r" % (status.decode(), head[:200]))
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("closed within the answer's body")
        body += chunk


def main():
    port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(request)
        read_answer(sock)
        held.append(sock)
    print("ready", flush=True)
    sys.stdin.read()


main()
