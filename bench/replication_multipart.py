#!/usr/bin/env python3
"""A multipart upload above 1 GiB (PARTS x 128 MiB, default 9) on one of two paired nodes
on loopback: seconds from the completion's answer to the object readable on the other
node, MB/s, CPU seconds and peak RSS of each node (memory must stay flat however large
the object), and whether the bytes arrived unchanged.

  bench/replication_multipart.py [release build dir, default build/bench]
"""
import hashlib
import os
import re
import time

from _meshbench import build  # noqa: F401 (sets the binaries and the import path)
from meshproc import MeshNode, Signal, wait_for


def hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    sig = Signal()
    a = b = None
    try:
        a = MeshNode(sig, "a").start().setup()
        b = MeshNode(sig, "b").start().setup(secret=a.secret())
        a.wait_device(b.node_id(), "online", 60)
        b.wait_device(a.node_id(), "online", 60)
        part = 128 << 20
        parts = int(os.environ.get("PARTS", "9"))
        st, _, body = a.request("POST", "/videos/big.mov?uploads")
        up = re.search(rb"<UploadId>([^<]+)</UploadId>", body).group(1).decode()
        etags = []
        h = hashlib.sha256()
        for n in range(1, parts + 1):
            data = os.urandom(1 << 20) * 128
            h.update(data)
            st, hd, _ = a.request("PUT", "/videos/big.mov?partNumber=%d&uploadId=%s" % (n, up), data)
            assert st == 200, st
            etags.append(hd["etag"])
        xml = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (i + 1, e) for i, e in enumerate(etags))
        ca, cb = cpu(a.proc.pid), cpu(b.proc.pid)
        st, _, body = a.request("POST", "/videos/big.mov?uploadId=" + up, xml.encode())
        assert st == 200, (st, body)
        t0 = time.time()
        wait_for(lambda: b.request("HEAD", "/videos/big.mov")[0] == 200, timeout=1800, what="the object on the second node")
        dt = time.time() - t0
        size = parts * part
        print("multipart %.2f GiB: %.1f s from completion to readable on B, %.1f MB/s; CPU A %.1f s, B %.1f s; "
              "peak RSS A %.0f MB, B %.0f MB" % (size / 2**30, dt, size / dt / 1e6, cpu(a.proc.pid) - ca,
                                                 cpu(b.proc.pid) - cb, hwm(a.proc.pid), hwm(b.proc.pid)))
        hb = hashlib.sha256(b.request("GET", "/videos/big.mov")[2]).hexdigest()
        print("bytes equal:", hb == h.hexdigest())
    finally:
        for n in (a, b):
            if n:
                n.stop()
        sig.stop()


if __name__ == "__main__":
    main()
