"""The Windows service, cross-built with mingw-w64 around a stand-in run, against Wine's
service manager: installation (twice, with a relative configuration path), start and
stop, a run that fails, removal and reinstallation, and the event-log entries.

Wine keeps no readable event log; it prints each entry on its debug channel, which the
service inherits from Wine's services.exe. A keeper process started first (with the
channel on and its error stream in a file) starts services.exe, so the service's
entries land in that file."""
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

EXE = os.environ["KIVO_WINSERVICE_EXE"]
WINE = os.environ.get("KIVO_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WineService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kivo-wine-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls.dir, "prefix"), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.events = os.path.join(cls.dir, "events.log")
        cls.events_file = open(cls.events, "w")
        cls.addClassCleanup(cls.events_file.close)
        cls.app = os.path.join(cls.dir, "svc dir")
        os.mkdir(cls.app)
        shutil.copy(EXE, os.path.join(cls.app, "kivo-node.exe"))
        cls.port = free_port()
        with open(os.path.join(cls.app, "cfg.json"), "w") as f:
            f.write('{"port":"%d"}' % cls.port)
        cls.keeper = subprocess.Popen([WINE, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=cls.events_file, cwd=cls.dir,
                                      env=dict(cls.env, WINEDEBUG="-all,+eventlog", LOG_LEVEL="debug"))
        cls.addClassCleanup(cls.stop_wine)
        # The keeper must be the process that starts wineserver and services.exe: they
        # inherit its error stream (the event log), and a server started by a command
        # below would hold that command's output open. The prefix is made first (a
        # minute or more on a busy machine); the keeper echoes once it is up.
        cls.keeper.stdin.write(b"echo kivo-keeper-ready\r\n")
        cls.keeper.stdin.flush()
        cls.wait_output(cls.keeper.stdout, b"kivo-keeper-ready", timeout=600)

    @classmethod
    def wait_output(cls, stream, marker, timeout):
        deadline = time.time() + timeout
        seen = b""
        fd = stream.fileno()
        while marker not in seen.replace(b"echo " + marker, b""):
            left = deadline - time.time()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("Wine did not start within %d s" % timeout)
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("Wine's keeper process ended while starting")
            seen += chunk

    @classmethod
    def stop_wine(cls):
        cls.keeper.stdin.close()
        try:
            cls.keeper.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cls.keeper.kill()
            cls.keeper.wait()
        subprocess.run([WINESERVER, "-k"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.wine(["sc", "stop", "kivo-node"])
        cls.wine(["sc", "delete", "kivo-node"])

    @classmethod
    def wine(cls, args, timeout=120):
        # Output goes through files, not pipes: a Wine helper process that outlives the
        # command (and inherited its descriptors) cannot then keep the call waiting past
        # its timeout.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([WINE] + args, cwd=cls.app, env=cls.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode,
                                               out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def node(self, *args):
        return self.wine(["kivo-node.exe"] + list(args))

    def query(self):
        out = self.wine(["sc", "query", "kivo-node"]).stdout
        state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        return (state.group(1) if state else None), (int(code.group(1)) if code else None)

    def wait_state(self, want, timeout=120):
        deadline = time.time() + timeout
        while True:
            state, code = self.query()
            if state == want:
                return code
            if time.time() > deadline:
                self.fail("service never reached %s (last: %s)" % (want, state))
            time.sleep(0.5)

    def wait_event(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(self.events, errors="replace") as f:
                if text in f.read():
                    return
            time.sleep(0.5)
        with open(self.events, errors="replace") as f:
            self.fail("no event %r in:\n%s" % (text, f.read()[-3000:]))

    def test_service_life(self):
        # Installed with a relative configuration path, stored absolute and quoted.
        first = self.node("-install-service", "-config", "cfg.json")
        self.assertEqual(first.returncode, 0, first.stderr)
        image = self.wine(["reg", "query", r"HKLM\System\CurrentControlSet\Services\kivo-node", "/v", "ImagePath"])
        self.assertIn(r'\svc dir\kivo-node.exe" -config "', image.stdout)
        self.assertRegex(image.stdout, r'-config "[A-Z]:\\.*\\svc dir\\cfg\.json"')

        again = self.node("-install-service", "-config", "cfg.json")
        self.assertEqual(again.returncode, 1)
        self.assertIn('msg="service install failed"', again.stderr)
        self.assertIn('service \\"kivo-node\\" already exists', again.stderr)

        # Start, serve, stop: stopped with exit code 0.
        self.wine(["sc", "start", "kivo-node"])
        self.wait_state("RUNNING")
        self.wait_event("S3 API listening addr=127.0.0.1:%d" % self.port)
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertIn(b"stand-in", s.recv(4096))
        self.wine(["sc", "stop", "kivo-node"])
        self.assertEqual(self.wait_state("STOPPED"), 0)
        self.wait_event("stand-in run stopped")

        # A run that fails (the port is taken): stopped with exit code 1, and the
        # event log says why.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            self.wine(["sc", "start", "kivo-node"])
            self.assertEqual(self.wait_state("STOPPED"), 1)
            self.wait_event("service stopped with error err=listen tcp 127.0.0.1:%d" % self.port)

        # Removed (with its event source), then installed again.
        removed = self.node("-uninstall-service")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertIn('msg="service removed" name=kivo-node', removed.stderr)
        self.assertIsNone(self.query()[0])
        gone = self.node("-uninstall-service")
        self.assertEqual(gone.returncode, 1)
        self.assertIn('msg="service uninstall failed"', gone.stderr)
        back = self.node("-install-service", "-config", "cfg.json")
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assertEqual(self.node("-uninstall-service").returncode, 0)

        # DEBUG records never reach the event log, whatever LOG_LEVEL says (the
        # service runs with LOG_LEVEL=debug, inherited from services.exe).
        with open(self.events, errors="replace") as f:
            self.assertNotIn("stand-in debug record", f.read())


if __name__ == "__main__":
    unittest.main()
