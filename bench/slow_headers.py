#!/usr/bin/env python3
"""A normal client's GET while thousands of clients trickle their header blocks.

Starts a Release kivo-node on loopback, times GETs on the S3 port from a fresh
connection each (the node is not set up, so the answer is the setup gate's 503:
the request still passes the whole front, header read, worker and handler), then
opens SLOW connections that send a partial header block and one more byte every
3 s, and times the same GETs again. Then it closes those and opens IDLE connections
that send nothing at all, as many as the node's connection cap (a flood that holds every
place), and times the GETs once more: each must take the place of a silent connection.
Prints the median and the maximum of each series and how many GETs were not answered
within 10 s.

  bench/slow_headers.py [release build dir, default build/bench]
Environment: SLOW (default 2000), IDLE (default 10000), GETS (default 20).
"""
import os
import resource
import socket
import statistics
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench"))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))

from nodeproc import Node  # noqa: E402


def timed_get(port, timeout=10.0):
    """Seconds until the whole answer of one GET came, or None when it did not."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /bench/object HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                left = timeout - (time.monotonic() - start)
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            if not got.startswith(b"HTTP/1.1 "):
                return None
    except OSError:
        return None
    return time.monotonic() - start


def series(port, n):
    times = [timed_get(port) for _ in range(n)]
    done = [t * 1000 for t in times if t is not None]
    return done, n - len(done)


def report(label, done, missed):
    if done:
        print("%-44s median %7.2f ms  max %7.2f ms  not answered %d" %
              (label, statistics.median(done), max(done), missed))
    else:
        print("%-44s no GET answered (%d)" % (label, missed))


def main():
    slow_n = int(os.environ.get("SLOW", "2000"))
    idle_n = int(os.environ.get("IDLE", "10000"))
    gets = int(os.environ.get("GETS", "20"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 2 * max(slow_n, idle_n) + 1000))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))  # the node inherits it

    binary = os.environ.get("KIVO_NODE_BIN", os.path.join(build, "src", "app", "kivo-node"))
    node = Node(binary).start()
    slow = []
    stop = threading.Event()
    try:
        timed_get(node.port)  # warm up
        report("GET, no other clients:", *series(node.port, gets))

        for _ in range(slow_n):
            s = socket.create_connection(("127.0.0.1", node.port))
            s.sendall(b"GET /bench/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            slow.append(s)

        def trickle():
            while not stop.wait(3.0):
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(0.5)
            report("GET, %d slow-header connections open:" % slow_n, *series(node.port, gets))
        finally:
            stop.set()
            t.join()
        for s in slow:
            s.close()
        slow = []

        for _ in range(idle_n):
            slow.append(socket.create_connection(("127.0.0.1", node.port)))
        time.sleep(1.5)  # every one of them has been silent for a while now
        report("GET, %d idle connections open:" % idle_n, *series(node.port, gets))
    finally:
        for s in slow:
            s.close()
        node.proc.terminate()
        node.proc.wait(timeout=60)


if __name__ == "__main__":
    main()
