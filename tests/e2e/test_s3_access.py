"""S3 access keys end to end: a real node, keys created through the management API,
real S3 clients (boto3, aws cli, rclone, s3cmd, the AWS SDK for JavaScript) signing with
the right secret and with a wrong one, presigned links, and a grep of every log line for every secret.

Nothing leaves 127.0.0.1; the node's mesh redials a closed loopback port and never pairs.
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from nodeproc import Node

NODE_BIN = os.environ.get("KIVO_NODE_BIN")
AWS = "/usr/bin/aws" if os.path.exists("/usr/bin/aws") else shutil.which("aws")
JS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js")
NODEJS = shutil.which("node")


def client_env(home, port, access_key, secret_key):
    """Config files and environment for the four clients, all pointing at the node."""
    os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
    with open(os.path.join(home, ".aws", "config"), "w") as f:
        f.write("[default]\nregion = us-east-1\ns3 =\n  multipart_threshold = 8MB\n  multipart_chunksize = 5MB\n"
                "  addressing_style = path\n")
    with open(os.path.join(home, ".aws", "credentials"), "w") as f:
        f.write("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n" % (access_key, secret_key))
    s3cfg = os.path.join(home, ".s3cfg")
    with open(s3cfg, "w") as f:
        f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\nhost_bucket = 127.0.0.1:%d\n"
                "use_https = False\nsignature_v2 = False\nmultipart_chunk_size_mb = 5\nbucket_location = us-east-1\n"
                "proxy_host =\nproxy_port = 0\n" % (access_key, secret_key, port, port))
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("AWS_")}
    env.update({
        "HOME": home, "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1",
        "AWS_CONFIG_FILE": os.path.join(home, ".aws", "config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, ".aws", "credentials"),
        "AWS_EC2_METADATA_DISABLED": "true", "AWS_DEFAULT_REGION": "us-east-1",
        "RCLONE_CONFIG": os.path.join(home, "rclone.conf"),
        "RCLONE_CONFIG_KIVO_TYPE": "s3", "RCLONE_CONFIG_KIVO_PROVIDER": "Other",
        "RCLONE_CONFIG_KIVO_ENDPOINT": "http://127.0.0.1:%d" % port,
        "RCLONE_CONFIG_KIVO_ACCESS_KEY_ID": access_key, "RCLONE_CONFIG_KIVO_SECRET_ACCESS_KEY": secret_key,
        "RCLONE_CONFIG_KIVO_REGION": "us-east-1", "RCLONE_CONFIG_KIVO_FORCE_PATH_STYLE": "true",
        "RCLONE_S3_UPLOAD_CUTOFF": "8M", "RCLONE_S3_CHUNK_SIZE": "5M", "PYTHONWARNINGS": "ignore",
    })
    open(env["RCLONE_CONFIG"], "w").close()
    return env, s3cfg


def run(cmd, env):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=180)


@unittest.skipUnless(NODE_BIN, "KIVO_NODE_BIN not set")
class S3AccessKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kivo-access-")
        os.makedirs(os.path.join(cls.tmp, "node"))
        cls.node = Node(NODE_BIN, workdir=os.path.join(cls.tmp, "node"), env={"LOG_LEVEL": "debug"}).start()
        cls.node.setup_alone()
        status, _, data = cls.node.request("POST", "/api/v1/s3/credentials", mgmt=True)
        assert status == 201, (status, data)
        cls.key = json.loads(data)
        cls.big = os.path.join(cls.tmp, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(12 * 1024 * 1024))  # above every client's multipart threshold
        with open(cls.big, "rb") as f:
            cls.big_sha = hashlib.sha256(f.read()).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop() if hasattr(cls.node, "stop") else cls.node.signal()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def env(self, name, secret=None):
        home = os.path.join(self.tmp, "home-" + name)
        return client_env(home, self.node.port, self.key["access_key"], secret or self.key["secret_key"])

    def boto(self, secret=None):
        import boto3
        from botocore.config import Config
        return boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % self.node.port, region_name="us-east-1",
                            aws_access_key_id=self.key["access_key"],
                            aws_secret_access_key=secret or self.key["secret_key"],
                            config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                          retries={"max_attempts": 1}))

    def sha_of(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_1_keys_are_managed_and_secret_shown_once(self):
        status, _, data = self.node.request("GET", "/api/v1/s3/credentials", mgmt=True)
        self.assertEqual(status, 200)
        listed = json.loads(data)
        self.assertTrue(listed["required"])
        self.assertEqual(listed["credentials"], [{"access_key": self.key["access_key"]}])
        self.assertNotIn(self.key["secret_key"].encode(), data)
        _, _, node = self.node.request("GET", "/api/v1/node", mgmt=True)
        self.assertNotIn(self.key["secret_key"].encode(), node)
        mode = stat.S_IMODE(os.stat(self.node.config_path).st_mode)
        self.assertEqual(mode, 0o600)
        with open(self.node.config_path) as f:
            self.assertIn(self.key["access_key"], [c["access_key"] for c in json.load(f)["s3_credentials"]])

    def test_2_unsigned_requests_refused(self):
        for method, path in [("GET", "/"), ("PUT", "/photos/x.jpg"), ("DELETE", "/photos/x.jpg"), ("GET", "/photos")]:
            status, _, data = self.node.request(method, path, body=b"x" if method == "PUT" else None)
            self.assertEqual(status, 403, (method, path, data))
            self.assertIn(b"<Code>AccessDenied</Code>", data)

    def test_3_boto3_signed_and_wrong_secret(self):
        s3 = self.boto()
        s3.create_bucket(Bucket="boto-b")
        s3.put_object(Bucket="boto-b", Key="small key+%.txt", Body=b"hello")
        self.assertEqual(s3.get_object(Bucket="boto-b", Key="small key+%.txt")["Body"].read(), b"hello")
        s3.upload_file(self.big, "boto-b", "big.bin")  # multipart, with the client's checksums
        got = os.path.join(self.tmp, "boto-big")
        s3.download_file("boto-b", "big.bin", got)
        self.assertEqual(self.sha_of(got), self.big_sha)
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket="boto-b", Prefix="small")["Contents"]]
        self.assertEqual(keys, ["small key+%.txt"])
        # A presigned GET works without any header, and a tampered one does not.
        url = s3.generate_presigned_url("get_object", Params={"Bucket": "boto-b", "Key": "small key+%.txt"},
                                        ExpiresIn=300)
        self.assertEqual(urllib.request.urlopen(url, timeout=30).read(), b"hello")
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(url.replace("small", "smalL"), timeout=30)
        self.assertEqual(cm.exception.code, 403)
        self.assertIn(b"SignatureDoesNotMatch", cm.exception.read())

        import botocore.exceptions
        bad = self.boto(secret="wrong" + self.key["secret_key"])
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            bad.put_object(Bucket="boto-b", Key="evil", Body=b"evil")
        self.assertEqual(cm.exception.response["Error"]["Code"], "SignatureDoesNotMatch")
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            bad.list_buckets()
        self.assertEqual(cm.exception.response["Error"]["Code"], "SignatureDoesNotMatch")
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket="boto-b").get("Contents", [])]
        self.assertNotIn("evil", keys)

    @unittest.skipUnless(AWS, "aws cli not installed")
    def test_4_aws_cli(self):
        env, _ = self.env("aws")
        ep = ["--endpoint-url", "http://127.0.0.1:%d" % self.node.port]
        self.assertEqual(run([AWS] + ep + ["s3", "mb", "s3://aws-b"], env).returncode, 0)
        p = run([AWS] + ep + ["s3", "cp", self.big, "s3://aws-b/big.bin"], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = os.path.join(self.tmp, "aws-big")
        p = run([AWS] + ep + ["s3", "cp", "s3://aws-b/big.bin", got], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.sha_of(got), self.big_sha)
        bad, _ = self.env("aws-bad", secret="x" * 40)
        p = run([AWS] + ep + ["s3", "ls", "s3://aws-b"], bad)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("SignatureDoesNotMatch", p.stderr)

    @unittest.skipUnless(shutil.which("rclone"), "rclone not installed")
    def test_5_rclone(self):
        env, _ = self.env("rclone")
        src = os.path.join(self.tmp, "rclone-src")
        os.makedirs(src, exist_ok=True)
        shutil.copy(self.big, os.path.join(src, "big.bin"))
        with open(os.path.join(src, "a b.txt"), "w") as f:
            f.write("small")
        rc = ["rclone", "--retries", "1", "--low-level-retries", "1"]
        p = run(rc + ["mkdir", "kivo:rclone-b"], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = run(rc + ["copy", src, "kivo:rclone-b"], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        dst = os.path.join(self.tmp, "rclone-dst")
        p = run(rc + ["copy", "kivo:rclone-b", dst], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.sha_of(os.path.join(dst, "big.bin")), self.big_sha)
        bad, _ = self.env("rclone-bad", secret="y" * 40)
        p = run(rc + ["ls", "kivo:rclone-b"], bad)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("SignatureDoesNotMatch", p.stderr)

    @unittest.skipUnless(shutil.which("s3cmd"), "s3cmd not installed")
    def test_6_s3cmd(self):
        env, cfg = self.env("s3cmd")
        s3c = ["s3cmd", "-c", cfg, "--no-progress"]
        self.assertEqual(run(s3c + ["mb", "s3://s3cmd-b"], env).returncode, 0)
        p = run(s3c + ["put", self.big, "s3://s3cmd-b/big.bin"], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = os.path.join(self.tmp, "s3cmd-big")
        p = run(s3c + ["get", "s3://s3cmd-b/big.bin", got], env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.sha_of(got), self.big_sha)
        bad, badcfg = self.env("s3cmd-bad", secret="z" * 40)
        p = run(["s3cmd", "-c", badcfg, "--no-progress", "ls", "s3://s3cmd-b"], bad)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("SignatureDoesNotMatch", p.stdout + p.stderr)

    @unittest.skipUnless(NODEJS and os.path.isdir(os.path.join(JS_DIR, "node_modules")),
                         "node or the SDK's packages missing (scripts/bootstrap test installs them)")
    def test_6b_js_sdk(self):
        env, _ = self.env("js")
        p = subprocess.run([NODEJS, os.path.join(JS_DIR, "sdk_check.mjs"), "http://127.0.0.1:%d" % self.node.port,
                            self.key["access_key"], self.key["secret_key"]],
                           env=env, cwd=JS_DIR, capture_output=True, text=True, timeout=180)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual(got["keys"], ["big.bin", "small.bin", "stream.bin"])
        self.assertTrue(got["bufferPut"]["same"] and got["streamPut"]["same"] and got["multipart"]["same"], got)
        # The checksum the SDK sent (a header for the buffer, a trailer for the stream) is confirmed.
        self.assertTrue(got["bufferPut"]["checksumCRC32"] and got["streamPut"]["checksumCRC32"], got)
        self.assertEqual(got["wrongSecret"], "SignatureDoesNotMatch")

    def test_7_management_presigned_link(self):
        s3 = self.boto()
        s3.create_bucket(Bucket="ui-b")
        s3.put_object(Bucket="ui-b", Key="photo 1.jpg", Body=b"jpeg bytes")
        status, _, data = self.node.request("POST", "/api/v1/s3/presign",
                                            json.dumps({"bucket": "ui-b", "key": "photo 1.jpg"}),
                                            {"Content-Type": "application/json"}, mgmt=True)
        self.assertEqual(status, 200, data)
        url = json.loads(data)["url"]
        self.assertIn("X-Amz-Signature=", url)
        self.assertEqual(urllib.request.urlopen(url, timeout=30).read(), b"jpeg bytes")

    def test_8_no_secret_in_any_log(self):
        # Everything above ran at debug level, with right and wrong secrets.
        with open(self.node.config_path) as f:
            cfg = json.load(f)
        secrets = [self.key["secret_key"], cfg["storage_secret"], cfg["signaling_token"]]
        self.assertGreater(len(self.node.all_log_lines()), 20)
        self.node.assert_no_secret_logged(secrets)

    def test_9_deleting_the_last_key_reopens_the_api(self):
        status, _, _ = self.node.request("DELETE", "/api/v1/s3/credentials/" + self.key["access_key"], mgmt=True)
        self.assertEqual(status, 204)
        status, _, _ = self.node.request("DELETE", "/api/v1/s3/credentials/" + self.key["access_key"], mgmt=True)
        self.assertEqual(status, 404)
        status, _, data = self.node.request("GET", "/")
        self.assertEqual(status, 200, data)


if __name__ == "__main__":
    unittest.main()
