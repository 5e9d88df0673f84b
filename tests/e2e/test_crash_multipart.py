"""A real kivo-node killed with SIGKILL in the middle of a multipart completion. Whatever
point the kill hits, the restarted node either holds the completed object and answers the
client's retried completion with that same version, or still holds the upload with every
part, so that the retried completion stores the object."""
import hashlib
import os
import re
import socket
import time
import unittest

from nodeproc import Node

BINARY = os.environ["KIVO_NODE_BIN"]
# A node that passes the setup gate and does not try to reach a mesh.
CONFIG = {"signaling_url": "host.example:9000", "signaling_token": "a.b.c", "storage_secret": "0" * 32}
PART_SIZE = 8 << 20
PARTS = 8
BUCKET = "crash"


def part_bytes(n):
    # Each part different, so that lost, repeated or reordered parts show in the digest.
    return (b"%02d" % n) * (PART_SIZE // 2)


def complete_xml(etags):
    parts = "".join("<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag></Part>" % (n, e)
                    for n, e in sorted(etags.items()))
    return ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % parts).encode()


class CompletionKilled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        whole = hashlib.md5()
        for n in range(1, PARTS + 1):
            whole.update(part_bytes(n))
        cls.whole_md5 = whole.hexdigest()

    def setUp(self):
        self.node = Node(BINARY, config=CONFIG).start()
        self.data = os.path.join(self.node.dir, "data")
        status, _, body = self.node.request("PUT", "/" + BUCKET)
        self.assertEqual(status, 200, body)

    def tearDown(self):
        self.node.stop()

    def upload(self, key):
        status, _, body = self.node.request("POST", "/%s/%s?uploads" % (BUCKET, key))
        self.assertEqual(status, 200, body)
        upload_id = re.search(rb"<UploadId>([0-9a-f]+)</UploadId>", body).group(1).decode()
        etags = {}
        for n in range(1, PARTS + 1):
            status, headers, body = self.node.request(
                "PUT", "/%s/%s?uploadId=%s&partNumber=%d" % (BUCKET, key, upload_id, n), body=part_bytes(n))
            self.assertEqual(status, 200, body)
            etags[n] = headers["etag"].strip('"')
        return upload_id, complete_xml(etags)

    def send_completion(self, key, upload_id, xml):
        """Sends the request and leaves its answer unread."""
        sock = socket.create_connection(("127.0.0.1", self.node.port), timeout=60)
        sock.sendall(("POST /%s/%s?uploadId=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                      % (BUCKET, key, upload_id, len(xml))).encode() + xml)
        return sock

    # ---- Where the assembly stands, seen from outside ----

    def completing_dir(self):
        for name in os.listdir(os.path.join(self.data, "multipart")):
            if name.startswith(".complete-"):
                return name
        return None

    def half_streamed(self):
        tmp = os.path.join(self.data, "tmp")
        return any(os.path.getsize(os.path.join(tmp, f)) >= PARTS * PART_SIZE // 2 for f in os.listdir(tmp))

    def blob_in_place(self):
        name = self.completing_dir()
        if name is None:
            return False
        version_id = name.rsplit("-", 1)[1]
        return os.path.exists(os.path.join(self.data, "objects", version_id[:2], version_id))

    def wait_for(self, point, sock):
        """Polls until `point` holds; False when the completion answered first."""
        sock.setblocking(False)
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                if point():
                    return True
            except FileNotFoundError:
                pass  # a file went while it was looked at
            try:
                if sock.recv(1, socket.MSG_PEEK):
                    return False
            except BlockingIOError:
                pass
        self.fail("the completion neither reached the point nor answered")

    def wait_answer(self, sock):
        sock.setblocking(True)
        answer = b""
        while not answer.endswith(b"</CompleteMultipartUploadResult>"):
            chunk = sock.recv(65536)
            self.assertTrue(chunk, answer)
            answer += chunk
        return True

    def blob_files(self):
        return sum(len(files) for _, _, files in os.walk(os.path.join(self.data, "objects")))

    def kill_and_restart(self):
        self.node.proc.kill()
        self.node.proc.wait()
        self.node.start()

    # ---- What must hold after the restart ----

    def assert_settled(self, key, upload_id, xml, blobs_before):
        target = "/%s/%s?uploadId=%s" % (BUCKET, key, upload_id)
        status, headers, body = self.node.request("GET", "/%s/%s" % (BUCKET, key))
        committed = status == 200
        if committed:
            self.assertEqual(hashlib.md5(body).hexdigest(), self.whole_md5)
            version_id = headers["x-amz-version-id"]
        else:
            self.assertEqual(status, 404, body)
            status, _, listing = self.node.request("GET", target)
            self.assertEqual(status, 200, listing)
            self.assertEqual(listing.count(b"<Part>"), PARTS, listing)
        # A blob whose row never committed is gone after the restart.
        self.assertEqual(self.blob_files(), blobs_before + (1 if committed else 0))
        status, retry_headers, answer = self.node.request("POST", target, body=xml)
        self.assertEqual(status, 200, answer)
        self.assertIn(b"<CompleteMultipartUploadResult", answer)
        self.assertNotIn(b"<Error>", answer)
        status, headers, body = self.node.request("GET", "/%s/%s" % (BUCKET, key))
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.md5(body).hexdigest(), self.whole_md5)
        if committed:
            self.assertEqual(headers["x-amz-version-id"], version_id)
            self.assertEqual(retry_headers.get("x-amz-version-id"), version_id)
        status, _, versions = self.node.request(
            "GET", "/api/v1/buckets/%s/versions/%s" % (BUCKET, key), mgmt=True)
        self.assertEqual(status, 200, versions)
        self.assertEqual(versions.count(b'"version_id"'), 1, versions)
        return committed

    def test_kill_at_points_of_the_assembly(self):
        points = [("renamed", lambda: self.completing_dir() is not None),
                  ("half streamed", self.half_streamed),
                  ("blob in place", self.blob_in_place),
                  ("answered", None)]
        for name, point in points:
            with self.subTest(point=name):
                key = "movie-" + name.replace(" ", "-") + ".mp4"
                upload_id, xml = self.upload(key)
                blobs_before = self.blob_files()
                sock = self.send_completion(key, upload_id, xml)
                reached = self.wait_answer(sock) if point is None else self.wait_for(point, sock)
                self.kill_and_restart()
                sock.close()
                committed = self.assert_settled(key, upload_id, xml, blobs_before)
                print("kill at %-13s reached=%-5s committed=%s" % (name, reached, committed))


if __name__ == "__main__":
    unittest.main(verbosity=2)
