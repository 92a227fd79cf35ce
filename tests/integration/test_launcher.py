"""The desktop launcher against the real binary: single instance per data
directory, isolation rules, the hand-over to a running instance, SIGTERM and
SIGHUP, password reset and the guard switch. Loopback only.

Run: VORNA_BIN=build/vorna python3 -m unittest -v test_launcher (from tests/integration)
"""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

VORNA = os.environ.get("VORNA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "vorna"))
DEFAULT_PORT = 19188


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_listening(proc, port, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            _, err = proc.communicate()
            raise RuntimeError(f"vorna exited {proc.returncode}: {err.decode(errors='replace')}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("vorna did not start listening")


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorna-launcher-it-")
        # Locks of this test only: other instances on the machine stay apart.
        self.runtime = os.path.join(self.root, "run")
        os.mkdir(self.runtime, 0o700)
        self.browser_log = os.path.join(self.root, "browser.log")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORNA_SIDECAR_GUARD"):
            env.pop(k, None)
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["VORNA_BROWSER_LOG"] = self.browser_log
        env.update(extra)
        return env

    def data(self, name="data"):
        return os.path.join(self.root, name)

    def start(self, args, **env):
        p = subprocess.Popen([VORNA] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(**env))
        self.procs.append(p)
        return p

    def run_once(self, args, timeout=20, **env):
        r = subprocess.run([VORNA] + args, capture_output=True, env=self.env(**env), timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def serve(self, data, port, **env):
        p = self.start(["-addr", f"127.0.0.1:{port}", "-data", data], **env)
        wait_listening(p, port)
        return p

    def terminate(self, p, sig=signal.SIGTERM, timeout=12):
        p.send_signal(sig)
        rc = p.wait(timeout=timeout)
        return rc

    def browser_opened(self):
        try:
            with open(self.browser_log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_sigterm_releases_locks_and_restart_succeeds(self):
        port = free_port()
        p = self.serve(self.data(), port)
        self.assertEqual(self.terminate(p), 0)
        with open(os.path.join(self.data(), "vorna-desktop.log"), encoding="utf-8") as f:
            self.assertIn("[desktop] received SIGTERM; shutting down", f.read())
        p2 = self.serve(self.data(), port)
        self.assertEqual(self.terminate(p2, signal.SIGINT), 0)

    def test_sighup_is_ignored(self):
        port = free_port()
        p = self.serve(self.data(), port)
        p.send_signal(signal.SIGHUP)
        # An answer needs the process to run after the signal was delivered:
        # had it ended the process, no answer would come.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /@admin/api/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
        self.assertIsNone(p.poll())
        self.assertEqual(self.terminate(p), 0)

    def test_second_start_for_the_same_data_directory_is_refused(self):
        port = free_port()
        p = self.serve(self.data(), port)
        link = os.path.join(self.root, "link")
        os.symlink(self.data(), link)
        for form in (self.data(), self.data() + "/", link):
            rc, _, err = self.run_once(["-data", form, "-port", str(free_port())])
            self.assertEqual(rc, 1, err)
            self.assertIn("Vorna desktop is already running for this data directory", err, form)
        self.assertEqual(self.terminate(p), 0)

    def test_another_data_directory_meets_the_global_lock(self):
        port = free_port()
        p = self.serve(self.data(), port)
        rc, _, err = self.run_once(["-data", self.data("other"), "-addr", f"127.0.0.1:{free_port()}"])
        self.assertEqual(rc, 1, err)
        self.assertIn("Vorna desktop is already running", err)
        self.assertNotIn("for this data directory", err)
        self.assertEqual(self.terminate(p), 0)

    def test_isolation_rules(self):
        rc, _, err = self.run_once(["-data", self.data(), "-desktop-isolation"])
        self.assertEqual(rc, 0)
        self.assertIn("Vorna desktop isolation: use -port or -addr with -desktop-isolation", err)
        rc, _, err = self.run_once(["-data", self.data(), "-desktop-isolation", "-port", str(free_port())])
        self.assertEqual(rc, 0)
        self.assertIn("Vorna desktop isolation: Microsoft Edge WebView2 Runtime is required", err)

    def test_reset_password_reports_and_ends(self):
        rc, _, err = self.run_once(["-data", self.data(), "-port", str(free_port()), "-reset-password", "Passw0rd-long"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Vorna: Admin password reset complete.", err)
        self.assertTrue(os.path.exists(os.path.join(self.data(), "pw.json")))

    def test_reset_password_never_hands_over(self):
        if not port_free(DEFAULT_PORT):
            self.skipTest("127.0.0.1:19188 is in use on this machine")
        first = self.serve(self.data(), DEFAULT_PORT, VORNA_BROWSER_LOG=os.path.join(self.root, "first.log"))
        req = urllib.request.Request(f"http://127.0.0.1:{DEFAULT_PORT}/@admin/api/setup",
                                     data=json.dumps({"password": "Passw0rd-first"}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        pw_first = os.path.join(self.data(), "pw.json")
        with open(pw_first, "rb") as f:
            before = f.read()

        # Another data directory: reset there, beside the running instance.
        rc, _, err = self.run_once(["-data", self.data("other"), "-reset-password", "Passw0rd-other"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Vorna: Admin password reset complete.", err)
        self.assertTrue(os.path.exists(os.path.join(self.data("other"), "pw.json")))

        # The running instance's own data directory: refused, nothing changed.
        rc, _, err = self.run_once(["-data", self.data(), "-reset-password", "Passw0rd-again"])
        self.assertEqual(rc, 1, err)
        self.assertIn("Cannot reset the admin password: Vorna is running for this data directory", err)
        with open(pw_first, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.browser_opened(), [])
        self.assertEqual(self.terminate(first), 0)

    def test_sidecar_guard_switch(self):
        # A guard without its settings ends with exit code 2 and says why.
        rc, _, err = self.run_once(["-data", self.data()], VORNA_SIDECAR_GUARD=" 1 ")
        self.assertEqual(rc, 2, err)
        self.assertIn("sidecar guard missing required environment", err)
        self.assertFalse(os.path.exists(self.data()), "a guard does not start the desktop program")

    def test_default_start_hands_over_to_the_running_instance(self):
        if not port_free(DEFAULT_PORT):
            self.skipTest("127.0.0.1:19188 is in use on this machine")
        first = self.serve(self.data(), DEFAULT_PORT, VORNA_BROWSER_LOG=os.path.join(self.root, "first.log"))
        rc, _, err = self.run_once(["-data", self.data("second")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.browser_opened(), [f"http://127.0.0.1:{DEFAULT_PORT}/@admin"])
        self.assertEqual(self.terminate(first), 0)

    def test_a_listener_that_is_not_vorna_is_not_an_instance(self):
        if not port_free(DEFAULT_PORT):
            self.skipTest("127.0.0.1:19188 is in use on this machine")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = json.dumps({"data": {"need_setup": True}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", DEFAULT_PORT), Handler)
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        try:
            rc, _, err = self.run_once(["-data", self.data()])
        finally:
            srv.shutdown()
            srv.server_close()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.browser_opened(), [])
        self.assertIn("listen", err)


if __name__ == "__main__":
    unittest.main()
