"""Starting and driving a real kivo-node process for end-to-end tests (stdlib only)."""
import base64
import glob
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def setup_token(node_id, signaling_url):
    """A setup token as a signaling server mints it; the node reads it without checking
    the signature (only the signaling server can)."""
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"node_id": node_id, "signaling_url": signaling_url,
                                 "device_name": "e2e laptop", "device_type": 1}).encode())
    return header + "." + payload + ".c2lnbmF0dXJl"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """One kivo-node process with its own config file and data directory."""

    def __init__(self, binary, workdir=None, config=None, env=None):
        self.binary = binary
        self.dir = workdir or tempfile.mkdtemp(prefix="kivo-e2e-")
        self.config_path = os.path.join(self.dir, "config.json")
        self.port = free_port()
        self.mgmt_port = free_port()
        cfg = {"port": str(self.port), "management_port": str(self.mgmt_port)}
        cfg.update(config or {})
        if not os.path.exists(self.config_path):
            with open(self.config_path, "w") as f:
                json.dump(cfg, f)
        self.env = dict(os.environ)
        # Tests and benchmarks listen on loopback only.
        self.env["KIVO_S3_HOST"] = "127.0.0.1"
        self.env.update(env or {})
        self.proc = None
        self.lines = []
        self._cv = threading.Condition()

    def start(self, wait=True):
        self.proc = subprocess.Popen([self.binary, "-config", self.config_path], cwd=self.dir, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._pump, daemon=True).start()
        if wait:
            self.wait_log("Management API listening")
            self.wait_port(self.port)
            self.wait_port(self.mgmt_port)
        return self

    def _pump(self):
        for line in self.proc.stderr:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_log(self, text, timeout=30, count=1):
        deadline = time.time() + timeout
        with self._cv:
            while sum(text in l for l in self.lines) < count:
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and sum(text in l for l in self.lines) < count):
                    if self.proc.poll() is not None:
                        self._cv.wait(0.2)
                        if sum(text in l for l in self.lines) >= count:
                            break
                    raise AssertionError("log line %r not seen; log:\n%s" % (text, "\n".join(self.lines)))
                self._cv.wait(min(left, 0.5))
        return [l for l in self.lines if text in l]

    def all_log_lines(self):
        """What the process printed and every log file under its directory."""
        lines = list(self.lines)
        for path in glob.glob(os.path.join(self.dir, "**", "*.log*"), recursive=True):
            with open(path, errors="replace") as f:
                lines.extend(f.read().splitlines())
        return lines

    def assert_no_secret_logged(self, secrets):
        lines = self.all_log_lines()
        assert any("level=debug" in l.lower() for l in lines), "debug records kept"
        for s in secrets:
            assert len(s) >= 16, "a secret worth looking for"
            leaked = [l for l in lines if s in l]
            assert not leaked, "a secret appears in the log: %r" % leaked[:3]

    def wait_port(self, port, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("port %d never opened" % port)

    def setup_alone(self):
        """Sets the node up through the management API in create mode, as a first start
        does, with a token naming a loopback port where no signaling server listens: the
        S3 gate opens and the mesh keeps redialling without ever pairing."""
        status, _, data = self.request("GET", "/api/v1/node", mgmt=True)
        assert status == 200, (status, data)
        token = setup_token(json.loads(data)["node_id"], "http://127.0.0.1:%d" % free_port())
        status, _, data = self.request("POST", "/api/v1/setup", json.dumps({"token": token, "mode": "create"}),
                                       {"Content-Type": "application/json"}, mgmt=True)
        assert status == 200, (status, data)
        return self

    def request(self, method, path, body=None, headers=None, mgmt=False):
        port = self.mgmt_port if mgmt else self.port
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class EventStream:
    """A minimal WebSocket client: enough to read the server's text frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("connection closed during the upgrade: %r" % head)
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise AssertionError("upgrade refused: %r" % head)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("stream closed")
            data += chunk
        return data

    def next_text(self):
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(length)
            if b0 & 0x0F == 1:
                return payload.decode()

    def close(self):
        self.sock.close()
