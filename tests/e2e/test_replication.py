"""Real nodes replicate through a real kivo-signal on loopback: objects (bytes, ETag,
version id, user metadata), deletes and bucket changes reach every paired node, progress
reaches the UI event stream, a node that joins later catches up, and a transfer cut short
by a killed peer leaves nothing partial visible and resumes when the peer returns."""
import hashlib
import json
import os
import re
import time
import unittest

from meshproc import MeshNode, Signal
from nodeproc import EventStream


def wait_for(pred, timeout=60, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Replication(unittest.TestCase):
    def setUp(self):
        self.sig = Signal()
        self.nodes = []

    def tearDown(self):
        for n in self.nodes:
            n.stop()
        self.sig.stop()

    def node(self, name):
        n = MeshNode(self.sig, name).start()
        self.nodes.append(n)
        return n

    def pair(self):
        a = self.node("laptop").setup()
        b = self.node("desktop").setup(secret=a.secret())
        a.wait_device(b.node_id(), "online")
        b.wait_device(a.node_id(), "online")
        return a, b

    def get(self, n, path):
        return n.request("GET", path)

    def buckets(self, n):
        _, _, body = self.get(n, "/")
        return re.findall(r"<Name>([^<]*)</Name>", body.decode())

    def test_objects_deletes_and_buckets_reach_every_node(self):
        a, b = self.pair()
        events = EventStream(b.mgmt_port)
        data = os.urandom(300 * 1024)
        status, h, _ = a.request("PUT", "/photos/2024/img.jpg", data,
                                 {"Content-Type": "image/jpeg", "x-amz-meta-camera": "x100"})
        self.assertEqual(status, 200)

        def on_b():
            st, hb, body = self.get(b, "/photos/2024/img.jpg")
            return (hb, body) if st == 200 else None
        hb, body = wait_for(on_b, what="the object on the second node")
        self.assertEqual(body, data)
        self.assertEqual(hb["etag"], h["etag"])
        self.assertEqual(hb["x-amz-version-id"], h["x-amz-version-id"])
        self.assertEqual(hb["x-amz-meta-camera"], "x100")
        self.assertEqual(hb["content-type"], "image/jpeg")

        # The UI of the receiving node saw the download complete.
        deadline = time.time() + 30
        actions = []
        while time.time() < deadline:
            ev = json.loads(events.next_text())
            if ev.get("type") == "replication":
                actions.append(ev["action"])
                self.assertEqual(ev["bucket"], "photos")
                self.assertEqual(ev["key"], "2024/img.jpg")
                self.assertEqual(ev["size"], len(data))
                if ev["action"] == "complete":
                    self.assertEqual(ev["received"], len(data))
                    break
        events.close()
        self.assertEqual(actions[-1], "complete")
        status, _, body = b.request("GET", "/api/v1/replication/progress", mgmt=True)
        self.assertEqual((status, json.loads(body)), (200, []))

        self.assertEqual(a.request("DELETE", "/photos/2024/img.jpg")[0], 204)
        wait_for(lambda: self.get(b, "/photos/2024/img.jpg")[0] == 404, what="the delete")

        self.assertEqual(a.request("PUT", "/trips")[0], 200)
        wait_for(lambda: "trips" in self.buckets(b), what="the new bucket")
        _, _, listing = self.get(a, "/")
        trips_id = re.search(r"<Name>trips</Name>.*?<BucketId>([^<]*)</BucketId>", listing.decode()).group(1)
        status, _, _ = a.request("PATCH", "/api/v1/buckets/" + trips_id,
                                 json.dumps({"name": "holidays", "label": "Holidays", "icon": "plane"}),
                                 {"Content-Type": "application/json"}, mgmt=True)
        self.assertEqual(status, 200)
        wait_for(lambda: "holidays" in self.buckets(b), what="the renamed bucket")
        self.assertEqual(a.request("DELETE", "/holidays")[0], 204)
        wait_for(lambda: "holidays" not in self.buckets(b), what="the deleted bucket")

        # A third device joins later: anti-entropy brings it everything, and what it
        # writes reaches the others.
        c = self.node("server").setup(secret=a.secret())
        c.wait_device(a.node_id(), "online")
        wait_for(lambda: self.get(c, "/photos/2024/img.jpg")[0] == 404 and "holidays" not in self.buckets(c)
                 and "photos" in self.buckets(c), what="the third node to catch up")
        wait_for(lambda: h["x-amz-version-id"] in self.get(c, "/photos?versions")[2].decode(),
                 what="the deleted object's content version on the third node")
        self.assertEqual(c.request("PUT", "/music/song.flac", b"flac" * 1000)[0], 200)
        wait_for(lambda: self.get(a, "/music/song.flac")[0] == 200, what="the third node's object on the first")
        wait_for(lambda: self.get(b, "/music/song.flac")[0] == 200, what="the third node's object on the second")

    def test_transfer_cut_short_resumes_and_leaves_nothing_partial(self):
        a, b = self.pair()
        size = 48 << 20
        data = os.urandom(size)
        status, _, _ = a.request("PUT", "/videos/trip.mp4", data, {"Content-Type": "video/mp4"})
        self.assertEqual(status, 200)

        def receiving():
            _, _, body = b.request("GET", "/api/v1/replication/progress", mgmt=True)
            rows = json.loads(body)
            return rows and rows[0]["received"] > 0 and rows[0]["received"] < size
        wait_for(receiving, timeout=60, what="the transfer to start")
        a_id = a.node_id()
        a.proc.kill()
        a.proc.wait()
        b.wait_device(a_id, "offline", timeout=20)
        self.assertEqual(self.get(b, "/videos/trip.mp4")[0], 404)
        tmp = os.path.join(b.dir, "data", "tmp")
        self.assertLessEqual(len(os.listdir(tmp)), 1)  # at most the part kept for the resume

        a.start()
        wait_for(lambda: self.get(b, "/videos/trip.mp4")[0] == 200, timeout=120, what="the resumed transfer")
        _, _, body = self.get(b, "/videos/trip.mp4")
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(os.listdir(tmp), [])
        resumed = [l for l in a.lines if "replication serve blob" in l and "offset=0" not in l]
        self.assertTrue(resumed, "the restarted node served the content from offset 0")


if __name__ == "__main__":
    unittest.main()
