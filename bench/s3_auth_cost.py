#!/usr/bin/env python3
"""What checking access keys (AWS Signature Version 4) costs on S3 uploads: one Release
node measured open (no keys) and with a key, in alternate rounds, on 127.0.0.1.

- 4 KiB PUTs from 16 connections (wrk, DURATION each): unsigned, and through a presigned
  URL (the query form: canonical request, string to sign and HMAC chain per request, as
  the header form has them).
- 1 GiB PUT (SIZE_MB): unsigned; presigned (UNSIGNED-PAYLOAD: the signature only); and
  signed with the body's SHA-256 in x-amz-content-sha256 (checked against the body) by
  botocore's signer. Wall time and the node's CPU seconds.

    bench/s3_auth_cost.py [release build dir, default build/bench]
Environment: ROUNDS (default 3; medians), DURATION (default 10s), SIZE_MB (default 1024).
"""
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench"))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from nodeproc import Node  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
DURATION = os.environ.get("DURATION", "10s")
SIZE = int(os.environ.get("SIZE_MB", "1024")) * 1048576
WRK_PUT = 'wrk.method = "PUT"\nwrk.body = string.rep("a", 4096)\n'


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, script):
    out = subprocess.run(["wrk", "-t2", "-c16", "-d" + DURATION, "-s", script, url], capture_output=True,
                         text=True, timeout=600).stdout
    if "Non-2xx" in out:
        raise SystemExit("wrk saw errors against %s:\n%s" % (url, out))
    return float(next(l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")))


def timed_put(node, path, how):
    """PUTs the file at path to how["path"] with how["headers"]: (wall s, node CPU s)."""
    t0, c0 = time.time(), cpu_seconds(node.proc.pid)
    conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=600)
    with open(path, "rb") as f:
        conn.request("PUT", how["path"], body=f, headers=dict(how["headers"], **{"Content-Length": str(SIZE)}))
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit("PUT answered %d" % r.status)
    return time.time() - t0, cpu_seconds(node.proc.pid) - c0


def main():
    for tool in ("wrk",):
        if not shutil.which(tool):
            raise SystemExit("missing %s (scripts/bootstrap bench installs it)" % tool)
    binary = os.path.join(build, "src", "app", "kivo-node")
    work = tempfile.mkdtemp(prefix="kivo-auth-bench-", dir=build)
    try:
        node = Node(binary, workdir=work, env={"LOG_LEVEL": "info"}).start()
        node.setup_alone()
        assert node.request("PUT", "/bench")[0] == 200
        script = os.path.join(work, "put.lua")
        with open(script, "w") as f:
            f.write(WRK_PUT)
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(SIZE // 1048576):
                f.write(os.urandom(1048576))
        with open(big, "rb") as f:
            digest = hashlib.file_digest(f, "sha256").hexdigest()

        def add_key():
            status, _, data = node.request("POST", "/api/v1/s3/credentials", mgmt=True)
            assert status == 201, data
            return json.loads(data)

        def presign(key):
            body = json.dumps({"bucket": "bench", "key": key, "method": "PUT", "expires_seconds": 3600})
            status, _, data = node.request("POST", "/api/v1/s3/presign", body, {"Content-Type": "application/json"},
                                           mgmt=True)
            assert status == 200, data
            url = json.loads(data)["url"]
            return url[url.index("/", len("http://")):]

        def signed_headers(cred, key):
            from botocore.auth import SigV4Auth
            from botocore.awsrequest import AWSRequest
            from botocore.credentials import Credentials
            req = AWSRequest(method="PUT", url="http://127.0.0.1:%d/bench/%s" % (node.port, key),
                             headers={"x-amz-content-sha256": digest, "Content-Length": str(SIZE)})
            SigV4Auth(Credentials(cred["access_key"], cred["secret_key"]), "s3", "us-east-1").add_auth(req)
            return {"path": "/bench/" + key, "headers": dict(req.headers.items())}

        rows = {k: [] for k in ("small_open", "small_presigned", "big_open", "big_presigned", "big_signed")}
        for _ in range(ROUNDS):
            rows["small_open"].append(wrk("http://127.0.0.1:%d/bench/small" % node.port, script))
            rows["big_open"].append(timed_put(node, big, {"path": "/bench/big", "headers": {}}))
            cred = add_key()
            rows["small_presigned"].append(wrk("http://127.0.0.1:%d%s" % (node.port, presign("small")), script))
            rows["big_presigned"].append(timed_put(node, big, {"path": presign("big"), "headers": {}}))
            rows["big_signed"].append(timed_put(node, big, signed_headers(cred, "big")))
            assert node.request("DELETE", "/api/v1/s3/credentials/" + cred["access_key"], mgmt=True)[0] in (200, 204)
        gib = SIZE / 1073741824
        base = statistics.median(rows["small_open"])
        print("4 KiB PUT, 16 connections (req/s, median of %d):" % ROUNDS)
        for k in ("small_open", "small_presigned"):
            m = statistics.median(rows[k])
            print("  %-16s %9.0f  (%.3f x open)" % (k, m, m / base))
        print("%.0f MiB PUT (median wall s, node CPU-s per GiB):" % (SIZE / 1048576))
        bw = statistics.median(w for w, _ in rows["big_open"])
        for k in ("big_open", "big_presigned", "big_signed"):
            w = statistics.median(x for x, _ in rows[k])
            c = statistics.median(y for _, y in rows[k])
            print("  %-16s %6.2f s  %5.1f MiB/s  %5.2f CPU-s/GiB  (%.3f x open wall)" % (
                k, w, SIZE / 1048576 / w, c / gib, w / bw))
        node.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
