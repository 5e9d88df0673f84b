"""A fresh node set up through the management API: the gate opens without a restart,
an S3 upload lands, and the UI event stream reports it."""
import json
import os
import unittest

from nodeproc import EventStream, Node, free_port, setup_token

BINARY = os.environ["KIVO_NODE_BIN"]


class SetupThroughAPI(unittest.TestCase):
    def test_setup_opens_gate_and_upload_reaches_event_stream(self):
        # No signaling server listens on this port: the mesh starts and keeps redialling.
        n = Node(BINARY).start()
        try:
            status, _, _ = n.request("GET", "/")
            self.assertEqual(status, 503)
            token = setup_token("5d3c8a52-2b3e-4d7c-9a7e-0c1f9a6b2e11", "http://127.0.0.1:%d" % free_port())
            status, _, body = n.request("POST", "/api/v1/setup", mgmt=True,
                                        body=json.dumps({"token": token, "mode": "create"}),
                                        headers={"Content-Type": "application/json"})
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), {"setup_complete": True, "has_token": True,
                                                "has_storage_secret": True, "has_signaling_url": True})
            n.wait_log("mesh started")
            # Neither the token nor the secret is ever logged.
            _, _, info = n.request("GET", "/api/v1/storage/info", mgmt=True)
            secret = json.loads(info)["storage_secret"]
            self.assertRegex(secret, "^[0-9a-f]{32}$")

            status, _, body = n.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(b"<Name>photos</Name>", body)

            events = EventStream(n.mgmt_port)
            try:
                status, headers, _ = n.request("PUT", "/photos/2026/e2e.txt", body=b"hello",
                                               headers={"Content-Type": "text/plain"})
                self.assertEqual(status, 200)
                self.assertTrue(headers.get("etag"))
                event = json.loads(events.next_text())
                self.assertEqual(event["type"], "object")
                self.assertEqual(event["action"], "put")
                self.assertEqual(event["bucket"], "photos")
                self.assertEqual(event["key"], "2026/e2e.txt")
            finally:
                events.close()
            status, _, body = n.request("GET", "/photos/2026/e2e.txt")
            self.assertEqual((status, body), (200, b"hello"))
            log = "\n".join(n.lines)
            self.assertNotIn(token, log)
            self.assertNotIn(secret, log)
        finally:
            n.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
