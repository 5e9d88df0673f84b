"""Real nodes through a real kivo-signal, tried the way unlucky devices behave: a node
killed and started again within a second (as the offerer of its pairs and as the
answerer), a device whose clock runs two days ahead, a second setup of a node that is
already set up, and the move of a device to another group."""
import json
import re
import signal
import subprocess
import time
import unittest
from email.utils import parsedate_to_datetime

from meshproc import MeshNode, MeshTestCase, wait_for
from nodeproc import EventStream

HOUR_MS = 3600 * 1000


class MeshFaults(MeshTestCase):
    def node_with_env(self, name, env):
        n = MeshNode(self.sig, name)
        n.env.update(env)
        n.start()
        self.nodes.append(n)
        return n

    def group(self, count):
        first = self.node("n0").setup()
        nodes = [first] + [self.node("n%d" % i).setup(secret=first.secret()) for i in range(1, count)]
        self.all_online(nodes)
        return nodes

    def all_online(self, nodes, timeout=60):
        for n in nodes:
            for m in nodes:
                if n is not m:
                    n.wait_device(m.node_id(), "online", timeout=timeout)

    @staticmethod
    def handshakes(n, remote_id):
        return sum("mesh handshake complete" in l and ("remote=" + remote_id) in l for l in list(n.lines))

    def test_a_node_restarted_within_a_second_pairs_again_at_once(self):
        nodes = self.group(3)
        ids = {n: n.node_id() for n in nodes}
        by_id = sorted(nodes, key=lambda n: ids[n])
        # The smallest id offers in both its pairs, the largest answers in both.
        for victim in (by_id[0], by_id[-1]):
            with self.subTest(role="offerer" if victim is by_id[0] else "answerer"):
                others = [n for n in nodes if n is not victim]
                x, y = others
                before = (self.handshakes(x, ids[y]), self.handshakes(y, ids[x]))

                victim.proc.kill()
                victim.proc.wait()
                time.sleep(0.5)  # a service manager's restart delay
                started = time.time()
                victim.start()
                for o in others:
                    o.wait_device(ids[victim], "online", timeout=40)
                    victim.wait_device(ids[o], "online", timeout=40)
                    wait_for(lambda: (o.webrtc_status(ids[victim]) or {}).get("handshake") == "done", timeout=40,
                             what="the session with the restarted node")
                elapsed = time.time() - started
                # Before, the offerer's restart never paired again (150 s and more).
                self.assertLess(elapsed, 40)

                # A write on a survivor reaches the restarted node.
                key = "/documents/after-restart-%d.txt" % int(started * 1000)
                self.assertEqual(x.request("PUT", key, b"hello")[0], 200)
                wait_for(lambda: victim.request("GET", key)[0] == 200, timeout=40, what="the write on the restarted node")

                # The session between the two survivors stayed up throughout.
                self.assertEqual((self.handshakes(x, ids[y]), self.handshakes(y, ids[x])), before)
                self.assertEqual(x.device(ids[y])["status"], "online")

    def test_a_peer_with_a_clock_two_days_ahead_does_not_stop_the_others(self):
        a = self.node("a").setup()
        b = self.node("b").setup(secret=a.secret())
        ahead = self.node_with_env("ahead", {"KIVO_TEST_CLOCK_OFFSET_MS": str(48 * HOUR_MS)})
        ahead.setup(secret=a.secret())
        nodes = [a, b, ahead]
        self.all_online(nodes)

        # The device that is ahead creates a bucket: its record carries a stamp two days
        # ahead, which the correct devices refuse with the reason.
        self.assertEqual(ahead.request("PUT", "/fromthefuture")[0], 200)
        a.wait_log("replication bucket refused", timeout=30)
        refused = a.wait_log("replication bucket refused")[0]
        self.assertIn("too far in the future", refused)

        # The correct devices still replicate with each other, both ways.
        self.assertEqual(a.request("PUT", "/documents/from-a.txt", b"a")[0], 200)
        wait_for(lambda: b.request("GET", "/documents/from-a.txt")[0] == 200, timeout=30, what="a's write on b")
        self.assertEqual(b.request("PUT", "/documents/from-b.txt", b"b")[0], 200)
        wait_for(lambda: a.request("GET", "/documents/from-b.txt")[0] == 200, timeout=30, what="b's write on a")
        self.assertFalse(any("too far in the future" in l for l in b.lines if "from-a.txt" in l))

        # Their own objects are not dated in the future, and their clocks were not moved:
        # restarted, neither reports a clock ahead of physical time.
        _, h, _ = a.request("HEAD", "/documents/from-a.txt")
        self.assertLess(parsedate_to_datetime(h["last-modified"]).timestamp(), time.time() + 60)
        for n in (a, b):
            n.signal(signal.SIGINT)
            self.assertEqual(n.wait_exit(30), 0)
            n.lines.clear()
            n.start()
            n.wait_log("store opened")
            self.assertFalse([l for l in n.lines if "hlc clock ahead of physical time" in l])

    def test_a_second_setup_is_refused_and_a_retry_answers_as_the_first(self):
        a = self.node("a").setup()
        b = self.node("b")
        token_b = self.sig.token(b.node_id(), "home", "b")
        join = json.dumps({"token": token_b, "mode": "join", "storage_secret": a.secret()})
        headers = {"Content-Type": "application/json"}
        first = b.request("POST", "/api/v1/setup", join, headers, mgmt=True)
        self.assertEqual(first[0], 200)
        a.wait_device(b.node_id(), "online")
        secret_a, secret_b = a.secret(), b.secret()

        # The same request again (a client retrying): the same answer, nothing changed.
        retry = b.request("POST", "/api/v1/setup", join, headers, mgmt=True)
        self.assertEqual((retry[0], retry[2]), (200, first[2]))

        # Another setup, in either mode, is refused and changes nothing.
        for n, body in ((a, {"token": self.sig.token(a.node_id(), "other", "a2"), "mode": "create"}),
                        (b, {"token": self.sig.token(b.node_id(), "home", "b2"), "mode": "join",
                             "storage_secret": "e" * 32})):
            status, _, data = n.request("POST", "/api/v1/setup", json.dumps(body), headers, mgmt=True)
            self.assertEqual(status, 409, data)
            self.assertIn("already set up", json.loads(data)["error"])
        self.assertEqual((a.secret(), b.secret()), (secret_a, secret_b))

        # After a restart both still pair and replicate.
        for n in (a, b):
            n.signal(signal.SIGINT)
            self.assertEqual(n.wait_exit(30), 0)
            n.start()
        a.wait_device(b.node_id(), "online", timeout=40)
        self.assertEqual(a.request("PUT", "/documents/after.txt", b"x")[0], 200)
        wait_for(lambda: b.request("GET", "/documents/after.txt")[0] == 200, timeout=30, what="the write after")

        # Moving b to another group is its own command, refused while b runs; b keeps its
        # data and takes it into the group it creates next.
        def leave():
            return subprocess.run([b.binary, "-leave-group", "-config", b.config_path], cwd=b.dir, env=b.env,
                                  capture_output=True, text=True, timeout=60)
        running = leave()
        self.assertEqual(running.returncode, 1, running.stderr)
        self.assertIn("stop the node first", running.stderr)
        self.stop(b)
        left = leave()
        self.assertEqual(left.returncode, 0, left.stderr)
        self.assertIn("local data kept", left.stderr)
        self.assertNotIn(secret_b, left.stderr)
        with open(b.config_path) as f:
            cfg = json.load(f)
        self.assertFalse(cfg.get("storage_secret") or cfg.get("signaling_token"))
        b.start()
        b.group = "other"
        b.setup()
        self.assertNotEqual(b.secret(), secret_b)
        self.assertEqual(b.request("GET", "/documents/after.txt")[2], b"x")

    # ---- Bucket changes made apart ----

    @staticmethod
    def buckets(n):
        _, _, body = n.request("GET", "/")
        return sorted(re.findall(r"<Name>([^<]*)</Name>", body.decode()))

    @staticmethod
    def restart(n):
        n.signal(signal.SIGINT)
        assert n.wait_exit(30) == 0
        n.start()

    @staticmethod
    def stop(n):
        n.signal(signal.SIGINT)
        assert n.wait_exit(30) == 0

    @staticmethod
    def bucket_events(stream, action, deadline):
        while time.time() < deadline:
            stream.sock.settimeout(max(0.1, deadline - time.time()))
            try:
                ev = json.loads(stream.next_text())
            except TimeoutError:
                return None
            if ev.get("type") == "bucket" and ev.get("action") == action:
                return ev
        return None

    def test_a_write_into_a_bucket_deleted_elsewhere_brings_it_back_everywhere(self):
        a, b, c = self.group(3)
        self.assertEqual(a.request("PUT", "/shared")[0], 200)
        for n in (b, c):
            wait_for(lambda: "shared" in self.buckets(n), timeout=30, what="the bucket everywhere")
        self.stop(b)
        self.stop(c)
        self.assertEqual(a.request("DELETE", "/shared")[0], 204)
        self.stop(a)

        # B, not knowing of the deletion, writes into the bucket while it is apart.
        b.start()
        self.assertEqual(b.request("PUT", "/shared/new-from-B.txt", b"written apart")[0], 200)
        # The node that holds the newer content restores the bucket when the deletion
        # reaches it (B), or the one that learns of the content after deleting (A):
        # either says so on its event stream.
        events_b = EventStream(b.mgmt_port)

        a.start()
        events_a = EventStream(a.mgmt_port)
        c.start()
        for n in (a, b, c):
            wait_for(lambda: n.request("GET", "/shared/new-from-B.txt")[0] == 200, timeout=90,
                     what="the object written apart on " + n.name)
        ev = self.bucket_events(events_b, "restore", time.time() + 30) or \
            self.bucket_events(events_a, "restore", time.time() + 5)
        events_a.close()
        events_b.close()
        self.assertIsNotNone(ev, "the UI event stream never said the bucket was restored")
        self.assertEqual(ev["bucket"], "shared")
        self.assertEqual(self.buckets(a), self.buckets(b))
        self.assertEqual(self.buckets(a), self.buckets(c))

    def test_one_bucket_name_created_on_two_separated_devices(self):
        a = self.node("a").setup()
        b = self.node("b").setup(secret=a.secret())
        self.all_online([a, b])
        self.stop(b)
        self.assertEqual(a.request("PUT", "/samename")[0], 200)
        self.assertEqual(a.request("PUT", "/samename/from-a.txt", b"a")[0], 200)
        self.stop(a)
        b.start()
        self.assertEqual(b.request("PUT", "/samename")[0], 200)
        self.assertEqual(b.request("PUT", "/samename/from-b.txt", b"b")[0], 200)
        events = EventStream(b.mgmt_port)
        a.start()
        self.all_online([a, b])

        def two_names():
            names = [self.buckets(n) for n in (a, b)]
            same = [x for x in names[0] if x.startswith("samename")]
            return same if len(same) == 2 and names[0] == names[1] else None
        names = wait_for(two_names, timeout=60, what="both nodes to show both buckets under distinct names")
        self.assertIn("samename", names)

        # Every object is reachable on every node, and every node gives the same answer.
        def reachable():
            found = {}
            for n in (a, b):
                for name in names:
                    for key in ("from-a.txt", "from-b.txt"):
                        status, _, body = n.request("GET", "/%s/%s" % (name, key))
                        if status == 200:
                            found.setdefault((name, key), set()).add((n.name, body))
            return found if len(found) == 2 and all(len(v) == 2 for v in found.values()) else None
        found = wait_for(reachable, timeout=60, what="both objects on both nodes")
        self.assertEqual(sorted(k for _, k in found), ["from-a.txt", "from-b.txt"])
        ev = self.bucket_events(events, "rename", time.time() + 30)
        events.close()
        self.assertIsNotNone(ev, "the UI event stream never said a bucket is shown under another name")
        self.assertIn(ev["bucket"], names)


if __name__ == "__main__":
    unittest.main()
