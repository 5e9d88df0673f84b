"""Devices that were apart converge by themselves when they meet again: a node that was
stopped while the other took thousands of writes catches up, bucket changes made in its
absence reach it, one version missed out of thousands costs a few kilobytes, the same key written on two separated nodes becomes a conflict on
both, and its resolution reaches every node, also one that was away when it was made."""
import json
import re
import unittest

from meshproc import MeshTestCase, wait_for


class AntiEntropy(MeshTestCase):
    def node(self, name, secret=None):
        n = super().node(name)
        n.setup(secret=secret)
        n.id = n.node_id()
        return n

    def online(self, *nodes):
        for x in nodes:
            for y in nodes:
                if x is not y:
                    x.wait_device(y.id, "online", timeout=60)

    def restart(self, n):
        n.stop()
        n.start()

    def keys(self, n, bucket):
        out, token = [], None
        while True:
            path = "/%s?list-type=2&max-keys=1000" % bucket
            if token:
                path += "&continuation-token=" + token
            status, _, body = n.request("GET", path)
            if status != 200:
                return None
            text = body.decode()
            out += re.findall(r"<Key>([^<]*)</Key>", text)
            m = re.search(r"<NextContinuationToken>([^<]*)</NextContinuationToken>", text)
            if not m:
                return out
            token = m.group(1)

    def versions(self, n, bucket):
        status, _, body = n.request("GET", "/%s?versions" % bucket)
        return sorted(re.findall(r"<VersionId>([^<]*)</VersionId>", body.decode())) if status == 200 else None

    def traffic(self, n, peer_id):
        """(bytes sent to, bytes received from) peer_id, as n counts them on the wire."""
        status, _, body = n.request("GET", "/api/v1/replication/traffic", mgmt=True)
        self.assertEqual(status, 200)
        for t in json.loads(body):
            if t["node_id"] == peer_id:
                return t["bytes_sent"], t["bytes_received"]
        return 0, 0

    def buckets(self, n):
        return re.findall(r"<Name>([^<]*)</Name>", n.request("GET", "/")[2].decode())

    def conflicts(self, n):
        status, _, body = n.request("GET", "/api/v1/conflicts", mgmt=True)
        self.assertEqual(status, 200)
        return [(c["key"], sorted(s["version_id"] for s in c["siblings"])) for c in json.loads(body)]

    def test_a_node_that_was_away_catches_up_on_writes_and_bucket_changes(self):
        a = self.node("laptop")
        b = self.node("desktop", secret=a.secret())
        self.online(a, b)
        b.stop()

        count = 5000
        keys = ["%s-%05d" % ("k" * 190, i) for i in range(count)]
        for i, key in enumerate(keys):
            self.assertEqual(a.request("PUT", "/documents/" + key, b"document %d" % i)[0], 200)
        self.assertEqual(a.request("PUT", "/trip")[0], 200)
        trip_id = re.search(r"<Name>trip</Name>.*?<BucketId>([^<]*)</BucketId>", a.request("GET", "/")[2].decode())
        status, _, _ = a.request("PATCH", "/api/v1/buckets/" + trip_id.group(1),
                                 json.dumps({"name": "holiday", "label": "Summer", "icon": "sun"}),
                                 {"Content-Type": "application/json"}, mgmt=True)
        self.assertEqual(status, 200)
        self.assertEqual(a.request("DELETE", "/music")[0], 204)

        b.start()
        wait_for(lambda: self.keys(b, "documents") == keys, timeout=300, what="5000 documents on the returning node")
        self.assertEqual(b.request("GET", "/documents/" + keys[-1])[2], b"document %d" % (count - 1))
        wait_for(lambda: "holiday" in self.buckets(b) and "music" not in self.buckets(b), timeout=90, what="the bucket changes")
        listing = b.request("GET", "/")[2].decode()
        self.assertRegex(listing, r"<Name>holiday</Name>.*?<Label>Summer</Label>")
        b.wait_log("replication backfill")

        # One version missed out of the 5000: it comes back without either side listing
        # the bucket (each of its refs alone takes over 200 bytes).
        b.stop()
        a.wait_device(b.id, "offline", timeout=60)
        self.assertEqual(a.request("PUT", "/documents/one-more", b"late")[0], 200)
        sent0, received0 = self.traffic(a, b.id)
        b.start()
        self.online(a, b)
        wait_for(lambda: b.request("GET", "/documents/one-more")[2] == b"late", timeout=90, what="the missed version")
        wait_for(lambda: self.traffic(a, b.id)[1] > received0, timeout=30, what="b's side of the round")
        sent1, received1 = self.traffic(a, b.id)
        self.assertLess(sent1 - sent0, 64 * 1024)
        self.assertLess(received1 - received0, 64 * 1024)

    def test_conflicts_made_apart_surface_everywhere_and_their_resolution_too(self):
        a = self.node("laptop")
        b = self.node("desktop", secret=a.secret())
        c = self.node("server", secret=a.secret())
        self.online(a, b, c)
        self.assertEqual(a.request("PUT", "/documents/notes.txt", b"v0")[0], 200)
        wait_for(lambda: all(n.request("GET", "/documents/notes.txt")[0] == 200 for n in (b, c)), timeout=90, what="v0")

        # a and b write the same key while apart (c, which could relay, is down while b
        # writes); each also misses some of what c writes.
        b.stop()
        self.assertEqual(a.request("PUT", "/documents/notes.txt", b"from a")[0], 200)
        self.assertEqual(c.request("PUT", "/photos/only-c-1.jpg", b"c1")[0], 200)
        wait_for(lambda: c.request("GET", "/documents/notes.txt")[2] == b"from a", timeout=90, what="a's write on c")
        a.stop()
        c.stop()
        b.start()
        self.assertEqual(b.request("PUT", "/documents/notes.txt", b"from b")[0], 200)
        c.start()
        self.online(b, c)
        self.assertEqual(c.request("PUT", "/photos/only-c-2.jpg", b"c2")[0], 200)
        a.start()
        self.online(a, b, c)

        for n in (a, b, c):
            wait_for(lambda: len(self.conflicts(n)) == 1 and len(self.conflicts(n)[0][1]) == 2,
                     timeout=90, what="the conflict on " + n.name)
        siblings = self.conflicts(a)[0][1]
        self.assertEqual(self.conflicts(b)[0][1], siblings)

        # Resolved on a while c is away: b follows at once, c when it returns.
        c.stop()
        status, _, body = a.request("POST", "/api/v1/buckets/documents/resolve/notes.txt",
                                    json.dumps({"winner_version_id": siblings[0]}),
                                    {"Content-Type": "application/json"}, mgmt=True)
        self.assertEqual(status, 200, body)
        wait_for(lambda: self.conflicts(b) == [], timeout=90, what="the resolution on b")
        c.start()
        self.online(a, b, c)
        wait_for(lambda: self.conflicts(c) == [], timeout=90, what="the resolution on c")

        # Every node ends with the same versions of every bucket.
        for bucket in ("documents", "photos"):
            wait_for(lambda: self.versions(a, bucket) == self.versions(b, bucket) == self.versions(c, bucket),
                     timeout=90, what="identical versions of " + bucket)
        self.assertEqual(len(self.versions(a, "documents")), 4)  # v0, two siblings, the resolution
        self.assertEqual(len(self.versions(c, "photos")), 2)
        bodies = {n.request("GET", "/documents/notes.txt")[2] for n in (a, b, c)}
        self.assertEqual(len(bodies), 1)


if __name__ == "__main__":
    unittest.main()
