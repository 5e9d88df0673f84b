"""A node on our own WebRTC backend and a node on the native stack pair and replicate
both ways (each speaks standard WebRTC data channels to the other), and each notices the
other killed."""
import os
import unittest

from meshproc import MeshTestCase, wait_for


class MixedBackends(MeshTestCase):
    def check(self, first, second):
        a = self.node("laptop", rtc=first).setup()
        b = self.node("desktop", rtc=second).setup(secret=a.secret())
        a_id, b_id = a.node_id(), b.node_id()
        a.wait_device(b_id, "online")
        b.wait_device(a_id, "online")
        a.wait_log("webrtc backend")

        # Objects both ways, one of several frames and one small.
        big = os.urandom(3 * 1024 * 1024 + 17)
        small = os.urandom(1000)
        self.assertEqual(a.request("PUT", "/photos/big.bin", big)[0], 200)
        self.assertEqual(b.request("PUT", "/photos/small.bin", small)[0], 200)

        def fetch(n, path, want):
            st, _, body = n.request("GET", path)
            return st == 200 and body == want
        wait_for(lambda: fetch(b, "/photos/big.bin", big), what="the big object on the %s node" % second)
        wait_for(lambda: fetch(a, "/photos/small.bin", small), what="the small object on the %s node" % first)

        # The first node killed outright: the second notices through its data channel.
        a.proc.kill()
        a.proc.wait()
        b.wait_device(a_id, "offline", timeout=30)

    def test_own_creates_native_joins(self):
        self.check("own", "native")

    def test_native_creates_own_joins(self):
        self.check("native", "own")


if __name__ == "__main__":
    unittest.main()
