"""A real kivo-node as systemd runs it, without systemd: the notify messages it sends to
the socket named by NOTIFY_SOCKET (a datagram socket this test listens on), and the
priority prefix of its records when standard error is the journal's stream."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from nodeproc import Node, free_port

BINARY = os.environ["KIVO_NODE_BIN"]


class NotifySocket:
    """The manager's end of the notify protocol: collects every datagram."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.5)
        self.messages = []

    def wait_for(self, field, timeout=30, count=1):
        """Reads until `count` messages hold the line `field`; returns the last of them."""
        deadline = time.time() + timeout
        while True:
            hits = [m for m in self.messages if field in m.split("\n")]
            if len(hits) >= count:
                return hits[-1]
            if time.time() > deadline:
                raise AssertionError("no %r in %r" % (field, self.messages))
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


class Notify(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-notify-")
        self.notify = NotifySocket(self.dir)
        # A watchdog of 600 ms: the node pings every 300 ms.
        self.node = Node(BINARY, workdir=self.dir,
                         env={"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "600000"})

    def tearDown(self):
        self.node.stop()
        self.notify.close()

    def test_ready_after_listeners_status_watchdog_and_stopping(self):
        n = self.node.start(wait=False)
        ready = self.notify.wait_for("READY=1")
        # Both APIs accept by the time the manager hears READY=1: no retrying here.
        for port in (n.port, n.mgmt_port):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertIn("STATUS=serving; waiting for setup", ready.split("\n"))
        self.notify.wait_for("WATCHDOG=1", count=3)

        n.setup_alone()
        self.notify.wait_for("STATUS=serving; 0 peers online")

        n.signal(signal.SIGTERM)
        stopping = self.notify.wait_for("STOPPING=1")
        self.assertIn("STATUS=stopping", stopping.split("\n"))
        self.assertEqual(n.wait_exit(), 0)
        fields = [f for m in self.notify.messages for f in m.split("\n")]
        self.assertLess(fields.index("READY=1"), fields.index("STOPPING=1"))

    def test_without_a_watchdog_there_are_no_pings(self):
        del self.node.env["WATCHDOG_USEC"]
        n = self.node.start()
        self.notify.wait_for("READY=1")
        n.signal(signal.SIGTERM)
        self.notify.wait_for("STOPPING=1")
        self.assertEqual(n.wait_exit(), 0)
        self.assertFalse([m for m in self.notify.messages if "WATCHDOG=1" in m])


class Journal(unittest.TestCase):
    """Records carry their syslog priority only when standard error is the journal."""

    def run_node(self, journal):
        d = tempfile.mkdtemp(prefix="kivo-journal-")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump({"port": str(taken.getsockname()[1]), "management_port": str(free_port())}, f)
        r, w = os.pipe()
        env = dict(os.environ, KIVO_S3_HOST="127.0.0.1")
        st = os.fstat(w)
        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino if journal else st.st_ino + 1)
        proc = subprocess.Popen([BINARY, "-config", os.path.join(d, "config.json")], cwd=d, env=env,
                                stdout=subprocess.DEVNULL, stderr=w)
        os.close(w)
        out = []
        reader = threading.Thread(target=lambda: out.append(os.fdopen(r).read()))
        reader.start()
        code = proc.wait(timeout=60)
        reader.join(timeout=30)
        taken.close()
        self.assertEqual(code, 1)  # the S3 port is taken
        return out[0].splitlines()

    def test_priorities(self):
        lines = self.run_node(journal=True)
        starting = [l for l in lines if "msg=\"kivo-node starting\"" in l]
        failed = [l for l in lines if "msg=\"run failed\"" in l]
        self.assertTrue(starting and failed, lines)
        self.assertTrue(starting[0].startswith("<6>time="), starting[0])
        self.assertTrue(failed[0].startswith("<3>time="), failed[0])
        # Every line carries one, and only one stream is written.
        self.assertTrue(all(l[0] == "<" and l[2] == ">" for l in lines), lines)
        self.assertEqual(len(starting), 1)

    def test_no_prefix_on_another_stream(self):
        lines = self.run_node(journal=False)
        self.assertTrue(lines)
        self.assertTrue(all(l.startswith("time=") for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
