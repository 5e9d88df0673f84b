#!/usr/bin/env python3
"""Churn: three nodes on loopback through a real kivo-signal; two of them take 500 mixed
writes (new objects, overwrites, deletes) while the third is killed (SIGKILL) and
started again every ~10 s, five times. Afterwards all three must be online with
identical version sets (every key's version ids and delete markers, every bucket). One
run per repetition (default 5); prints one line per run and exits 1 if any run failed.

    bench/mesh_churn.py [build-dir] [runs]
"""
import os
import random
import re
import signal
import sys
import threading
import time

import _meshbench  # noqa: F401  (sets up the binaries and the e2e helpers)
from meshproc import MeshNode, Signal, wait_for

RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
WRITES = 500
KILLS = 5
KILL_EVERY = 10.0
BUCKET = "documents"


def versions(node):
    """Every version of the bucket as (key, version id, is delete marker), sorted."""
    out, marker = [], ""
    while True:
        status, _, body = node.request("GET", "/%s?versions&max-keys=1000%s" % (BUCKET, marker))
        if status != 200:
            return None
        text = body.decode()
        for kind, inner in re.findall(r"<(Version|DeleteMarker)>(.*?)</\1>", text, re.S):
            key = re.search(r"<Key>(.*?)</Key>", inner).group(1)
            vid = re.search(r"<VersionId>(.*?)</VersionId>", inner).group(1)
            out.append((key, vid, kind == "DeleteMarker"))
        if "<IsTruncated>true</IsTruncated>" not in text:
            return sorted(out)
        km = re.search(r"<NextKeyMarker>(.*?)</NextKeyMarker>", text)
        vm = re.search(r"<NextVersionIdMarker>(.*?)</NextVersionIdMarker>", text)
        marker = "&key-marker=%s&version-id-marker=%s" % (km.group(1), vm.group(1) if vm else "")


def writer(node, seed, count, errors):
    rng = random.Random(seed)
    keys = []
    for i in range(count):
        op = rng.random()
        if keys and op < 0.15:
            # 404: the key's current version is a delete marker already (this node's answer).
            status = node.request("DELETE", "/%s/%s" % (BUCKET, rng.choice(keys)))[0]
            status = 204 if status == 404 else status
        elif keys and op < 0.45:
            status = node.request("PUT", "/%s/%s" % (BUCKET, rng.choice(keys)), os.urandom(rng.randint(1, 4096)))[0]
        else:
            key = "w%d/%04d" % (seed, i)
            keys.append(key)
            status = node.request("PUT", "/%s/%s" % (BUCKET, key), os.urandom(rng.randint(1, 65536)))[0]
        if status not in (200, 204):
            errors.append("write %d on %s: %s" % (i, node.name, status))
        time.sleep(rng.uniform(0.02, 0.12))  # paces the writes over the kills


def one_run(n):
    sig = Signal()
    nodes = []
    try:
        a = MeshNode(sig, "a").start().setup()
        nodes.append(a)
        b = MeshNode(sig, "b").start().setup(secret=a.secret())
        c = MeshNode(sig, "c").start().setup(secret=a.secret())
        nodes += [b, c]
        ids = {x: x.node_id() for x in nodes}
        for x in nodes:
            for y in nodes:
                if x is not y:
                    x.wait_device(ids[y], "online", timeout=120)
        errors = []
        writers = [threading.Thread(target=writer, args=(x, 100 * n + i, WRITES // 2, errors))
                   for i, x in enumerate((a, b))]
        started = time.time()
        for t in writers:
            t.start()
        for _ in range(KILLS):
            time.sleep(KILL_EVERY * random.uniform(0.7, 1.3))
            c.signal(signal.SIGKILL)
            c.wait_exit(30)
            c.start()
        for t in writers:
            t.join()
        writes_done = time.time() - started
        for x in nodes:
            for y in nodes:
                if x is not y:
                    x.wait_device(ids[y], "online", timeout=180)
        def identical():
            sets = [versions(x) for x in nodes]
            return sets[0] if sets[0] is not None and all(s == sets[0] for s in sets) else None
        want = wait_for(identical, timeout=900, what="identical version sets")
        took = time.time() - started
        ok = not errors
        print("run %d: %s; %d versions; writes %.1f s, identical after %.1f s%s" % (
            n, "ok" if ok else "FAILED", len(want or []), writes_done, took,
            "" if not errors else "; " + "; ".join(errors[:3])), flush=True)
        return ok
    except AssertionError as e:
        print("run %d: FAILED: %s" % (n, str(e).splitlines()[0]), flush=True)
        return False
    finally:
        for x in nodes:
            x.stop()
        sig.stop()


def main():
    results = [one_run(n) for n in range(1, RUNS + 1)]
    print("%d of %d runs converged" % (sum(results), RUNS))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
