"""The S3 port seen from web pages in a real headless Chromium.

Pages are served by a small HTTP server on 127.0.0.1 under names Chromium resolves to
127.0.0.1 (host resolver rules), so one page has a foreign origin (http://evil.test:P)
and one an origin the node lists in cors_origins (http://listed.test:P). Both try to read
the bucket list of the node's S3 port at http://127.0.0.1:<port>/: the browser refuses
the foreign page and lets the listed one read it. The foreign page also tries a DELETE
(refused at the preflight: the object stays) and a DNS-rebinding read through its own
name (refused by the node's Host check). Nothing leaves 127.0.0.1.
"""
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest

from nodeproc import Node, free_port

NODE_BIN = os.environ.get("KIVO_NODE_BIN")
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:  # the browser test package is not installed
    webdriver = None

PAGE = b"<!doctype html><title>page</title><p>a page"

FETCH = """
const [url, method, done] = arguments;
fetch(url, {method}).then(r => r.text().then(t => done({status: r.status, body: t})))
                    .catch(e => done({error: String(e)}));
"""


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


@unittest.skipUnless(NODE_BIN and CHROMIUM and DRIVER and webdriver, "needs kivo-node, chromium, chromedriver, selenium")
class BrowserCORS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kivo-cors-")
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        cls.pages_port = cls.pages.server_address[1]
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        listed = "http://listed.test:%d" % cls.pages_port
        os.makedirs(os.path.join(cls.tmp, "node"))
        cls.node = Node(NODE_BIN, workdir=os.path.join(cls.tmp, "node"), config={"cors_origins": [listed]})
        cls.node.start().setup_alone()
        status, _, _ = cls.node.request("PUT", "/photos/keep.jpg", body=b"jpeg")
        assert status == 200, status
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-proxy-server", "--user-data-dir=" + os.path.join(cls.tmp, "profile"),
                  "--host-resolver-rules=MAP evil.test 127.0.0.1, MAP listed.test 127.0.0.1, EXCLUDE 127.0.0.1"]:
            opts.add_argument(a)
        cls.driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.driver.set_script_timeout(30)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.node.stop()
        cls.pages.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch_from(self, page_origin, url, method="GET"):
        self.driver.get(page_origin + "/page.html")
        return self.driver.execute_async_script(FETCH, url, method)

    def test_foreign_page_cannot_read_or_delete(self):
        s3 = "http://127.0.0.1:%d" % self.node.port
        got = self.fetch_from("http://evil.test:%d" % self.pages_port, s3 + "/")
        self.assertIn("error", got)  # the browser withheld the answer
        got = self.fetch_from("http://evil.test:%d" % self.pages_port, s3 + "/photos/keep.jpg", "DELETE")
        self.assertIn("error", got)
        status, _, data = self.node.request("GET", "/photos/keep.jpg")
        self.assertEqual((status, data), (200, b"jpeg"))

    # Over plain http Chromium sends neither Origin nor Sec-Fetch-* on a same-origin GET:
    # without access keys the node refuses host names that are not its own.
    def test_rebinding_page_refused_by_host(self):
        # The page's own name, on the S3 port: same origin for the browser.
        got = self.fetch_from("http://evil.test:%d" % self.node.port, "http://evil.test:%d/" % self.node.port)
        self.assertEqual(got.get("status"), 403, got)
        self.assertNotIn("<Bucket>", got.get("body", ""))

    def test_listed_page_reads_the_bucket_list(self):
        got = self.fetch_from("http://listed.test:%d" % self.pages_port, "http://127.0.0.1:%d/" % self.node.port)
        self.assertEqual(got.get("status"), 200, got)
        self.assertIn("<Name>photos</Name>", got["body"])


if __name__ == "__main__":
    unittest.main()
