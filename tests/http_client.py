#!/usr/bin/env python3
"""A plain HTTP client for the station's API tests.

  http_client.py get URL [TOKEN]   prints the status, a newline and the body
  http_client.py abuse HOST PORT [TOKEN]
                                   malformed and hostile requests; prints
                                   what each got and exits 0 when the server
                                   answered a good request after all of them
  http_client.py siege PORT SECONDS TOKEN
                                   for SECONDS, on 127.0.0.1: slow clients from
                                   127.0.0.2-9 holding and renewing connections
                                   beyond the server's caps, bodies and headers
                                   of 256 and 64 MB, and idle connections; prints
                                   "name: value" lines of what the server did
"""
import select
import socket
import sys
import threading
import time
import urllib.error
import urllib.request


def get(url, token=None):
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def raw(host, port, data, wait=5.0):
    """Sends bytes, returns what came back before the server closed or went quiet."""
    with socket.create_connection((host, port), timeout=wait) as s:
        try:
            s.sendall(data)
        except OSError as e:
            return f"send failed: {e}".encode()
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
                if b"\r\n\r\n" in out and b"Content-Length: 0" in out:
                    break
        except (socket.timeout, OSError):
            pass
        return out


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    return line.decode("latin-1", "replace") or "(no answer)"


def abuse(host, port, token=None):
    base = f"http://{host}:{port}"
    auth = f"Authorization: Bearer {token}\r\n".encode() if token else b""
    cases = {
        "garbage": b"\x00\xff\x13\x37" * 256 + b"\r\n\r\n",
        "no version": b"GET /api/v1/devices\r\n\r\n",
        "bad method": b"BREW /api/v1/devices HTTP/1.1\r\nHost: x\r\n\r\n",
        "post": b"POST /api/v1/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd",
        "delete": b"DELETE /api/v1/counts HTTP/1.1\r\nHost: x\r\n\r\n",
        "dot dot": b"GET /api/v1/../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
        "nul in path": b"GET /api/v1/devices%00.json HTTP/1.1\r\nHost: x\r\n\r\n",
        "long path": b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
        "huge header": b"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 1000000 + b"\r\n\r\n",
        "many headers": b"GET /api/v1/devices HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(20000)) + b"\r\n",
        "bad query": b"GET /api/v1/counts?from=%ZZ&to=&&&=&step=%%%% HTTP/1.1\r\nHost: x\r\n\r\n",
        "huge range": b"GET /api/v1/counts?from=0001-01-01&to=9999-12-31&step=10min HTTP/1.1\r\nHost: x\r\n\r\n",
        "chunked lie": b"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n",
        "content length lie": b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nab",
    }
    for name, data in cases.items():
        if b"\r\n" in data[:300000]:  # the token after the request line, so the request gets past it
            line, rest = data.split(b"\r\n", 1)
            data = line + b"\r\n" + auth + rest
        print(f"{name}: {status_of(raw(host, port, data, wait=3.0))}", flush=True)

    # Slow clients: a request dribbled out byte by byte, and 200 idle
    # connections from another address (one address alone is held to its
    # cap), while a good request must still be answered.
    idle = []
    for _ in range(200):
        try:
            idle.append(socket.create_connection((host, port), timeout=5, source_address=("127.0.0.2", 0)))
        except OSError:
            break
    # Each byte its own segment: the server holds a head that comes a piece at a time.
    slow = socket.create_connection((host, port), timeout=5)
    slow.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for b in b"GET /api/v1/hea":
        slow.sendall(bytes([b]))
    status, _ = get(base + "/api/v1/health", token)
    print(f"good request beside {len(idle)} idle and one slow client: {status}", flush=True)
    for s in idle:
        s.close()
    slow.close()
    return 0 if status == (200 if token else 401) else 1


def flood(port, head, total, token=None):
    """Sends head and then up to total bytes of body or header until the
    server answers or closes; returns its status line and the bytes sent."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    auth = f"Authorization: Bearer {token}\r\n".encode() if token else b""
    chunk = b"b" * 65536
    sent = 0
    answer = b""
    try:
        s.sendall(head.replace(b"\r\n", b"\r\n" + auth, 1))
        while sent < total:
            readable, _, _ = select.select([s], [], [], 0)
            if readable:
                break
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    try:
        s.settimeout(10)
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    except OSError:
        pass
    s.close()
    return status_of(answer), sent


def slow_clients(port, until, refused):
    """Eight addresses, 20 connections each, a byte of a request head every
    second; a connection the server closes is opened anew."""
    request = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"s" * 100000
    held = {}

    def open_one(address):
        s = socket.socket()
        s.setblocking(False)
        s.bind((address, 0))
        s.connect_ex(("127.0.0.1", port))
        held[s] = [address, 0]

    def reopen(s):
        refused[0] += 1
        address = held.pop(s)[0]
        s.close()
        open_one(address)

    for n in range(2, 10):
        for _ in range(20):
            open_one(f"127.0.0.{n}")
    next_byte = time.monotonic()
    while time.monotonic() < until:
        if time.monotonic() >= next_byte:
            next_byte += 1
            for s, (address, offset) in list(held.items()):
                try:
                    if s.send(request[offset:offset + 1]) == 1:
                        held[s][1] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    reopen(s)
        # What the clients wait on is the server answering or closing; the
        # next byte is due by the deadline.
        readable, _, _ = select.select(list(held), [], [], max(0.0, min(next_byte, until) - time.monotonic()))
        for s in readable:
            reopen(s)
    for s in held:
        s.close()


def idle_clients(port, count):
    """Connections that send nothing: how long until the server closed each."""
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=60, source_address=("127.0.0.10", 0))
               for _ in range(count)]
    start = time.monotonic()
    longest = 0.0
    for s in sockets:
        try:
            s.recv(1)
        except OSError:
            pass
        longest = time.monotonic() - start
        s.close()
    return longest


def siege(port, seconds, token):
    until = time.monotonic() + seconds
    refused = [0]
    slow = threading.Thread(target=slow_clients, args=(port, until, refused))
    slow.start()
    big = 256 << 20
    body = b"POST /api/v1/devices HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % big
    header = b"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\nX-Big: "
    rounds = 0
    # Every answer each kind got over the rounds: while the slow clients hold
    # every connection the server has, a flood is closed unanswered.
    seen = {"body without token": {}, "body with token": {}, "header": {}}
    while time.monotonic() < until:
        for name, (status, sent) in (("body without token", flood(port, body, big)),
                                     ("body with token", flood(port, body, big, token)),
                                     ("header", flood(port, header, 64 << 20, token))):
            seen[name][status] = max(seen[name].get(status, 0), sent)
        rounds += 1
    for name, statuses in seen.items():
        for status, sent in sorted(statuses.items()):
            print(f"{name}: {status}", flush=True)
            print(f"{name} bytes sent: {sent}", flush=True)
    print(f"flood rounds: {rounds}", flush=True)
    slow.join()
    print(f"slow connections closed: {refused[0]}", flush=True)
    print(f"idle closed after: {idle_clients(port, 10):.1f}", flush=True)
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "get":
        status, body = get(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
        print(status)
        print(body)
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "siege":
        return siege(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    if len(sys.argv) in (4, 5) and sys.argv[1] == "abuse":
        return abuse(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) == 5 else None)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
