#!/usr/bin/env python3
"""End-to-end tests of the S3 API with the S3 clients users already have.

Starts the shipped kivo-node as its own process (tests/e2e/nodeproc.py: a temporary
directory with its config and data, free ports on 127.0.0.1), sets it up in create mode
through the management API as a first start does, and drives its S3 port with the aws
cli, rclone, s3cmd and boto3: bucket create/list/delete, sync of a tree up and down with
sha256 comparison (one object large enough for multipart), keys with spaces, unicode,
"+", "%" and slashes, ranged reads, listings of more than 1000 keys, recursive delete.
Dummy credentials only; nothing leaves 127.0.0.1 (no signaling server is started: the
node's mesh redials a closed loopback port and never pairs).

Usage: s3_clients_e2e.py <path to kivo-node> [client ...]
Exit status 77 when no client is installed (the test is then skipped).
"""
import base64
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from nodeproc import Node  # noqa: E402

CLIENTS = ["aws", "rclone", "s3cmd", "boto3"]
MANY = 1100
# The Debian package's aws cli when present (the one scripts/bootstrap installs).
AWS = "/usr/bin/aws" if os.path.exists("/usr/bin/aws") else "aws"  # keys in the listing bucket: more than one page of 1000

failures = []


def check(cond, what):
    if cond:
        print("  ok   " + what, flush=True)
    else:
        print("  FAIL " + what, flush=True)
        failures.append(what)


def run(cmd, env, timeout=180, check_rc=True, input=None):
    t = time.time()
    p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, input=input)
    if check_rc and p.returncode != 0:
        print("  command failed (%d): %s\n%s\n%s" % (p.returncode, " ".join(cmd), p.stdout[-3000:], p.stderr[-3000:]))
        failures.append(" ".join(cmd[:4]))
    if time.time() - t > 20:
        print("  slow (%.1fs): %s" % (time.time() - t, " ".join(cmd[:5])))
    return p


def tree_digest(root):
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def dir_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


def make_tree(root):
    files = {
        "plain.txt": b"plain\n",
        "space name.txt": b"with a space\n",
        "unicode/фото ü 😀.jpg": os.urandom(3000),
        "plus+sign.txt": b"plus\n",
        "percent%41%.txt": b"percent\n",
        "deep/a/b/c.bin": os.urandom(70000),
        "empty.txt": b"",
        "big.bin": os.urandom(12 * 1024 * 1024),  # above every multipart threshold set here
    }
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as fh:
            fh.write(data)
    return tree_digest(root)


class Env:
    def __init__(self, tmp, port):
        self.tmp = tmp
        self.port = port
        self.endpoint = "http://127.0.0.1:%d" % port
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  multipart_threshold = 8MB\n  multipart_chunksize = 5MB\n"
                    "  addressing_style = path\n")
        with open(os.path.join(home, ".aws", "credentials"), "w") as f:
            f.write("[default]\naws_access_key_id = kivotest\naws_secret_access_key = kivotestsecret\n")
        self.s3cfg = os.path.join(home, ".s3cfg")
        with open(self.s3cfg, "w") as f:
            f.write("[default]\naccess_key = kivotest\nsecret_key = kivotestsecret\nhost_base = 127.0.0.1:%d\n"
                    "host_bucket = 127.0.0.1:%d\nuse_https = False\nsignature_v2 = False\n"
                    "multipart_chunk_size_mb = 5\nbucket_location = us-east-1\ncheck_ssl_certificate = False\n"
                    "proxy_host =\nproxy_port = 0\n" % (port, port))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("AWS_")}
        env.update({
            "HOME": home,
            "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1",
            "AWS_CONFIG_FILE": os.path.join(home, ".aws", "config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, ".aws", "credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_DEFAULT_REGION": "us-east-1",
            "RCLONE_CONFIG": os.path.join(home, "rclone.conf"),
            "RCLONE_CONFIG_KIVO_TYPE": "s3",
            "RCLONE_CONFIG_KIVO_PROVIDER": "Other",
            "RCLONE_CONFIG_KIVO_ENDPOINT": self.endpoint,
            "RCLONE_CONFIG_KIVO_ACCESS_KEY_ID": "kivotest",
            "RCLONE_CONFIG_KIVO_SECRET_ACCESS_KEY": "kivotestsecret",
            "RCLONE_CONFIG_KIVO_REGION": "us-east-1",
            "RCLONE_CONFIG_KIVO_FORCE_PATH_STYLE": "true",
            "RCLONE_S3_UPLOAD_CUTOFF": "8M",
            "RCLONE_S3_CHUNK_SIZE": "5M",
            "PYTHONWARNINGS": "ignore",
        })
        open(env["RCLONE_CONFIG"], "w").close()
        self.env = env

    def aws(self, *args, **kw):
        return run([AWS, "--endpoint-url", self.endpoint] + list(args), self.env, **kw)

    def rclone(self, *args, **kw):
        return run(["rclone", "--retries", "1", "--low-level-retries", "1"] + list(args), self.env, **kw)

    def s3cmd(self, *args, **kw):
        return run(["s3cmd", "-c", self.s3cfg, "--no-progress"] + list(args), self.env, **kw)

    def boto3_resource(self):
        import boto3
        from botocore.config import Config
        return boto3.resource("s3", endpoint_url=self.endpoint, aws_access_key_id="kivotest",
                              aws_secret_access_key="kivotestsecret", region_name="us-east-1",
                              config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def boto3(self):
        import boto3
        from botocore.config import Config
        return boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id="kivotest",
                            aws_secret_access_key="kivotestsecret", region_name="us-east-1",
                            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def boto_keys(e, bucket, v1=False):
    c = e.boto3()
    keys = []
    pager = c.get_paginator("list_objects" if v1 else "list_objects_v2")
    pages = 0
    for page in pager.paginate(Bucket=bucket):
        pages += 1
        keys += [o["Key"] for o in page.get("Contents", [])]
    return keys, pages


def version_ids(e, bucket):
    c = e.boto3()
    return {k: c.head_object(Bucket=bucket, Key=k)["VersionId"] for k in boto_keys(e, bucket)[0]}


def fill_many(e, bucket):
    c = e.boto3()
    c.create_bucket(Bucket=bucket)

    def put(i):
        c.put_object(Bucket=bucket, Key="many/%05d %s.txt" % (i, "+%"), Body=b"x%d" % i)

    with concurrent.futures.ThreadPoolExecutor(16) as ex:
        list(ex.map(put, range(MANY)))


def sync_roundtrip(e, name, up, down, src, want):
    """Sync src up with `up`, down into a new directory with `down`, compare trees."""
    dst = os.path.join(e.tmp, "down-" + name)
    up(src)
    down(dst)
    got = tree_digest(dst)
    check(got == want, "%s: sync down gives the identical tree (%d files)" % (name, len(want)))
    if got != want:
        print("    missing:", sorted(set(want) - set(got)), "extra:", sorted(set(got) - set(want)),
              "differ:", sorted(k for k in want if k in got and got[k] != want[k]))
    keys, _ = boto_keys(e, name)
    check(sorted(keys) == sorted(want), "%s: stored keys are exactly the relative paths" % name)


def test_aws(e, src, want):
    # Each aws process takes seconds to start, so checks go through boto3 where they can.
    b = "aws-bucket"
    c = e.boto3()
    e.aws("s3", "mb", "s3://" + b)
    check(b in [x["Name"] for x in c.list_buckets()["Buckets"]], "aws: bucket created")
    sync_roundtrip(e, b, lambda s: e.aws("s3", "sync", s, "s3://" + b),
                   lambda d: e.aws("s3", "sync", "s3://" + b, d), src, want)
    out = os.path.join(e.tmp, "aws-range")
    e.aws("s3api", "get-object", "--bucket", b, "--key", "deep/a/b/c.bin", "--range", "bytes=100-1099", out)
    with open(os.path.join(src, "deep/a/b/c.bin"), "rb") as fh:
        ref = fh.read()[100:1100]
    with open(out, "rb") as fh:
        check(fh.read() == ref, "aws: ranged read returns bytes 100-1099")
    # Server-side copy of the 12 MiB object (a multipart copy with UploadPartCopy).
    e.aws("s3", "cp", "s3://%s/big.bin" % b, "s3://%s/copy dir/big+%%.bin" % b)
    head = c.head_object(Bucket=b, Key="copy dir/big+%.bin")
    with open(os.path.join(src, "big.bin"), "rb") as fh:
        md5 = hashlib.md5(fh.read()).hexdigest()
    check(head["ETag"] == '"%s"' % md5, "aws: server-side copy of the 12 MiB object is intact")
    # Keys with empty and dot segments are keys of their own, not redirects elsewhere.
    body = os.path.join(src, "deep/a/b/c.bin")
    for key in ("dup//slash.bin", "dots/../up.bin"):
        e.aws("s3api", "put-object", "--bucket", b, "--key", key, "--body", body)
        check(c.head_object(Bucket=b, Key=key)["ContentLength"] == os.path.getsize(body),
              "aws: key %r stored as sent" % key)
    check("up.bin" not in boto_keys(e, b)[0], "aws: no key was cleaned into another")
    # The history of a key over S3: two writes, newest first, the latest marked.
    e.aws("s3api", "put-object", "--bucket", b, "--key", "hist.bin", "--body", body)
    e.aws("s3api", "put-object", "--bucket", b, "--key", "hist.bin", "--body", body)
    hist = json.loads(e.aws("s3api", "list-object-versions", "--bucket", b, "--prefix", "hist").stdout)
    check([v["IsLatest"] for v in hist.get("Versions", [])] == [True, False],
          "aws: list-object-versions shows the history")
    listed = e.aws("s3", "ls", "s3://many-bucket", "--recursive").stdout.strip().splitlines()
    check(len(listed) == MANY, "aws: lists all %d keys (%d)" % (MANY, len(listed)))
    check(all("+%" in l for l in listed), "aws: '+' and '%' survive encoding-type=url")
    e.aws("s3", "rm", "s3://" + b, "--recursive")
    check(boto_keys(e, b)[0] == [], "aws: recursive delete empties the bucket")
    # The history is still there: removing the bucket is refused, and so is --force,
    # which only deletes the current objects again (as on any versioned S3 bucket).
    for args in (["s3", "rb", "s3://" + b], ["s3", "rb", "--force", "s3://" + b]):
        p = e.aws(*args, check_rc=False)
        check(p.returncode != 0 and "BucketNotEmpty" in p.stderr, "aws: %s refused on a bucket with versions" % " ".join(args[:2] + args[2:-1]))
    check(b in [x["Name"] for x in c.list_buckets()["Buckets"]], "aws: the refused rb changed nothing")
    # Version by version, with the CLI's own call, until nothing is left.
    hist = json.loads(e.aws("s3api", "list-object-versions", "--bucket", b, "--prefix", "hist").stdout)
    for v in hist.get("Versions", []) + hist.get("DeleteMarkers", []):
        e.aws("s3api", "delete-object", "--bucket", b, "--key", v["Key"], "--version-id", v["VersionId"])
    left = json.loads(e.aws("s3api", "list-object-versions", "--bucket", b, "--prefix", "hist").stdout or "{}")
    check(not left.get("Versions") and not left.get("DeleteMarkers"), "aws: delete-object --version-id removes each version")
    e.boto3_resource().Bucket(b).object_versions.delete()
    e.aws("s3", "rb", "s3://" + b)
    check(b not in [x["Name"] for x in c.list_buckets()["Buckets"]], "aws: bucket removed once empty")


def test_rclone(e, src, want):
    b = "rclone-bucket"
    e.rclone("mkdir", "kivo:" + b)
    check(b in e.rclone("lsd", "kivo:").stdout, "rclone: bucket listed")
    sync_roundtrip(e, b, lambda s: e.rclone("sync", s, "kivo:" + b),
                   lambda d: e.rclone("sync", "kivo:" + b, d), src, want)
    check(e.rclone("check", src, "kivo:" + b, check_rc=False).returncode == 0, "rclone: check finds no difference")
    # rclone reads modification times back from x-amz-meta-mtime; were they lost, every
    # sync would copy each object onto itself to set the time, a new version each time.
    before = version_ids(e, b)
    e.rclone("sync", src, "kivo:" + b)
    check(version_ids(e, b) == before, "rclone: a sync of the unchanged tree makes no new versions")
    with open(os.path.join(src, "deep/a/b/c.bin"), "rb") as fh:
        ref = fh.read()[100:1100]
    p = subprocess.run(["rclone", "cat", "--offset", "100", "--count", "1000", "kivo:%s/deep/a/b/c.bin" % b],
                       env=e.env, capture_output=True, timeout=60)
    check(p.stdout == ref, "rclone: ranged read returns bytes 100-1099")
    listed = e.rclone("lsf", "-R", "--files-only", "kivo:many-bucket").stdout.strip().splitlines()
    check(len(listed) == MANY, "rclone: lists all %d keys (%d)" % (MANY, len(listed)))
    # Metadata set through rclone comes back under the same (lower-case) names.
    e.rclone("copyto", "-M", "--metadata-set", "origin=camera", os.path.join(src, "plain.txt"), "kivo:%s/meta.txt" % b)
    listed_meta = json.loads(e.rclone("lsjson", "-M", "kivo:%s/meta.txt" % b).stdout)
    check(listed_meta and listed_meta[0].get("Metadata", {}).get("origin") == "camera",
          "rclone: --metadata reads back what it set (%r)" % (listed_meta[0].get("Metadata") if listed_meta else None))
    # Old versions appear with --s3-versions (named with their time), and can be read.
    e.rclone("copyto", os.path.join(src, "deep/a/b/c.bin"), "kivo:%s/plain.txt" % b)
    versions = [l for l in e.rclone("lsf", "--s3-versions", "kivo:" + b).stdout.splitlines() if l.startswith("plain-v")]
    check(len(versions) >= 1, "rclone: --s3-versions lists the old version of plain.txt (%r)" % versions)
    if versions:
        old = e.rclone("cat", "--s3-versions", "kivo:%s/%s" % (b, versions[0])).stdout
        with open(os.path.join(src, "plain.txt")) as fh:
            check(old == fh.read(), "rclone: the old version reads back")
    e.rclone("moveto", "kivo:%s/plain.txt" % b, "kivo:%s/moved dir/plain+.txt" % b)  # server-side copy + delete
    check("moved dir/plain+.txt" in e.rclone("lsf", "-R", "kivo:" + b).stdout, "rclone: server-side move")
    e.rclone("purge", "kivo:" + b)
    check(b not in e.rclone("lsd", "kivo:").stdout, "rclone: purge deletes the tree and the bucket")


def test_s3cmd(e, src, want):
    b = "s3cmd-bucket"
    e.s3cmd("mb", "s3://" + b)
    check(b in e.s3cmd("ls").stdout, "s3cmd: bucket listed")
    sync_roundtrip(e, b, lambda s: e.s3cmd("sync", s.rstrip("/") + "/", "s3://%s/" % b),
                   lambda d: (os.makedirs(d, exist_ok=True), e.s3cmd("sync", "s3://%s/" % b, d + "/")), src, want)
    listed = e.s3cmd("ls", "-r", "s3://many-bucket").stdout.strip().splitlines()
    check(len(listed) == MANY, "s3cmd: lists all %d keys (%d)" % (MANY, len(listed)))
    e.s3cmd("del", "--recursive", "--force", "s3://" + b)
    check(boto_keys(e, b)[0] == [], "s3cmd: recursive delete empties the bucket")
    check(e.s3cmd("rb", "s3://" + b, check_rc=False).returncode != 0, "s3cmd: rb refused while versions remain")
    e.boto3_resource().Bucket(b).object_versions.delete()
    e.s3cmd("rb", "s3://" + b)
    check(b not in e.s3cmd("ls").stdout, "s3cmd: bucket removed")


def test_boto3(e, src, want):
    from boto3.s3.transfer import TransferConfig
    c = e.boto3()
    b = "boto3-bucket"
    c.create_bucket(Bucket=b)
    check(b in [x["Name"] for x in c.list_buckets()["Buckets"]], "boto3: bucket listed")
    cfg = TransferConfig(multipart_threshold=8 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)

    def up(s):
        for rel in want:
            c.upload_file(os.path.join(s, rel), b, rel, Config=cfg)

    def down(d):
        for rel in want:
            p = os.path.join(d, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            c.download_file(b, rel, p, Config=cfg)

    sync_roundtrip(e, b, up, down, src, want)
    with open(os.path.join(src, "big.bin"), "rb") as fh:
        ref = fh.read()
    r = c.get_object(Bucket=b, Key="big.bin", Range="bytes=5000000-5999999")
    check(r["Body"].read() == ref[5000000:6000000] and r["ContentRange"] == "bytes 5000000-5999999/%d" % len(ref),
          "boto3: ranged read inside the multipart object")
    head = c.head_object(Bucket=b, Key="big.bin")
    check(head["ETag"] == '"%s"' % hashlib.md5(ref).hexdigest(), "boto3: multipart ETag is the MD5 of the content")
    check(bool(head.get("VersionId")), "boto3: HEAD reports the version id")
    c.put_object(Bucket=b, Key="meta", Body=b"m", Metadata={"mtime": "1700000000.5", "Album": "x y"})
    # Programs read their metadata back by key: the names must come back in lower case,
    # as S3 keeps them, on HEAD, GET, a copy and a multipart upload alike.
    want_meta = {"mtime": "1700000000.5", "album": "x y"}
    check(c.head_object(Bucket=b, Key="meta")["Metadata"] == want_meta, "boto3: user metadata comes back (HEAD)")
    check(c.get_object(Bucket=b, Key="meta")["Metadata"] == want_meta, "boto3: user metadata comes back (GET)")
    c.copy_object(Bucket=b, Key="meta-copy", CopySource={"Bucket": b, "Key": "meta"})
    check(c.head_object(Bucket=b, Key="meta-copy")["Metadata"] == want_meta, "boto3: user metadata comes back (copy)")
    mpu = c.create_multipart_upload(Bucket=b, Key="meta-mp", Metadata={"origin": "camera"})
    part = c.upload_part(Bucket=b, Key="meta-mp", UploadId=mpu["UploadId"], PartNumber=1, Body=b"p")
    c.complete_multipart_upload(Bucket=b, Key="meta-mp", UploadId=mpu["UploadId"],
                                MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]})
    check(c.head_object(Bucket=b, Key="meta-mp")["Metadata"] == {"origin": "camera"},
          "boto3: user metadata comes back (multipart)")
    # Standard headers set on upload come back on GET and HEAD; a GET may override them.
    c.put_object(Bucket=b, Key="page.html", Body=b"<p>", ContentType="text/html", CacheControl="max-age=60",
                 ContentDisposition='attachment; filename="page.html"', ContentLanguage="de")
    head = c.head_object(Bucket=b, Key="page.html")
    check((head.get("CacheControl"), head.get("ContentDisposition"), head.get("ContentLanguage")) ==
          ("max-age=60", 'attachment; filename="page.html"', "de"), "boto3: stored headers come back")
    got = c.get_object(Bucket=b, Key="page.html", ResponseContentDisposition="inline")
    check(got.get("ContentDisposition") == "inline" and got["Body"].read() == b"<p>", "boto3: response override")
    # SDKs that verify downloads: the node answers the SHA-256 it keeps when asked (recent
    # botocore always asks), and botocore checks the body against it (a wrong value raises).
    body = b"checked content " * 1000
    sha = base64.b64encode(hashlib.sha256(body).digest()).decode()
    put = c.put_object(Bucket=b, Key="summed", Body=body, ChecksumAlgorithm="SHA256")
    check(put.get("ChecksumSHA256") == sha, "boto3: PUT confirms the SHA-256 it was sent")
    got = c.get_object(Bucket=b, Key="summed", ChecksumMode="ENABLED")
    check(got.get("ChecksumSHA256") == sha and got["Body"].read() == body, "boto3: GET answers the SHA-256")
    check(c.head_object(Bucket=b, Key="summed", ChecksumMode="ENABLED").get("ChecksumSHA256") == sha,
          "boto3: HEAD answers the SHA-256")
    ranged = c.get_object(Bucket=b, Key="summed", Range="bytes=0-9", ChecksumMode="ENABLED")
    check("ChecksumSHA256" not in ranged and ranged["Body"].read() == body[:10], "boto3: no checksum for a range")
    old = c.put_object(Bucket=b, Key="versioned", Body=b"one")["VersionId"]
    c.put_object(Bucket=b, Key="versioned", Body=b"two")
    check(c.get_object(Bucket=b, Key="versioned", VersionId=old)["Body"].read() == b"one", "boto3: read by versionId")
    listed = c.list_object_versions(Bucket=b, Prefix="versioned")["Versions"]
    check([v["VersionId"] for v in listed][1:] == [old] and listed[0]["IsLatest"] and not listed[1]["IsLatest"],
          "boto3: list_object_versions, newest first")
    # Restoring an old version: copy it over the key.
    c.copy_object(Bucket=b, Key="versioned", CopySource={"Bucket": b, "Key": "versioned", "VersionId": old})
    check(c.get_object(Bucket=b, Key="versioned")["Body"].read() == b"one", "boto3: old version restored by copy")
    pages = c.get_paginator("list_object_versions").paginate(Bucket=b, Prefix="versioned",
                                                              PaginationConfig={"PageSize": 1})
    check(sum(len(p.get("Versions", [])) for p in pages) == 3, "boto3: versions paged one at a time")
    try:
        c.get_object(Bucket=b, Key="versioned", Range="bytes=9-")
        check(False, "boto3: unsatisfiable range refused")
    except c.exceptions.ClientError as ex:
        check(ex.response["Error"]["Code"] == "InvalidRange", "boto3: unsatisfiable range refused")
        # A user's report names the request: the id reaches the client on errors too.
        check(len(ex.response["ResponseMetadata"].get("RequestId", "")) == 16, "boto3: error carries a request id")
    try:
        c.get_bucket_acl(Bucket=b)
        check(False, "boto3: ?acl answers NotImplemented")
    except c.exceptions.ClientError as ex:
        check(ex.response["Error"]["Code"] == "NotImplemented", "boto3: ?acl answers NotImplemented")
    keys, pages = boto_keys(e, "many-bucket")
    check(len(keys) == MANY and pages == 2, "boto3: ListObjectsV2 pages through %d keys (%d in %d pages)" % (MANY, len(keys), pages))
    keys1, pages1 = boto_keys(e, "many-bucket", v1=True)
    check(len(keys1) == MANY and pages1 == 2, "boto3: ListObjects v1 pages through %d keys" % MANY)
    check(keys == sorted(keys) and len(set(keys)) == MANY, "boto3: keys ordered and unique")
    pfx = c.list_objects_v2(Bucket="many-bucket", Delimiter="/")
    check([p["Prefix"] for p in pfx.get("CommonPrefixes", [])] == ["many/"] and pfx["KeyCount"] == 1,
          "boto3: delimiter rolls keys up into one common prefix")
    # Recursive delete with DeleteObjects, in batches of 1000.
    allkeys = [o for o in boto_keys(e, b)[0]]
    c.delete_objects(Bucket=b, Delete={"Objects": [{"Key": k} for k in allkeys]})
    check(boto_keys(e, b)[0] == [], "boto3: DeleteObjects empties the bucket")
    check(c.get_bucket_versioning(Bucket=b).get("Status") == "Enabled", "boto3: versioning answers Enabled")
    try:
        c.delete_bucket(Bucket=b)
        check(False, "boto3: delete_bucket refused while versions remain")
    except c.exceptions.ClientError as ex:
        check(ex.response["Error"]["Code"] == "BucketNotEmpty", "boto3: delete_bucket refused while versions remain")
    e.boto3_resource().Bucket(b).object_versions.delete()
    left = c.list_object_versions(Bucket=b)
    check(not left.get("Versions") and not left.get("DeleteMarkers"), "boto3: object_versions.delete() empties the bucket")
    c.delete_bucket(Bucket=b)


def main():
    binary = sys.argv[1]
    wanted = sys.argv[2:] or CLIENTS
    have = []
    for cl in wanted:
        if cl == "boto3":
            try:
                import boto3  # noqa: F401
                have.append(cl)
            except ImportError:
                print("skip boto3: not installed")
        elif shutil.which(AWS if cl == "aws" else cl):
            have.append(cl)
        else:
            print("skip %s: not installed" % cl)
    if not have:
        return 77
    tmp = tempfile.mkdtemp(prefix="kivo-s3-e2e-")
    node = None
    try:
        os.makedirs(os.path.join(tmp, "node"))
        t0 = time.time()
        # Every multipart completion answers 200 at once and streams its result document,
        # the way long completions answer: each client must read that form.
        node = Node(binary, workdir=os.path.join(tmp, "node"),
                    env={"KIVO_S3_COMPLETE_KEEPALIVE_MS": "0"}).start()
        node.setup_alone()
        print("node started and set up in %.1fs (S3 port %d)" % (time.time() - t0, node.port))
        data = os.path.join(node.dir, "data")
        e = Env(tmp, node.port)
        src = os.path.join(tmp, "src")
        want = make_tree(src)
        t0 = time.time()
        fill_many(e, "many-bucket")
        print("filled %d keys in %.1fs" % (MANY, time.time() - t0))
        for cl in have:
            t = time.time()
            print("== " + cl, flush=True)
            globals()["test_" + cl](e, src, want)
            print("   %.1fs" % (time.time() - t))
        # Nothing of finished or aborted uploads stays behind but the completion records.
        # Every bucket emptied and removed with the clients' own commands: the space is back.
        before = dir_bytes(os.path.join(data, "objects"))
        e.boto3_resource().Bucket("many-bucket").object_versions.delete()
        e.boto3().delete_bucket(Bucket="many-bucket")
        after = dir_bytes(os.path.join(data, "objects"))
        print("blob files: %d bytes before emptying many-bucket, %d after" % (before, after))
        check(after == 0, "every blob file is gone once every bucket is emptied (%d bytes left)" % after)
        mp = os.path.join(data, "multipart")
        left = [os.path.join(d, f) for d, _, fs in os.walk(mp) for f in fs
                if os.path.basename(d) != "completed"] if os.path.isdir(mp) else []
        check(left == [], "no multipart leftovers (%d files)" % len(left))
        tmpd = os.path.join(data, "tmp")
        check(not os.listdir(tmpd), "no temporary files left")
    except AssertionError as ex:  # the node did not start or refused the setup
        failures.append("node: %s" % ex)
    finally:
        if node:
            node.stop()
            if failures:
                # Warnings and errors: every 4xx and 5xx answer is among them.
                print("---- node log, warnings and errors (tail)\n" +
                      "\n".join([l for l in node.lines if "level=WARN" in l or "level=ERROR" in l][-60:]))
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s):\n  " % len(failures) + "\n  ".join(failures))
        return 1
    print("all S3 client checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
