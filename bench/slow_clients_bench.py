#!/usr/bin/env python3
"""Opens 1,000 idle connections and 200 that trickle header bytes to a service, then times 100
ordinary requests, each on a connection of its own, and prints their p50 and p99."""
import resource
import socket
import sys
import time
from urllib.parse import urlsplit

IDLE = 1000
TRICKLING = 200
REQUESTS = 100


def main():
    url, key, path = sys.argv[1], sys.argv[2], sys.argv[3]
    parts = urlsplit(url)
    address = (parts.hostname, parts.port)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    idle = [socket.create_connection(address) for _ in range(IDLE)]
    trickling = [socket.create_connection(address) for _ in range(TRICKLING)]
    for conn in trickling:
        conn.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n")
    request = (f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\nAuthorization: Bearer {key}\r\n"
               "Connection: close\r\n\r\n").encode()
    times = []
    for i in range(REQUESTS):
        if i % 10 == 0:  # a byte more from each trickling client now and then
            for conn in trickling:
                conn.sendall(b"X")
        start = time.perf_counter()
        with socket.create_connection(address) as conn:
            conn.sendall(request)
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
        times.append((time.perf_counter() - start) * 1000)
        if not reply.startswith(b"HTTP/1.1 200"):
            sys.exit(f"slow_clients_bench: the request got {reply[:60]!r}")
    times.sort()
    p50, p99 = times[len(times) // 2], times[int(len(times) * 0.99) - 1]
    verdict = "PASS" if p99 < 10 else "FAIL"
    print(f"  {IDLE} idle and {TRICKLING} trickling connections: p50 {p50:.2f} ms, "
          f"p99 {p99:.2f} ms ({verdict})")
    for conn in idle + trickling:
        conn.close()


if __name__ == "__main__":
    main()
