#!/usr/bin/env python3
"""Two set-up kivo-node processes and one kivo-signal on loopback: the time from both
nodes started to both showing the other "online" (paired), over RUNS restarts (median),
and the peak RSS of each node after it has sat paired and idle for IDLE seconds.

  bench/mesh_pairing.py [release build dir, default build/bench]
Environment: RUNS (default 10), IDLE (default 10).
"""
import os
import statistics
import sys
import time

from _meshbench import build, root  # noqa: E402,F401 (sets the binaries and the import path)
from meshproc import MeshNode, Signal  # noqa: E402


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    runs = int(os.environ.get("RUNS", "10"))
    idle = float(os.environ.get("IDLE", "10"))
    sig = Signal()
    a = b = None
    try:
        a = MeshNode(sig, "laptop").start().setup()
        b = MeshNode(sig, "desktop").start().setup(secret=a.secret())
        a_id, b_id = a.node_id(), b.node_id()
        a.wait_device(b_id, "online", timeout=60)
        b.wait_device(a_id, "online", timeout=60)
        times = []
        for _ in range(runs):
            a.stop()
            b.stop()
            t0 = time.time()
            a.start(wait=False)
            b.start(wait=False)
            a.wait_port(a.mgmt_port)
            b.wait_port(b.mgmt_port)
            a.wait_device(b_id, "online", timeout=60)
            b.wait_device(a_id, "online", timeout=60)
            times.append(time.time() - t0)
        print("paired after start: median %.2f s, min %.2f s, max %.2f s over %d runs" %
              (statistics.median(times), min(times), max(times), runs))
        time.sleep(idle)
        print("peak RSS of an idle paired node: %.1f MB and %.1f MB (after %.0f s idle)" %
              (peak_rss_mb(a.proc.pid), peak_rss_mb(b.proc.pid), idle))
    finally:
        for n in (a, b):
            if n is not None:
                n.stop()
        sig.stop()


if __name__ == "__main__":
    main()
