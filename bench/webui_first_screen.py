#!/usr/bin/env python3
"""The web UI on a bucket of N photos (tiny JPEGs, default 10,000) in headless Chromium at
1280x800: the time from opening the bucket's address to every thumbnail of the first
screen loaded (node's preview cache cold, then warm), how many thumbnails were asked for
(only the visible ones should be), the time to scroll through PAGES listing pages, and
the tab's JavaScript heap before and after; also what the bucket list and storage usage
routes take at that size.

  bench/webui_first_screen.py [build dir, default build/bench]
Environment: PHOTOS (default 10000), PAGES (default 10).
"""
import http.client
import json
import os
import sys
import time

from _meshbench import build, root  # noqa: E402,F401 (sets the binaries and the import path)
from nodeproc import Node  # noqa: E402
from uibrowser import Browser, exif_block, png, with_exif  # noqa: E402

FIRST_SCREEN = """
const imgs = [...document.querySelectorAll('.grid img')];
const inView = imgs.filter((i) => { const r = i.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
if (inView.length === 0 || !inView.every((i) => i.complete && i.naturalWidth > 0)) return null;
return [performance.now(), inView.length,
        performance.getEntriesByType('resource').filter((e) => e.name.includes('preview=')).length];
"""


def main():
    photos = int(os.environ.get("PHOTOS", "10000"))
    pages = int(os.environ.get("PAGES", "10"))
    # Warnings only, so no request log line costs time; the start-up line that start()
    # waits for is logged at info, so the ports are waited for instead.
    node = Node(os.environ["KIVO_NODE_BIN"], env={"LOG_LEVEL": "warn"}).start(wait=False)
    node.wait_port(node.mgmt_port)
    node.wait_port(node.port)
    browser = None
    try:
        node.setup_alone()
        status, _, body = node.request("POST", "/api/v1/buckets", json.dumps({"name": "library"}),
                                       {"Content-Type": "application/json"}, mgmt=True)
        assert status == 201, body
        node.request("PUT", "/other/seed.png", png(120, 80, (90, 140, 60)), {"Content-Type": "image/png"})
        jpg = node.request("GET", "/other/seed.png?preview=120")[2]
        jpg = with_exif(jpg, exif_block("Bench", "Cam", "2024:01:01 00:00:00"))
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30)
        t0 = time.time()
        for i in range(photos):
            conn.request("PUT", "/library/IMG_%05d.jpg" % i, body=jpg, headers={"Content-Type": "image/jpeg"})
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status
        conn.close()
        print("stored %d photos of %d bytes in %.1f s" % (photos, len(jpg), time.time() - t0))
        # What the bucket list and the storage chart cost at this size (counters, no walk).
        for path in ("/api/v1/storage/usage", "/api/v1/buckets"):
            took = []
            for _ in range(21):
                t1 = time.perf_counter()
                status, _, body = node.request("GET", path, mgmt=True)
                took.append((time.perf_counter() - t1) * 1000)
                assert status == 200, body
            took.sort()
            print("GET %s: median %.1f ms, slowest %.1f ms of 21" % (path, took[10], took[-1]))

        url = "http://127.0.0.1:%d/#/buckets/library/" % node.mgmt_port
        for label in ("cold preview cache", "warm preview cache"):
            if browser:
                browser.close()
            browser = Browser(1280, 800)
            browser.open(url)
            done, visible, asked = browser.wait(lambda: browser.js(FIRST_SCREEN), timeout=120, what="first screen")
            print("first screen (%s): %.0f ms after navigation start, %d thumbnails visible, %d requested" %
                  (label, done, visible, asked))

        # The grid keeps only the rows near the window in the page: the listing count, not
        # the tiles, says how far the pages were read.
        listed = "return parseInt(document.getElementById('listing-count').textContent, 10) || 0"
        more = "return document.getElementById('listing-count').textContent.includes('+')"
        heap = "return performance.memory ? performance.memory.usedJSHeapSize : 0"
        heap0 = browser.js(heap)
        t0 = time.time()
        most = 0
        for _ in range(pages):
            before = browser.js(listed)
            browser.js("window.scrollTo(0, document.body.scrollHeight)")
            browser.wait(lambda: browser.js(listed) > before or not browser.js(more), timeout=60, what="the next page")
            most = max(most, len(browser.all(".grid li")))
        elapsed = time.time() - t0
        tiles = len(browser.all(".grid li"))
        asked = browser.js("return performance.getEntriesByType('resource').filter((e) => e.name.includes('preview=')).length")
        print("scrolled %d pages (%d items listed) in %.2f s: %d tiles in the page (at most %d), "
              "%d thumbnails requested, JS heap %.1f MB before, %.1f MB after" %
              (pages, browser.js(listed), elapsed, tiles, most, asked, heap0 / 1e6, browser.js(heap) / 1e6))
    finally:
        if browser:
            browser.close()
        node.stop()


if __name__ == "__main__":
    sys.exit(main())
