#!/usr/bin/env python3
"""Slow clients beside a scraper, against the bridge's operator endpoints.

Opens --slow connections (default 200) to 127.0.0.1:PORT from loopback
addresses of their own (127.0.0.2 and up, --per-address to each, so the
server's cap per client address does not also refuse the scraper), each
sending a request head one byte a second and never finishing it. Once they
are all connected, scrapes each of --paths (default /metrics and /readyz)
--scrapes times (default 20) from 127.0.0.1, one request every --every
seconds, and prints each answer's status and time, then the figures: how
many were answered with 200 within --bound seconds (default 1), and the
median and largest times.

Exit status 0 when every scrape was answered 200 within the bound, 1 when
not, 2 for a connection that could not be made. Everything is bounded: the
run ends by itself after the scrapes (at most a few minutes), and only
loopback addresses are used.

  scripts/http_slow_clients.py --port 9464
  scripts/http_slow_clients.py --port 9464 --token-file /etc/fix/http-token
"""
import argparse
import socket
import statistics
import sys
import threading
import time


def scrape(port, path, token, timeout):
    """One GET over a fresh connection: (status, seconds); status 0 for none."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
            if token:
                head += f"Authorization: Bearer {token}\r\n"
            s.sendall((head + "\r\n").encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return 0, time.monotonic() - t0
    took = time.monotonic() - t0
    try:
        return int(answer.split(b" ", 2)[1]), took
    except (IndexError, ValueError):
        return 0, took


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--slow", type=int, default=200)
    p.add_argument("--per-address", type=int, default=5)
    p.add_argument("--scrapes", type=int, default=20)
    p.add_argument("--paths", default="/metrics,/readyz")
    p.add_argument("--every", type=float, default=0.5)
    p.add_argument("--bound", type=float, default=1.0)
    p.add_argument("--token-file")
    a = p.parse_args()
    if not 0 < a.slow <= 5000 or not 0 < a.scrapes <= 1000 or a.per_address < 1:
        sys.exit("--slow 1..5000, --scrapes 1..1000, --per-address at least 1")
    if a.slow / a.per_address > 250:
        sys.exit("too few loopback addresses for so many clients: raise --per-address")
    token = None
    if a.token_file:
        with open(a.token_file) as f:
            token = f.readline().strip()

    slow = []
    for i in range(a.slow):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((f"127.0.0.{2 + i // a.per_address}", 0))
        try:
            s.connect(("127.0.0.1", a.port))
        except OSError as e:
            print(f"slow client {i}: {e}", file=sys.stderr)
            sys.exit(2)
        s.setblocking(False)
        slow.append(s)
    print(f"{len(slow)} slow clients connected from {(a.slow + a.per_address - 1) // a.per_address} addresses")

    done = threading.Event()
    sent = [0]

    def dribble():
        head = b"GET /metrics HTTP/1.1\r\nX-Slow: "
        i = 0
        while not done.is_set():
            byte = head[i:i + 1] if i < len(head) else b"z"
            for s in slow:
                try:
                    s.send(byte)
                    sent[0] += 1
                except OSError:
                    pass
            i += 1
            done.wait(1.0)

    t = threading.Thread(target=dribble)
    t.start()
    time.sleep(2)  # a couple of bytes from each first

    results = {}
    for path in a.paths.split(","):
        results[path] = []
        for n in range(a.scrapes):
            status, took = scrape(a.port, path, token, timeout=10)
            results[path].append((status, took))
            print(f"{path} #{n + 1}: {status} in {took * 1000:.1f} ms")
            time.sleep(a.every)
    done.set()
    t.join()
    still = 0
    for s in slow:
        try:
            # A slow client still connected reads nothing yet (EAGAIN).
            still += 1 if s.recv(1, socket.MSG_PEEK) is None else 0
        except BlockingIOError:
            still += 1
        except OSError:
            pass
        s.close()

    ok = True
    for path, rs in results.items():
        times = [took for _, took in rs]
        within = sum(1 for status, took in rs if status == 200 and took <= a.bound)
        ok = ok and within == len(rs)
        print(f"{path}: {within} of {len(rs)} answered 200 within {a.bound:g} s; median "
              f"{statistics.median(times) * 1000:.1f} ms, largest {max(times) * 1000:.1f} ms")
    print(f"slow clients still connected at the end: {still} of {len(slow)}; bytes they sent: {sent[0]}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
