"""Real nodes pair over WebRTC through a real kivo-signal on loopback: devices turn
online, a node of another storage group is refused, disconnects and crashes are noticed
and repaired by the next announce, and a node with open sessions stops cleanly."""
import json
import signal
import unittest

from meshproc import MeshTestCase, wait_for


class MeshSessions(MeshTestCase):
    def test_two_nodes_pair_and_a_stranger_is_refused(self):
        a = self.node("laptop").setup()
        b = self.node("desktop").setup(secret=a.secret())
        a_id, b_id = a.node_id(), b.node_id()

        # Announces go out every 5 s, so both sides know each other within about 10 s.
        a.wait_device(b_id, "online")
        b.wait_device(a_id, "online")
        self.assertEqual(a.webrtc_status(b_id), {"state": "connected", "handshake": "done"})
        self.assertEqual(b.webrtc_status(a_id), {"state": "connected", "handshake": "done"})
        a.wait_log("mesh handshake complete")

        # A node of the same signaling group with another storage secret announces
        # itself: it is recorded as a device but never pairs, and the status says why (an
        # attempt on a loaded machine may first fail earlier, for another reason).
        c = self.node("intruder").setup(secret="f" * 32)
        c_id = c.node_id()
        wait_for(lambda: (a.webrtc_status(c_id) or {}).get("error") == "storage verify failed", timeout=45,
                 what="the intruder's status to say why it cannot pair")
        self.assertEqual(a.device(c_id)["status"], "offline")
        self.assertEqual(c.device(a_id)["status"], "offline")

        # A requested disconnect turns the peer offline; its next announce pairs it again.
        dev = a.device(b_id)
        status, _ = a.mgmt_json("POST", "/api/v1/devices/%s/webrtc/disconnect" % dev["id"])
        self.assertEqual(status, 204)
        a.wait_device(b_id, "offline", timeout=10)
        a.wait_device(b_id, "online", timeout=30)

        # A node killed outright is noticed through its data channel within seconds.
        b.proc.kill()
        b.proc.wait()
        a.wait_device(b_id, "offline", timeout=20)

        # Restarted, it pairs again.
        b.start()
        a.wait_device(b_id, "online", timeout=30)
        b.wait_device(a_id, "online", timeout=30)

        # Stopping with open sessions is a clean stop.
        a.signal(signal.SIGINT)
        self.assertEqual(a.wait_exit(30), 0)
        b.wait_device(a_id, "offline", timeout=15)

        # All of it ran at debug level: setup, pairing, a refused stranger, reconnects.
        # No secret of any node, nor the signaling server's, appears in a log line.
        with open(self.sig.secret_file) as f:
            secrets = [f.read().strip()]
        for n in (a, b, c):
            with open(n.config_path) as f:
                cfg = json.load(f)
            secrets += [cfg["storage_secret"], cfg["signaling_token"]]
        for n in (a, b, c):
            n.assert_no_secret_logged(secrets)


if __name__ == "__main__":
    unittest.main()
