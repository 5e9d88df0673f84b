"""The web UI in a real headless Chromium against real kivo-node and kivo-signal
processes: first-run setup, a second device joining through its own UI, pairing shown
on both, upload with thumbnail and EXIF details, history and restore, a conflict made
apart and resolved from the UI, a replication's moving progress bar, API errors shown
in words, and the event stream coming back after a restart. Screenshots of every page
go to KIVO_UI_SHOTS (a folder of the build directory)."""
import http.client
import json
import os
import re
import tempfile
import unittest

from meshproc import MeshTestCase, wait_for
from uibrowser import Browser, exif_block, png, with_exif


class WebUI(MeshTestCase):
    def setUp(self):
        super().setUp()
        self.browsers = []
        self.files = tempfile.mkdtemp(prefix="kivo-ui-files-")

    def tearDown(self):
        for b in self.browsers:
            shots = b.console_errors()
            b.close()
            # A script error that no test looked at still fails the run (failed requests,
            # which the pages show in words, and the stream's reconnect attempts are expected).
            bad = [l for l in shots if not re.search(r"Failed to load resource|WebSocket connection", l["message"])]
            self.assertEqual(bad, [], "errors in the browser console")
        super().tearDown()

    def browser(self, width=1280, height=800):
        b = Browser(width, height)
        self.browsers.append(b)
        return b

    def url(self, n, route=""):
        return "http://127.0.0.1:%d/%s" % (n.mgmt_port, route)

    def paired(self):
        a = self.node("laptop").setup()
        b = self.node("desktop").setup(secret=a.secret())
        a.id, b.id = a.node_id(), b.node_id()
        a.wait_device(b.id, "online", timeout=60)
        b.wait_device(a.id, "online", timeout=60)
        return a, b

    def jpeg(self, node, name, rgb, camera=("Fujifilm", "X100V")):
        """A small JPEG with EXIF: the node's preview encoder turns a PNG into the JPEG."""
        status, _, _ = node.request("PUT", "/other/_seed.png", png(96, 64, rgb), {"Content-Type": "image/png"})
        self.assertEqual(status, 200)
        status, _, jpg = node.request("GET", "/other/_seed.png?preview=96")
        self.assertEqual(status, 200)
        data = with_exif(jpg, exif_block(camera[0], camera[1], "2024:05:01 10:20:30", gps=(59.9386, 30.3141)))
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def test_first_run_join_pair_browse_upload_history_and_restart(self):
        a = self.node("laptop")
        b = self.node("desktop")
        ua = self.browser()
        ua.open(self.url(a))
        ua.wait(lambda: ua.js("return location.hash") == "#/setup", what="the setup page on first run")
        ua.find("#token")
        ua.shot("01-setup-first-run")

        # A token the node cannot read: the API's words are shown, nothing is set up.
        ua.find("#token").send_keys("not-a-token")
        ua.button("Set up this device").click()
        err = ua.find("form .error[role=alert]")
        self.assertTrue(err.text.strip())
        ua.shot("02-setup-error")

        token = self.sig.token(a.node_id(), "home", "laptop")
        ua.find("#token").clear()
        ua.find("#token").send_keys(token)
        ua.button("Set up this device").click()
        secret_field = ua.find("#setup-result #storage-secret")
        secret = secret_field.get_attribute("value")
        self.assertRegex(secret, r"^[0-9a-f]{32}$")
        self.assertEqual(secret, a.secret())
        self.assertIn("Keep this secret", ua.text("#setup-result .warning"))
        ua.shot("03-setup-created-secret")

        # The second device joins through its own UI with its own token and the secret.
        ub = self.browser()
        ub.open(self.url(b, "#/setup"))
        ub.find("#mode-join").click()
        ub.find("#token").send_keys(self.sig.token(b.node_id(), "home", "desktop"))
        ub.find("#join-secret").send_keys(secret)
        ub.shot("04-setup-join")
        ub.button("Set up this device").click()
        ub.wait(lambda: "Joined" in ub.text("#setup-result"), what="the join to succeed")

        a_id, b_id = a.node_id(), b.node_id()
        for ui, other in ((ua, b_id), (ub, a_id)):
            ui.go("#/devices")
            ui.find('li.device[data-node="%s"][data-status="online"]' % other, timeout=90)
        ua.shot("05-devices")

        ua.go("#/buckets")
        ua.find("ul.buckets .bucket-link")
        ua.shot("06-buckets")

        # The bucket's own retention rule, set in its edit form, reaches the API.
        ua.click('button[aria-label="Edit music"]')
        days = ua.find('input[name="retention_days"]')
        days.send_keys("30")
        ua.click("ul.buckets form button[type=submit]")
        music = lambda: [b for b in json.loads(a.request("GET", "/api/v1/buckets", mgmt=True)[2])
                         if b["name"] == "music"][0]
        ua.wait(lambda: (music()["retention"] or {}).get("noncurrent_days") == 30, what="the retention rule saved")
        self.assertIsNone(music()["retention"]["noncurrent_versions"])
        ua.wait(lambda: "old versions kept: 30 days" in ua.driver.page_source, what="the rule shown")

        # Upload through the file picker; the thumbnail loads from the preview route.
        path, first = self.jpeg(a, "trip.jpg", (200, 60, 40))
        ua.go("#/buckets/photos/")
        ua.driver.find_element("css selector", "#upload-input").send_keys(path)
        tile = '.grid button.tile[data-key="trip.jpg"] img'
        ua.wait(lambda: ua.js("const i = document.querySelector(arguments[0]);"
                              "return !!i && i.complete && i.naturalWidth > 0", tile), what="the thumbnail to load")
        ua.shot("07-browser-grid")
        ua.resize(400, 800)
        ua.shot("08-browser-phone")
        ua.resize(1280, 800)

        ua.click('button.tile[data-key="trip.jpg"]')
        ua.wait(lambda: "X100V" in ua.text("dialog dl.image-info"), what="the EXIF details")
        details = ua.text("dialog dl.image-info")
        for part in ("96 × 64", "Fujifilm", "GPS", "59.93"):
            self.assertIn(part, details)
        ua.shot("09-details")
        ua.button("Close").click()

        # A second version, then the first one restored from the history page.
        path2, _ = self.jpeg(a, "trip.jpg", (30, 90, 200))
        ua.driver.find_element("css selector", "#upload-input").send_keys(path2)
        wait_for(lambda: len(json.loads(a.request("GET", "/api/v1/buckets/photos/versions/trip.jpg", mgmt=True)[2]))
                 == 2, timeout=30, what="the second version")
        ua.go("#/history/photos/trip.jpg")
        ua.wait(lambda: len(ua.all("table.history tbody tr")) == 2, what="two versions in the history")
        ua.shot("10-history")
        ua.button("Restore").click()
        ua.wait(lambda: len(ua.all("table.history tbody tr")) == 3, what="the restored version")
        self.assertEqual(a.request("GET", "/photos/trip.jpg")[2], first)
        ua.shot("11-history-restored")

        # Errors of the API reach the user in words.
        ua.go("#/buckets")
        ua.find("details.card summary").click()
        ua.find("#new-name").send_keys("photos")
        ua.button("Create").click()
        ua.wait(lambda: "name already in use" in ua.text("details.card .error"), what="the conflict error")
        ua.shot("12-buckets-error")

        ua.go("#/search?q=trip")
        ua.wait(lambda: "trip.jpg" in ua.text("table.list tbody"), what="the search result")
        ua.shot("13-search")

        # The event stream comes back after the node restarts; the page keeps working.
        ua.go("#/activity")
        ua.find(".usage .bar")
        ua.shot("14-activity")
        ua.wait(lambda: ua.text("#live") == "live", what="the stream")
        a.stop()
        ua.wait(lambda: "reconnecting" in ua.text("#live"), what="the stream to notice the stop")
        a.start()
        ua.wait(lambda: ua.text("#live") == "live", timeout=60, what="the stream to come back")
        status, _, _ = a.request("PUT", "/documents/after-restart.txt", b"x", {"Content-Type": "text/plain"})
        self.assertEqual(status, 200)
        ua.wait(lambda: "after-restart.txt" in ua.text("ol.changes"), what="a live change after the restart")

    def test_conflict_made_apart_is_resolved_from_the_ui(self):
        a, b = self.paired()
        self.assertEqual(a.request("PUT", "/documents/notes.txt", b"v0")[0], 200)
        wait_for(lambda: b.request("GET", "/documents/notes.txt")[0] == 200, timeout=90, what="v0 on b")
        b.stop()
        self.assertEqual(a.request("PUT", "/documents/notes.txt", b"from the laptop")[0], 200)
        a.stop()
        b.start()
        self.assertEqual(b.request("PUT", "/documents/notes.txt", b"from the desktop")[0], 200)
        a.start()
        a.wait_device(b.id, "online", timeout=60)

        ui = self.browser()
        ui.open(self.url(a, "#/conflicts"))
        ui.wait(lambda: len(ui.all('section.conflict[data-key="notes.txt"] li.head')) == 2, timeout=120,
                what="the conflict on the page")
        ui.wait(lambda: ui.text("#conflict-count") == "1", what="the conflict counter in the navigation")
        ui.shot("20-conflicts")
        # Keep the desktop's version.
        keep = [e for e in ui.all("section.conflict li.head") if "desktop" in e.text]
        self.assertEqual(len(keep), 1)
        keep[0].find_element("css selector", "button").click()
        ui.wait(lambda: "No conflicts" in ui.text(".conflicts"), what="the conflict to close")
        ui.shot("21-conflicts-resolved")
        for n in (a, b):
            wait_for(lambda: json.loads(n.request("GET", "/api/v1/conflicts", mgmt=True)[2]) == [], timeout=90,
                     what="no conflict on " + n.name)
            wait_for(lambda: n.request("GET", "/documents/notes.txt")[2] == b"from the desktop", timeout=90,
                     what="the winner on " + n.name)

    def test_replication_in_progress_shows_a_moving_progress_bar(self):
        a, b = self.paired()
        ui = self.browser()
        ui.open(self.url(b, "#/activity"))
        ui.find("ul.transfers li")
        size = 48 << 20
        self.assertEqual(a.request("PUT", "/videos/trip.mp4", os.urandom(size), {"Content-Type": "video/mp4"})[0], 200)
        seen = set()

        def moving():
            v = ui.js("const p = document.querySelector('li.transfer progress');"
                      "return p ? [p.value, p.max] : null")
            if v and 0 < v[0] < v[1]:
                seen.add(v[0])
                if len(seen) == 2:
                    ui.shot("30-activity-transfer")
            return len(seen) >= 3
        ui.wait(moving, timeout=120, what="three different positions of the progress bar")
        ui.wait(lambda: "Nothing is being received" in ui.text("ul.transfers"), timeout=120,
                what="the transfer to finish")
        ui.wait(lambda: "received videos/trip.mp4" in ui.text("ol.changes"), what="the finished transfer listed")
        ui.shot("31-activity-done")

    def test_large_file_goes_up_in_parts_with_its_progress(self):
        a = self.node("laptop").setup()
        data = os.urandom((12 << 20) + 12345)  # above the UI's part size: two parts
        path = os.path.join(self.files, "holiday.mp4")
        with open(path, "wb") as f:
            f.write(data)
        ui = self.browser()
        ui.open(self.url(a, "#/buckets/videos/"))
        ui.find("#listing-count")
        # Every value the file's progress bar takes, sampled faster than the page updates it.
        ui.js("window.seen = []; setInterval(() => { const p = document.querySelector('ul.uploads progress');"
              "if (p && window.seen[window.seen.length - 1] !== p.value) window.seen.push(p.value); }, 5)")
        ui.driver.find_element("css selector", "#upload-input").send_keys(path)
        ui.wait(lambda: "done" in ui.text("ul.uploads"), timeout=120, what="the upload to finish")
        ui.shot("40-upload-in-parts")
        seen = ui.js("return window.seen")
        self.assertTrue(any(0 < v < 1 for v in seen), seen)
        self.assertEqual(seen[-1], 1)
        status, headers, body = a.request("GET", "/videos/holiday.mp4")
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        parts = ui.js("return performance.getEntriesByType('resource')"
                      ".filter((e) => e.name.includes('/uploads/holiday.mp4?') && e.name.includes('partNumber=')).length")
        self.assertEqual(parts, 2)  # sent in two parts
        self.assertEqual(headers["content-type"], "video/mp4")
        status, _, listing = a.request("GET", "/videos?uploads")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<Upload>", listing)  # nothing left unfinished
        ui.find('.grid button.tile[data-key="holiday.mp4"]')

    def test_thumbnail_grid_keeps_only_rows_near_the_window(self):
        a = self.node("laptop").setup()
        count = 1200
        image = png(32, 24, (40, 120, 200))
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
        for i in range(count):
            conn.request("PUT", "/photos/roll/IMG_%05d.png" % i, body=image, headers={"Content-Type": "image/png"})
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        conn.close()

        ui = self.browser()
        ui.open(self.url(a, "#/buckets/photos/roll/"))
        visible_loaded = ("const imgs = [...document.querySelectorAll('.grid img')].filter((i) => {"
                          "const r = i.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });"
                          "return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)")
        previews = "return performance.getEntriesByType('resource').filter((e) => e.name.includes('preview=')).length"
        most = 0
        steps = 0
        while True:
            ui.wait(lambda: ui.js(visible_loaded), timeout=60, what="the thumbnails in view to load")
            if steps == 3:
                ui.shot("41-grid-scrolled")
            tiles = len(ui.all(".grid li"))
            most = max(most, tiles)
            self.assertLessEqual(tiles, 150, "tiles in the page at step %d" % steps)
            at_end = ui.js("return innerHeight + scrollY >= document.documentElement.scrollHeight - 2")
            if at_end and "+" not in ui.text("#listing-count"):
                break
            ui.js("window.scrollBy(0, 4 * innerHeight)")
            steps += 1
            self.assertLess(steps, 200, "the end of the folder was never reached")
        self.assertEqual(ui.text("#listing-count"), "%d items" % count)
        last = '.grid button.tile[data-key="roll/IMG_%05d.png"] img' % (count - 1)
        ui.wait(lambda: ui.js("const i = document.querySelector(arguments[0]);"
                              "return !!i && i.complete && i.naturalWidth > 0", last), what="the last thumbnail")
        # Thumbnails were asked for only where the window went, not for the whole folder.
        asked = ui.js(previews)
        print("grid: %d items, %d scroll steps, at most %d tiles in the page, %d thumbnails requested"
              % (count, steps, most, asked))
        self.assertLess(asked, count * 3 // 4)
        # Back at the top, the first tiles are there again; the page held a few screens at most.
        ui.js("window.scrollTo(0, 0)")
        ui.wait(lambda: ui.js("return !!document.querySelector("
                              "'.grid button.tile[data-key=\"roll/IMG_00000.png\"]')"), what="the first tile again")
        ui.wait(lambda: ui.js(visible_loaded), timeout=60, what="the first thumbnails to load again")
        self.assertLessEqual(len(ui.all(".grid li")), 150)
        self.assertGreater(most, 20)


if __name__ == "__main__":
    unittest.main()
