"""The real kivo-node binary: start-up, both listeners, the setup gate, CORS, routing
answers, the request log and the ways the process ends."""
import json
import os
import signal
import socket
import sys
import time
import unittest

from nodeproc import Node

BINARY = os.environ["KIVO_NODE_BIN"]


class FreshNode(unittest.TestCase):
    def setUp(self):
        self.node = Node(BINARY).start()

    def tearDown(self):
        self.node.stop()

    def test_defaults_stay_in_memory_and_data_dir_is_absolute(self):
        with open(self.node.config_path) as f:
            cfg = json.load(f)
        # Defaults filled in at start are not written back.
        self.assertEqual(list(cfg), ["port", "management_port"])
        line = self.node.wait_log("config loaded")[0]
        self.assertIn("data_dir=" + os.path.join(self.node.dir, "data"), line)
        self.assertTrue(os.path.isfile(os.path.join(self.node.dir, "data", "index.db")))
        self.assertTrue(os.path.isfile(os.path.join(self.node.dir, "data", "logs", "kivo-node.log")))

    def test_gate_cors_and_routing_answers(self):
        n = self.node
        # Gated S3 routes answer 503 with a plain-text body before setup.
        for method, path in [("GET", "/"), ("GET", "/photos"), ("PUT", "/photos/a.jpg"), ("HEAD", "/photos/a")]:
            status, headers, body = n.request(method, path)
            self.assertEqual(status, 503, (method, path))
            self.assertTrue(headers["content-type"].startswith("text/plain"))
            if method != "HEAD":
                self.assertEqual(body, b'{"error":"setup required"}\n')
        # Ungated management route works.
        status, headers, body = n.request("GET", "/api/v1/setup/status", mgmt=True)
        self.assertEqual(status, 200, body)
        # OPTIONS: 204 with the four CORS headers, on both ports, not logged.
        time.sleep(0.5)  # the record of the last request is written after its answer
        before = len(n.lines)
        # The S3 port grants CORS to loopback pages only (and listed origins); a foreign
        # page's preflight is refused, so its script never sends the request.
        status, headers, _ = n.request("OPTIONS", "/whatever/x", headers={"Origin": "http://localhost:5173"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "http://localhost:5173")
        self.assertEqual(headers["access-control-allow-methods"], "GET, PUT, POST, PATCH, DELETE, HEAD, OPTIONS")
        self.assertEqual(headers["access-control-allow-headers"], "Content-Type, Range, Authorization")
        self.assertEqual(headers["access-control-expose-headers"],
                         "Accept-Ranges, Content-Range, Content-Length, ETag, x-amz-version-id, x-amz-request-id")
        status, headers, _ = n.request("OPTIONS", "/whatever/x", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        self.assertNotIn("access-control-allow-origin", headers)
        status, headers, _ = n.request("OPTIONS", "/api/v1/node", mgmt=True)
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "http://localhost:%d" % n.mgmt_port)
        status, headers, _ = n.request("GET", "/api/v1/setup/status", mgmt=True)
        self.assertEqual(headers["access-control-allow-origin"], "http://localhost:%d" % n.mgmt_port)
        status, headers, _ = n.request("GET", "/")
        self.assertNotIn("access-control-allow-origin", headers)  # no Origin: not a cross-origin read
        # Routing answers pass no gate.
        status, headers, body = n.request("PATCH", "/photos")
        self.assertEqual(status, 405)
        self.assertEqual(headers["allow"], "DELETE, GET, HEAD, POST, PUT")
        status, headers, body = n.request("GET", "/api/v1//setup/status?x=1", mgmt=True)
        self.assertEqual(status, 301)
        self.assertEqual(headers["location"], "/api/v1/setup/status?x=1")
        # S3 keys are literal: no redirect, the request reaches the (closed) gate.
        status, headers, body = n.request("PUT", "/photos/a//b?x=1")
        self.assertEqual(status, 503)
        status, _, body = n.request("GET", "/api/v1/nope", mgmt=True)
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        # One request record per routed request, none for OPTIONS.
        time.sleep(0.5)
        records = [l for l in n.lines[before:] if "msg=request" in l]
        self.assertEqual(len(records), 6, "\n".join(records))
        self.assertFalse(any("method=OPTIONS" in l for l in records))
        gate = [l for l in records if "path=/photos/a.jpg" in l or "status=503" in l]
        self.assertTrue(all("level=ERROR" in l for l in gate if "status=503" in l))
        self.assertTrue(any("status=405" in l and "level=WARN" in l for l in records))
        self.assertTrue(any("status=200" in l and "level=INFO" in l and "dur=" in l for l in records))

    def test_sigint_stops_cleanly_and_second_signal_is_ignored(self):
        n = self.node
        n.signal(signal.SIGINT)
        n.signal(signal.SIGINT)
        self.assertEqual(n.wait_exit(), 0)
        self.assertFalse(any("level=ERROR" in l for l in n.lines), "\n".join(n.lines))

    def test_request_outliving_the_shutdown_deadline_ends_with_exit_1(self):
        n = self.node
        # A body that never arrives keeps its handler reading past the 15 s deadline.
        stuck = socket.create_connection(("127.0.0.1", n.mgmt_port), timeout=30)
        stuck.sendall(("PATCH /api/v1/node HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{" % n.mgmt_port).encode())
        time.sleep(0.5)
        n.signal(signal.SIGINT)
        self.assertEqual(n.wait_exit(timeout=60), 1, "\n".join(n.lines))
        stuck.close()
        self.assertTrue(any("msg=\"run failed\"" in l for l in n.lines), "\n".join(n.lines))
        self.assertFalse(any("Sanitizer" in l for l in n.lines), "\n".join(n.lines))


class FailingStarts(unittest.TestCase):
    def test_second_node_on_one_data_dir_exits_1_and_changes_nothing(self):
        first = Node(BINARY).start()
        try:
            data = os.path.join(first.dir, "data")
            # What a second start would have swept: a file in tmp/ (an upload in flight).
            in_flight = os.path.join(data, "tmp", "put-in-flight")
            with open(in_flight, "w") as f:
                f.write("partial")
            second = Node(BINARY, workdir=first.dir)
            second.start(wait=False)
            self.assertEqual(second.wait_exit(), 1)
            line = second.wait_log("run failed")[0]
            self.assertIn("in use by another kivo-node", line)
            self.assertIn("held by process %d" % first.proc.pid, line)
            self.assertTrue(os.path.exists(in_flight))
            with open(os.path.join(data, "logs", "kivo-node.log")) as f:
                self.assertNotIn("in use by another", f.read())
            status, _, _ = first.request("GET", "/api/v1/node", mgmt=True)
            self.assertEqual(status, 200)
        finally:
            first.stop()
        # Once the first has stopped, the directory is free again.
        third = Node(BINARY, workdir=first.dir)
        third.port, third.mgmt_port = first.port, first.mgmt_port  # the config already written
        third.start()
        third.stop()
        self.assertEqual(third.proc.returncode, 0)

    def test_taken_s3_port_exits_1(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        try:
            n = Node(BINARY, config={"port": str(blocker.getsockname()[1])})
            n.start(wait=False)
            self.assertEqual(n.wait_exit(), 1)
            n.wait_log("S3 API listening")
            line = n.wait_log("run failed")[0]
            self.assertIn("address already in use", line)
        finally:
            blocker.close()

    def test_corrupt_config_exits_1_and_is_left_alone(self):
        for content in ["", "{not json", '{"device_type": "phone"}']:
            n = Node(BINARY)
            with open(n.config_path, "w") as f:
                f.write(content)
            n.start(wait=False)
            self.assertEqual(n.wait_exit(), 1, content)
            with open(n.config_path) as f:
                self.assertEqual(f.read(), content)
            n.wait_log("run failed")

    def test_bad_options_exit_2_and_help_0(self):
        n = Node(BINARY)
        import subprocess
        r = subprocess.run([BINARY, "-bogus"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("flag provided but not defined: -bogus", r.stderr)
        r = subprocess.run([BINARY, "-h"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertIn("-config string", r.stderr)
        r = subprocess.run([BINARY, "-install-service", "-uninstall-service"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot use -install-service and -uninstall-service together", r.stderr)

    def test_unusable_signaling_url_disables_mesh_but_serves(self):
        n = Node(BINARY, config={"signaling_url": "host.example:9000", "signaling_token": "a.b.c",
                                  "storage_secret": "0" * 32})
        n.start()
        try:
            line = n.wait_log("mesh disabled")[0]
            self.assertIn('err="invalid signaling_url \\"host.example:9000\\""', line)
            status, _, _ = n.request("GET", "/")
            self.assertEqual(status, 200)
        finally:
            n.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
