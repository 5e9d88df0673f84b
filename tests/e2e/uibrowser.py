"""Headless Chromium driven by Selenium, for the web UI tests, and the small pictures
they upload (JPEGs with EXIF made from the node's own preview encoder)."""
import os
import shutil
import struct
import tempfile
import time
import zlib

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("KIVO_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KIVO_CHROMEDRIVER", "/usr/bin/chromedriver")
SHOTS = os.environ.get("KIVO_UI_SHOTS") or os.path.join(tempfile.gettempdir(), "kivo-ui-screenshots")


class Browser:
    """One headless Chromium with a fresh profile; nothing it does leaves loopback."""

    def __init__(self, width=1280, height=800):
        self.profile = tempfile.mkdtemp(prefix="kivo-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                     "--window-size=%d,%d" % (width, height)):
            opts.add_argument(flag)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_page_load_timeout(30)
        os.makedirs(SHOTS, exist_ok=True)

    def open(self, url):
        self.driver.get(url)

    def go(self, hash_route):
        self.driver.execute_script("location.hash = arguments[0]", hash_route)

    def wait(self, pred, timeout=30, what="condition"):
        def safe(_):
            try:
                return pred()
            except (StaleElementReferenceException, WebDriverException):
                return False
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(safe, "timed out waiting for " + what)

    def find(self, css, timeout=30):
        return self.wait(lambda: self.visible(css), timeout, "element " + css)

    def visible(self, css):
        for e in self.driver.find_elements(By.CSS_SELECTOR, css):
            if e.is_displayed():
                return e
        return None

    def click(self, css, timeout=30):
        """Clicks the element, again if a live update replaced it meanwhile."""
        def once():
            e = self.visible(css)
            if e is None:
                return False
            e.click()
            return True
        self.wait(once, timeout, "a click on " + css)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, css):
        e = self.visible(css)
        return e.text if e else ""

    def button(self, label, timeout=30):
        """The visible button (or button-like link) whose text is `label`."""
        def find():
            for e in self.driver.find_elements(By.CSS_SELECTOR, "button, a.button"):
                if e.is_displayed() and e.text.strip() == label:
                    return e
            return None
        return self.wait(find, timeout, "button " + label)

    def shot(self, name):
        path = os.path.join(SHOTS, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def console_errors(self):
        try:
            return [l for l in self.driver.get_log("browser") if l["level"] == "SEVERE"]
        except WebDriverException:
            return []

    def resize(self, width, height):
        self.driver.set_window_size(width, height)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def png(width, height, rgb):
    """A solid-colour PNG (stdlib only)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def _ifd(entries, base, next_offset=0):
    """One little-endian TIFF IFD at offset `base`: entries (tag, type, count, payload bytes),
    sorted by tag; payloads longer than 4 bytes follow the IFD."""
    entries = sorted(entries)
    data_at = base + 2 + 12 * len(entries) + 4
    head, tail = struct.pack("<H", len(entries)), b""
    for tag, typ, count, payload in entries:
        if len(payload) <= 4:
            head += struct.pack("<HHI", tag, typ, count) + payload.ljust(4, b"\x00")
        else:
            head += struct.pack("<HHII", tag, typ, count, data_at + len(tail))
            tail += payload + (b"\x00" if len(payload) % 2 else b"")
    return head + struct.pack("<I", next_offset) + tail


def exif_block(make, model, taken, fnumber=(28, 10), exposure=(1, 250), iso=200, gps=None):
    """An APP1 EXIF payload ("Exif\\0\\0" + TIFF) with camera, date, exposure and GPS."""
    def ascii(s):
        b = s.encode() + b"\x00"
        return (2, len(b), b)

    def rational(*pairs):
        return (5, len(pairs), b"".join(struct.pack("<II", n, d) for n, d in pairs))

    exif = [(0x829A,) + rational(exposure), (0x829D,) + rational(fnumber), (0x8827, 3, 1, struct.pack("<H", iso)),
            (0x9003,) + ascii(taken)]
    ifd0 = [(0x010F,) + ascii(make), (0x0110,) + ascii(model)]
    # Offsets: the IFD0 starts at 8; its size decides where the sub-IFDs go.
    n0 = len(ifd0) + 1 + (1 if gps else 0)
    size0 = len(_ifd(ifd0 + [(0x8769, 4, 1, b"\0\0\0\0")] + ([(0x8825, 4, 1, b"\0\0\0\0")] if gps else []), 8))
    exif_at = 8 + size0
    exif_bytes = _ifd(exif, exif_at)
    gps_at = exif_at + len(exif_bytes)
    ptrs = [(0x8769, 4, 1, struct.pack("<I", exif_at))]
    gps_bytes = b""
    if gps:
        lat, lon = gps

        def dms(v):
            v = abs(v)
            d = int(v)
            m = int((v - d) * 60)
            s = round(((v - d) * 60 - m) * 60 * 100)
            return rational((d, 1), (m, 1), (s, 100))
        gps_entries = [(1,) + ascii("N" if lat >= 0 else "S"), (2,) + dms(lat), (3,) + ascii("E" if lon >= 0 else "W"),
                       (4,) + dms(lon)]
        gps_bytes = _ifd(gps_entries, gps_at)
        ptrs.append((0x8825, 4, 1, struct.pack("<I", gps_at)))
    assert n0 == len(ifd0) + len(ptrs)
    tiff = b"II*\x00" + struct.pack("<I", 8) + _ifd(ifd0 + ptrs, 8) + exif_bytes + gps_bytes
    return b"Exif\x00\x00" + tiff


def with_exif(jpeg, block):
    """The JPEG with an APP1 segment holding `block` right after its SOI marker."""
    assert jpeg[:2] == b"\xff\xd8", "not a JPEG"
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block + jpeg[2:]


def wait_until(pred, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)
