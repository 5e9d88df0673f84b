"""A real kivo-signal and set-up kivo-node processes that pair over WebRTC on loopback."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from nodeproc import Node, free_port

NODE_BIN = os.environ["KIVO_NODE_BIN"]
SIGNAL_BIN = os.environ["KIVO_SIGNAL_BIN"]

# Loopback candidates only, no STUN server: nothing leaves the machine.
MESH_ENV = {"KIVO_STUN": "", "KIVO_RTC_LOOPBACK": "1", "LOG_LEVEL": "debug",
            # The WebRTC library is not instrumented: its containers trip ASan's
            # container-overflow check falsely across the boundary.
            "ASAN_OPTIONS": "detect_container_overflow=0"}


class Signal:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-signal-")
        self.secret_file = os.path.join(self.dir, "signal.secret")
        with open(os.open(self.secret_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen([SIGNAL_BIN, "-addr", "127.0.0.1:%d" % self.port, "-secret-file",
                                      self.secret_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def token(self, node_id, group, name):
        return subprocess.check_output([SIGNAL_BIN, "token", "-secret-file", self.secret_file, "-group", group,
                                        "-node-id", node_id, "-device-name", name, "-signaling-url", self.url],
                                       text=True).strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class MeshNode(Node):
    """A node set up against the signaling server: create mode, or join with a secret."""

    def __init__(self, sig, name, group="home", rtc=None):
        # rtc: the WebRTC backend ("own" or "native"); None keeps the node's default.
        super().__init__(NODE_BIN, env=dict(MESH_ENV, **({"KIVO_RTC": rtc} if rtc else {})))
        self.sig = sig
        self.name = name
        self.group = group

    def node_id(self):
        # Before setup the id lives only in the running node (it is saved by setup).
        status, _, data = self.request("GET", "/api/v1/node", mgmt=True)
        assert status == 200, (status, data)
        return json.loads(data)["node_id"]

    def setup(self, secret=None):
        body = {"token": self.sig.token(self.node_id(), self.group, self.name),
                "mode": "join" if secret else "create"}
        if secret:
            body["storage_secret"] = secret
        status, _, data = self.request("POST", "/api/v1/setup", json.dumps(body),
                                       {"Content-Type": "application/json"}, mgmt=True)
        assert status == 200, (status, data)
        return self

    def secret(self):
        status, _, data = self.request("GET", "/api/v1/storage/info", mgmt=True)
        assert status == 200, (status, data)
        return json.loads(data)["storage_secret"]

    def mgmt_json(self, method, path):
        status, _, data = self.request(method, path, mgmt=True)
        return status, (json.loads(data) if data else None)

    def device(self, remote_node_id):
        _, devices = self.mgmt_json("GET", "/api/v1/devices")
        for d in devices:
            if d["remote_node_id"] == remote_node_id:
                return d
        return None

    def webrtc_status(self, remote_node_id):
        d = self.device(remote_node_id)
        if d is None:
            return None
        _, st = self.mgmt_json("GET", "/api/v1/devices/%s/webrtc/status" % d["id"])
        return st

    def wait_device(self, remote_node_id, status, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            d = self.device(remote_node_id)
            if d is not None and d["status"] == status:
                return d
            time.sleep(0.1)
        raise AssertionError("%s: device %s never %s; log tail:\n%s" % (
            self.name, remote_node_id, status, "\n".join(self.lines[-40:])))


def wait_for(pred, timeout=60, what="condition"):
    """Polls pred until it returns something true (returned) or the time is up."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class MeshTestCase(unittest.TestCase):
    """A kivo-signal per test and the nodes the test starts, all stopped afterwards."""

    def setUp(self):
        self.sig = Signal()
        self.nodes = []

    def tearDown(self):
        for n in self.nodes:
            n.stop()
        self.sig.stop()

    def node(self, name, group="home", rtc=None):
        n = MeshNode(self.sig, name, group, rtc).start()
        self.nodes.append(n)
        return n
