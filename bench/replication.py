#!/usr/bin/env python3
"""Replication between two paired kivo-node processes on loopback, with Syncthing doing
the same work side by side in the same run.

Scenarios (objects PUT on node A; seconds until the last one is readable on node B):
  a  OBJ_A objects of OBJ_A_KIB KiB          (default 1000 x 256 KiB)
  b  one object of BIG_MIB MiB               (default 512 MiB)
  c  OBJ_C objects of OBJ_C_KIB KiB          (default 10000 x 4 KiB)
  d  catch-up: B stopped, OBJ_D x OBJ_D_KIB KiB PUT on A, B restarted (default 200 x 256 KiB)
  e  anti-entropy: AE_VERSIONS tiny versions PUT on A while B is stopped, B's catch-up;
     then, for each of AE_MODES (default "ranges,shard": drills by id range, and the
     shard-only exchange, blobs by request, of older nodes), restarts of B holding the same
     versions (timed to the exchange's last frame), missing one, and missing AE_DIFF
     (defaults 100000 and 1000), with the bytes each way as the nodes count them.
     AE_VERSIONS=0 skips the PUTs, the catch-up and their rounds. AE_SEED=N (default 0:
     none) then adds the same rounds at N versions without PUTting them: a new bucket
     replicates to B, both nodes stop, bench/store/seed_versions writes the same N
     versions into both stores (as if B had replicated them from A), and both restart.
     Syncthing does not take part in e.
Content is random, so nothing deduplicates. For each: seconds from the last PUT's answer
(Syncthing: from the files written and a rescan requested) to the last object present on
B, throughput, CPU seconds and peak RSS of each process. The data channel's raw
throughput (bench/mesh/mesh_channel_bench) is measured in the same run.

  bench/replication.py [release build dir, default build/bench]
Environment: SCENARIOS (default a,b,c,d,e), the sizes above, CLIENTS (PUT threads,
default 4), SYNCTHING=0 to skip Syncthing, MESH_MIB (default 512, 0 skips the channel
bench), TIMEOUT (seconds a scenario may wait for B, default 1800).
"""
import http.client
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from _meshbench import build, root  # noqa: E402,F401 (sets the binaries and the import path)
from meshproc import MeshNode, Signal  # noqa: E402
from nodeproc import free_port  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
CLIENTS = int(os.environ.get("CLIENTS", "4"))
TIMEOUT = float(os.environ.get("TIMEOUT", "1800"))
# A node opening a store of a million versions checks every blob file first.
START_TIMEOUT = 600


def env_int(name, default):
    return int(os.environ.get(name, str(default)))


# ---------------------------------------------------------------- process figures

def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0  # not running (a stopped node is counted from its restart)
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def parent_pid(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def peak_rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def reset_peak_rss(pid):
    # Writing 5 to clear_refs resets VmHWM to the current RSS: the peak is then this scenario's.
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


class Usage:
    """CPU seconds and peak RSS of some processes over one scenario."""

    def __init__(self, procs):
        self.procs = dict(procs)  # label -> pid
        self.cpu0 = {}
        for label, pid in self.procs.items():
            reset_peak_rss(pid)
            self.cpu0[label] = cpu_seconds(pid)

    def replace(self, label, pid):
        """The process behind label was restarted: count the new one from its start."""
        self.procs[label] = pid
        self.cpu0[label] = 0.0

    def figures(self):
        return {label: (cpu_seconds(pid) - self.cpu0[label], peak_rss_mb(pid)) for label, pid in self.procs.items()}


def socket_check(pids):
    """From ss -tunap: how many sockets pids hold, those bound to every interface, and those
    whose local or peer address is not loopback."""
    out = subprocess.run(["ss", "-tunapH"], capture_output=True, text=True).stdout
    seen, wildcard, foreign = 0, set(), []
    for line in out.splitlines():
        m = re.search(r"pid=(\d+)", line)
        if not m or int(m.group(1)) not in pids:
            continue
        seen += 1
        local, peer = line.split()[4:6]
        lhost, phost = (a.rsplit(":", 1)[0].strip("[]") for a in (local, peer))
        if lhost in ("*", "0.0.0.0", "::"):
            wildcard.add(re.sub(r"fd=\d+", "", " ".join(line.split())))
        elif lhost not in LOOPBACK or phost not in LOOPBACK + ("*", "0.0.0.0", "::"):
            foreign.append(line)
    return seen, wildcard, foreign


LOOPBACK = ("127.0.0.1", "::1", "::ffff:127.0.0.1")


# ---------------------------------------------------------------- data sets

def make_files(dirpath, count, size, prefix):
    os.makedirs(dirpath, exist_ok=True)
    names = []
    for i in range(count):
        name = "%s%06d.bin" % (prefix, i)
        with open(os.path.join(dirpath, name), "wb") as f:
            left = size
            while left:
                n = min(left, 8 << 20)
                f.write(os.urandom(n))
                left -= n
        names.append(name)
    return names


# ---------------------------------------------------------------- kivo side

def put_all(node, bucket, items, body_of):
    """PUTs items (keys) over CLIENTS keep-alive connections; returns the time of the last answer."""
    work = queue.Queue()
    for k in items:
        work.put(k)
    errors = []

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=300, blocksize=1 << 20)
        while True:
            try:
                key = work.get_nowait()
            except queue.Empty:
                break
            body, length = body_of(key)
            conn.request("PUT", "/%s/%s" % (bucket, key), body=body,
                         headers={"Content-Length": str(length), "Content-Type": "application/octet-stream"})
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                errors.append((key, resp.status))
            if hasattr(body, "close"):
                body.close()
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise AssertionError("PUT failed: %r" % errors[:5])
    return time.time()


def file_body(dirpath):
    def body_of(key):
        path = os.path.join(dirpath, key)
        return open(path, "rb"), os.path.getsize(path)
    return body_of


def count_keys(node, bucket, prefix):
    n, token = 0, None
    while True:
        path = "/%s?list-type=2&max-keys=1000&prefix=%s" % (bucket, prefix)
        if token:
            path += "&continuation-token=" + urllib.parse.quote(token, safe="")
        status, _, body = node.request("GET", path)
        if status != 200:
            return -1
        text = body.decode()
        n += text.count("<Key>")
        m = re.search(r"<NextContinuationToken>([^<]*)</NextContinuationToken>", text)
        if not m or "<IsTruncated>true</IsTruncated>" not in text:
            return n
        token = m.group(1)


def in_flight(node):
    status, _, body = node.request("GET", "/api/v1/replication/progress", mgmt=True)
    return json.loads(body) if status == 200 else None


def wait_replicated(node, bucket, prefix, count, last_key, timeout=TIMEOUT):
    """Polls node cheaply (HEAD of the last key, the progress list) and then with a listing
    until it holds count keys under prefix; returns the time it first did."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if node.request("HEAD", "/%s/%s" % (bucket, last_key))[0] == 200 and in_flight(node) == []:
            break
        time.sleep(0.05)
    while time.time() < deadline:
        now = time.time()
        if count_keys(node, bucket, prefix) >= count:
            return now
        time.sleep(0.2)
    raise AssertionError("%s: only %d of %d objects under %s after %.0f s" % (
        node.name, count_keys(node, bucket, prefix), count, prefix, timeout))


class KivoPair:
    def __init__(self):
        self.sig = Signal()
        self.a = MeshNode(self.sig, "laptop").start().setup()
        self.b = MeshNode(self.sig, "desktop").start().setup(secret=self.a.secret())
        self.a_id, self.b_id = self.a.node_id(), self.b.node_id()
        self.wait_online()

    def wait_online(self, timeout=120):
        self.a.wait_device(self.b_id, "online", timeout=timeout)
        self.b.wait_device(self.a_id, "online", timeout=timeout)
        return time.time()

    def usage(self):
        return Usage({"A": self.a.proc.pid, "B": self.b.proc.pid})

    def restart_b(self, usage=None):
        self.b.start(wait=False)
        t_start = time.time()
        if usage:
            usage.replace("B", self.b.proc.pid)
        self.b.wait_port(self.b.mgmt_port, timeout=START_TIMEOUT)
        t_online = self.wait_online()
        return t_start, t_online

    def stop(self):
        for n in (self.a, self.b):
            n.stop()
            shutil.rmtree(n.dir, ignore_errors=True)  # seeded nodes hold gigabytes
        self.sig.stop()


# ---------------------------------------------------------------- Syncthing side

def st_request(inst, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (inst["gui"], path), data=body, method=method,
                                 headers={"X-API-Key": inst["apikey"]})
    with urllib.request.urlopen(req, timeout=600) as resp:
        data = resp.read()
    return json.loads(data) if data else None


class SyncthingPair:
    """Two Syncthing instances on loopback sharing one folder, nothing else reachable."""

    FOLDER = "bench"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kivo-bench-syncthing-")
        self.inst = {}
        for name in ("A", "B"):
            home = os.path.join(self.dir, name, "home")
            out = subprocess.run(["syncthing", "generate", "--home=" + home, "--no-default-folder"],
                                 capture_output=True, text=True, check=True)
            dev = re.search(r"Device ID: (\S+)", out.stdout + out.stderr).group(1)
            folder = os.path.join(self.dir, name, "folder")
            os.makedirs(os.path.join(folder, ".stfolder"))  # the folder marker
            self.inst[name] = {"home": home, "folder": folder, "id": dev, "gui": free_port(),
                               "listen": free_port(), "proc": None}
        for name, other in (("A", "B"), ("B", "A")):
            self._configure(self.inst[name], self.inst[other])
        for name in self.inst:
            self.start(name)
        self.wait_connected()

    def _configure(self, me, peer):
        path = os.path.join(me["home"], "config.xml")
        tree = ET.parse(path)
        cfg = tree.getroot()
        me["apikey"] = cfg.find("gui/apikey").text
        cfg.find("gui/address").text = "127.0.0.1:%d" % me["gui"]
        opts = cfg.find("options")
        for tag, value in {"listenAddress": "tcp://127.0.0.1:%d" % me["listen"],
                           "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false",
                           "relaysEnabled": "false", "natEnabled": "false", "startBrowser": "false",
                           "urAccepted": "-1", "crashReportingEnabled": "false", "autoUpgradeIntervalH": "0",
                           "restartOnWakeup": "false", "setLowPriority": "false"}.items():
            opts.find(tag).text = value
        dev = ET.SubElement(cfg, "device", {"id": peer["id"], "name": "peer", "compression": "metadata",
                                            "introducer": "false"})
        ET.SubElement(dev, "address").text = "tcp://127.0.0.1:%d" % peer["listen"]
        # No file-system watcher: the bench requests each rescan itself, as soon as files are written.
        folder = ET.SubElement(cfg, "folder", {"id": self.FOLDER, "label": self.FOLDER, "path": me["folder"],
                                               "type": "sendreceive", "rescanIntervalS": "3600",
                                               "fsWatcherEnabled": "false", "autoNormalize": "true"})
        for d in (me["id"], peer["id"]):
            ET.SubElement(folder, "device", {"id": d, "introducedBy": ""})
        tree.write(path)

    def start(self, name):
        inst = self.inst[name]
        env = dict(os.environ, STNORESTART="1", STNOUPGRADE="1")
        inst["proc"] = subprocess.Popen(
            ["syncthing", "serve", "--home=" + inst["home"], "--no-browser", "--no-restart", "--no-upgrade",
             "--gui-address=127.0.0.1:%d" % inst["gui"], "--logfile=" + os.path.join(self.dir, name, "log")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                st_request(inst, "GET", "/rest/system/ping")
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("syncthing %s never answered" % name)

    def stop_one(self, name):
        proc = self.inst[name]["proc"]
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def wait_connected(self, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                ok = all(st_request(self.inst[n], "GET", "/rest/system/connections")["connections"]
                         .get(self.inst[o]["id"], {}).get("connected") for n, o in (("A", "B"), ("B", "A")))
            except OSError:
                ok = False
            if ok:
                return time.time()
            time.sleep(0.1)
        raise AssertionError("syncthing instances never connected")

    def pid(self, name):
        """The process doing the work: `syncthing serve` runs it as a child of a small monitor."""
        pid = self.inst[name]["proc"].pid
        deadline = time.time() + 30
        while time.time() < deadline:
            kids = [p for p in os.listdir("/proc") if p.isdigit() and parent_pid(int(p)) == pid]
            if kids:
                return int(kids[0])
            time.sleep(0.1)
        return pid

    def usage(self):
        return Usage({"A": self.pid("A"), "B": self.pid("B")})

    def scan(self, name):
        st_request(self.inst[name], "POST", "/rest/db/scan?folder=" + self.FOLDER)

    def wait_files(self, name, files, timeout=TIMEOUT):
        """files: name -> size. Returns the time the last was present with its size in name's folder."""
        folder = self.inst[name]["folder"]
        left = dict(files)
        deadline = time.time() + timeout
        while time.time() < deadline:
            now = time.time()
            for f in list(left):
                try:
                    if os.path.getsize(os.path.join(folder, f)) == left[f]:
                        del left[f]
                except OSError:
                    pass
            if not left:
                return now
            time.sleep(0.05 if len(left) < 50 else 0.3)
        raise AssertionError("syncthing: %d of %d files missing on %s" % (len(left), len(files), name))

    def stop(self):
        for name in self.inst:
            self.stop_one(name)
        shutil.rmtree(self.dir, ignore_errors=True)


def copy_into(src_dir, names, dst_dir):
    for n in names:
        shutil.copyfile(os.path.join(src_dir, n), os.path.join(dst_dir, n))
    return time.time()


# ---------------------------------------------------------------- scenarios

ROWS = []


def row(system, scenario, seconds, volume, unit, usage, note=""):
    figs = usage.figures()
    rate = volume / seconds if seconds > 0 else float("inf")
    ROWS.append((system, scenario, seconds, rate, unit, figs["A"], figs["B"], note))
    print("  %-9s %-28s %8.2f s  %9.1f %-5s  cpu A %.1f s B %.1f s  rss A %.0f MB B %.0f MB %s" % (
        system, scenario, seconds, rate, unit, figs["A"][0], figs["B"][0], figs["A"][1], figs["B"][1], note),
        flush=True)


def bulk(ctx, label, count, size, unit):
    """count random objects of size bytes: kivo (PUT on A) then Syncthing (files into A's folder)."""
    src = os.path.join(ctx["data"], label)
    names = make_files(src, count, size, label + "-")
    volume = count * size / 1e6 if unit == "MB/s" else count
    pair = ctx["kivo"]
    u = pair.usage()
    t0 = time.time()
    t_last = put_all(pair.a, "photos", names, file_body(src))
    put_s = t_last - t0
    t_done = wait_replicated(pair.b, "photos", label + "-", count, names[-1])
    row("kivo", "%s: %d x %s" % (label, count, human(size)), t_done - t_last, volume, unit, u,
        "(PUT took %.1f s)" % put_s)
    st = ctx.get("syncthing")
    if st:
        u = st.usage()
        t0 = time.time()
        t_written = copy_into(src, names, st.inst["A"]["folder"])
        st.scan("A")
        t_done = st.wait_files("B", {n: size for n in names})
        row("syncthing", "%s: %d x %s" % (label, count, human(size)), t_done - t_written, volume, unit, u,
            "(writing took %.1f s; rescan requested)" % (t_written - t0))
    shutil.rmtree(src, ignore_errors=True)


def human(size):
    return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)


def scenario_a(ctx):
    bulk(ctx, "a", env_int("OBJ_A", 1000), env_int("OBJ_A_KIB", 256) << 10, "MB/s")


def scenario_b(ctx):
    bulk(ctx, "b", 1, env_int("BIG_MIB", 512) << 20, "MB/s")


def scenario_c(ctx):
    bulk(ctx, "c", env_int("OBJ_C", 10000), env_int("OBJ_C_KIB", 4) << 10, "obj/s")


def scenario_d(ctx):
    count, size = env_int("OBJ_D", 200), env_int("OBJ_D_KIB", 256) << 10
    src = os.path.join(ctx["data"], "d")
    names = make_files(src, count, size, "d-")
    volume = count * size / 1e6
    pair = ctx["kivo"]
    u = pair.usage()
    pair.b.stop()
    pair.a.wait_device(pair.b_id, "offline", timeout=60)
    put_all(pair.a, "photos", names, file_body(src))
    t_start, t_online = pair.restart_b(u)
    t_done = wait_replicated(pair.b, "photos", "d-", count, names[-1])
    row("kivo", "d: catch-up %d x %s" % (count, human(size)), t_done - t_start, volume, "MB/s", u,
        "(from restart; %.2f s from online, online after %.2f s)" % (t_done - t_online, t_online - t_start))
    st = ctx.get("syncthing")
    if st:
        u = st.usage()
        st.stop_one("B")
        copy_into(src, names, st.inst["A"]["folder"])
        st.scan("A")
        # A's index holds the new files before B comes back.
        deadline = time.time() + TIMEOUT
        while st_request(st.inst["A"], "GET", "/rest/db/status?folder=" + st.FOLDER)["localFiles"] < \
                len([f for f in os.listdir(st.inst["A"]["folder"]) if not f.startswith(".st")]) \
                and time.time() < deadline:
            time.sleep(0.1)
        t_start = time.time()
        st.start("B")
        u.replace("B", st.pid("B"))
        t_online = st.wait_connected()
        t_done = st.wait_files("B", {n: size for n in names})
        row("syncthing", "d: catch-up %d x %s" % (count, human(size)), t_done - t_start, volume, "MB/s", u,
            "(from restart; %.2f s from connected, connected after %.2f s)" % (t_done - t_online,
                                                                             t_online - t_start))
    shutil.rmtree(src, ignore_errors=True)


def settle(pids, quiet=1.5, tick=0.05, timeout=300):
    """Waits until none of pids used CPU for `quiet` seconds; returns the time of the last busy tick."""
    last_busy = time.time()
    prev = sum(cpu_seconds(p) for p in pids)
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(tick)
        cur = sum(cpu_seconds(p) for p in pids)
        now = time.time()
        if cur - prev > 1.0 / CLK_TCK:  # more than one clock tick across the processes
            last_busy = now
        prev = cur
        if now - last_busy >= quiet:
            break
    return last_busy


def traffic(node, peer_id):
    """Bytes node has sent to and received from peer_id, as its replicator counts them on the wire."""
    status, _, body = node.request("GET", "/api/v1/replication/traffic", mgmt=True)
    if status == 200:
        for t in json.loads(body):
            if t["node_id"] == peer_id:
                return t["bytes_sent"], t["bytes_received"]
    return 0, 0


def traffic_done(pair, quiet=1.0, tick=0.02, timeout=300):
    """Waits until A's replication traffic with B stopped changing for `quiet` seconds; returns the
    time of the last change (the end of the exchange, whatever else the processes do meanwhile)."""
    last = traffic(pair.a, pair.b_id)
    last_change = time.time()
    deadline = last_change + timeout
    while time.time() < deadline and time.time() - last_change < quiet:
        time.sleep(tick)
        cur = traffic(pair.a, pair.b_id)
        if cur != last:
            last, last_change = cur, time.time()
    return last_change


def ae_mode(pair, mode):
    """Restarts both nodes comparing by range ("ranges") or by shard only ("shard", the exchange
    of nodes before range drills)."""
    for n in (pair.a, pair.b):
        n.stop()
        n.env["KIVO_AE_RANGES"] = "1" if mode == "ranges" else "0"
    for n in (pair.a, pair.b):
        n.start(wait=False)
        n.wait_port(n.mgmt_port, timeout=START_TIMEOUT)
        n.wait_port(n.port, timeout=START_TIMEOUT)
    pair.wait_online()
    settle([pair.a.proc.pid, pair.b.proc.pid])


def ae_round(pair, mode, bucket, label, keys, prefix):
    """B stopped, keys PUT on A into bucket (none: B misses nothing), B restarted: seconds from
    online to the last key readable on B (to the exchange's last frame when none) and the bytes
    of the round each way."""
    pair.b.stop()
    pair.a.wait_device(pair.b_id, "offline", timeout=60)
    if keys:
        put_all(pair.a, bucket, keys, lambda k: (os.urandom(16), 16))
    settle([pair.a.proc.pid])
    sent0, recv0 = traffic(pair.a, pair.b_id)
    u = pair.usage()
    t_start, t_online = pair.restart_b(u)
    if keys:
        t_done = wait_replicated(pair.b, bucket, prefix, len(keys), keys[-1])
    else:
        t_done = traffic_done(pair)
    t_idle = settle([pair.a.proc.pid, pair.b.proc.pid])
    sent1, recv1 = traffic(pair.a, pair.b_id)
    row("kivo", "e: %s [%s]" % (label, mode), max(0.0, t_done - t_online), max(1, len(keys)),
        "obj/s" if keys else "xchg", u,
        "(online to %s; both CPU idle after %.2f s; A->B %d B, B->A %d B; B online %.1f s after its start)" % (
            "last readable" if keys else "last frame", max(0.0, t_idle - t_online), sent1 - sent0, recv1 - recv0,
            t_online - t_start))


def ae_rounds(pair, modes, bucket, n, diff):
    """In each mode, with n versions in bucket on both nodes: B holding the same versions, B
    missing one, B missing diff."""
    for mode in modes:
        ae_mode(pair, mode)
        tag = mode[0]
        ae_round(pair, mode, bucket, "AE at %d, same" % n, [], "")
        ae_round(pair, mode, bucket, "AE at %d, B misses 1" % n, ["g%s%06d" % (tag, 0)], "g" + tag)
        ae_round(pair, mode, bucket, "AE at %d, B misses %d" % (n, diff),
                 ["h%s%06d" % (tag, i) for i in range(diff)], "h" + tag)


def wait_bucket(node, bucket, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if node.request("HEAD", "/" + bucket)[0] == 200:
            return
        time.sleep(0.1)
    raise AssertionError("%s: bucket %s never arrived" % (node.name, bucket))


def seed_pair(pair, bucket, count):
    """A new bucket on A, replicated to B; both nodes stopped and seeded with the same count
    versions (bench/store/seed_versions); both left stopped."""
    assert pair.a.request("PUT", "/" + bucket)[0] == 200
    wait_bucket(pair.b, bucket)
    settle([pair.a.proc.pid, pair.b.proc.pid])
    for node in (pair.a, pair.b):
        node.stop()
    exe = os.path.join(build, "bench", "store", "seed_versions")
    t0 = time.time()
    out = subprocess.run([exe, pair.a.config_path, pair.b.config_path, bucket, str(count)],
                         capture_output=True, text=True, timeout=TIMEOUT)
    for line in (out.stdout + out.stderr).splitlines():
        print("  seed_versions: " + line, flush=True)
    if out.returncode != 0:
        raise AssertionError("seed_versions failed (exit %d)" % out.returncode)
    print("  kivo      e: seeding %d versions into both stores took %.1f s" % (count, time.time() - t0), flush=True)


def scenario_e(ctx):
    n, diff = env_int("AE_VERSIONS", 100000), env_int("AE_DIFF", 1000)
    seeded = env_int("AE_SEED", 0)
    modes = [m for m in os.environ.get("AE_MODES", "ranges,shard").split(",") if m]
    pair = ctx["kivo"]
    if n > 0:
        assert pair.a.request("PUT", "/aebench")[0] == 200
        pair.b.stop()
        pair.a.wait_device(pair.b_id, "offline", timeout=60)
        keys = ["e%06d" % i for i in range(n)]
        t0 = time.time()
        t_last = put_all(pair.a, "aebench", keys, lambda k: (os.urandom(16), 16))
        print("  kivo      e: %d tiny PUTs on A took %.1f s" % (n, t_last - t0), flush=True)
        sent0, recv0 = traffic(pair.a, pair.b_id)
        u = pair.usage()
        t_start, t_online = pair.restart_b(u)
        t_done = wait_replicated(pair.b, "aebench", "e", n, keys[-1])
        settle([pair.a.proc.pid, pair.b.proc.pid])
        sent1, recv1 = traffic(pair.a, pair.b_id)
        row("kivo", "e: catch-up %d versions" % n, t_done - t_start, n, "obj/s", u,
            "(from restart; %.2f s from online; A->B %d B, B->A %d B)" % (t_done - t_online, sent1 - sent0,
                                                                       recv1 - recv0))
        ae_rounds(pair, modes, "aebench", n, diff)
    if seeded > 0:
        seed_pair(pair, "aeseed", seeded)
        ae_rounds(pair, modes, "aeseed", seeded, diff)


def mesh_channel(ctx):
    mib = env_int("MESH_MIB", 512)
    exe = os.path.join(build, "bench", "mesh", "mesh_channel_bench")
    if mib <= 0 or not os.access(exe, os.X_OK):
        return
    out = subprocess.run([exe, str(mib)], capture_output=True, text=True, timeout=1800)
    ctx["mesh"] = [l for l in out.stdout.splitlines() if l.strip()]
    for line in ctx["mesh"]:
        print("  mesh_channel_bench: " + line, flush=True)


SCENARIOS = {"a": scenario_a, "b": scenario_b, "c": scenario_c, "d": scenario_d, "e": scenario_e}


def check_loopback(ctx):
    pids = {ctx["kivo"].a.proc.pid, ctx["kivo"].b.proc.pid, ctx["kivo"].sig.proc.pid}
    if ctx.get("syncthing"):
        pids |= {ctx["syncthing"].pid("A"), ctx["syncthing"].pid("B")}
    seen, wildcard, foreign = socket_check(pids)
    chk = ctx["sockets"]
    chk["checks"] += 1
    chk["seen"] += seen
    chk["wildcard"] |= wildcard
    chk["foreign"] += foreign
    for line in foreign:
        print("  NOT LOOPBACK: " + line, flush=True)


def main():
    chosen = [s.strip() for s in os.environ.get("SCENARIOS", "a,b,c,d,e").split(",") if s.strip()]
    with_syncthing = os.environ.get("SYNCTHING", "1") != "0" and shutil.which("syncthing")
    ctx = {"data": tempfile.mkdtemp(prefix="kivo-bench-data-"),
           "sockets": {"checks": 0, "seen": 0, "wildcard": set(), "foreign": []}}
    print("replication bench: scenarios %s, %d PUT clients, Syncthing %s, %d CPUs, load %s" % (
        ",".join(chosen), CLIENTS, "on" if with_syncthing else "off", os.cpu_count(),
        open("/proc/loadavg").read().split()[0]), flush=True)
    mesh_channel(ctx)
    try:
        ctx["kivo"] = KivoPair()
        if with_syncthing:
            ctx["syncthing"] = SyncthingPair()
        check_loopback(ctx)
        for s in chosen:
            SCENARIOS[s](ctx)
            check_loopback(ctx)
    finally:
        for k in ("kivo", "syncthing"):
            if ctx.get(k):
                ctx[k].stop()
        shutil.rmtree(ctx["data"], ignore_errors=True)

    print()
    print("%-9s | %-28s | %9s | %12s | %-15s | %-15s | %s" % (
        "system", "scenario", "seconds", "rate", "A cpu s / MB", "B cpu s / MB", "note"))
    for system, scen, secs, rate, unit, fa, fb, note in ROWS:
        print("%-9s | %-28s | %9.2f | %6.1f %-5s | %6.1f / %6.0f | %6.1f / %6.0f | %s" % (
            system, scen, secs, rate, unit, fa[0], fa[1], fb[0], fb[1], note))
    for line in ctx.get("mesh", []):
        print("data channel (mesh_channel_bench): " + line)
    chk = ctx["sockets"]
    print("ss -tunap after each scenario (%d checks): %d sockets of the nodes, kivo-signal and Syncthing, "
          "%d with a non-loopback address" % (chk["checks"], chk["seen"], len(chk["foreign"])))
    for line in sorted(chk["wildcard"]):
        print("  bound to every interface: " + line)


if __name__ == "__main__":
    main()
