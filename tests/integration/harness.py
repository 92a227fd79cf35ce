"""Starts build/vorna on a free loopback port with a temporary data directory
and talks HTTP to it. Used by the integration tests (loopback only)."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

# A sanitizer slows image decoding and the like several times over.
REQUEST_TIMEOUT = 60 if os.environ.get("VORNA_SANITIZED") == "1" else 10

VORNA = os.environ.get("VORNA_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "vorna"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_socket_queues(port):
    """The server side of `port` from the kernel's TCP tables: connections held,
    connections the client closed that the server has not, bytes not yet read,
    connections not yet accepted."""
    held = closing = unread = backlog = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if int(local.rsplit(":", 1)[1], 16) != port:
                continue
            rx = int(queues.split(":")[1], 16)
            if state == "0A":  # a listener's receive queue is its accept queue
                backlog += rx
            elif state == "01":
                held += 1
                unread += rx
            elif state == "08":
                closing += 1
    return held, closing, unread, backlog


def wait_server_read_all(port, connections, timeout=60):
    """Waits until the server on `port` holds at least `connections`
    connections, has accepted every pending one and read every byte sent to
    it. Tests that check what a server does not do while its clients wait use
    it instead of sleeping, so a slow machine cannot make them pass before the
    server has even seen the clients."""
    deadline = time.monotonic() + timeout
    while True:
        held, _, unread, backlog = server_socket_queues(port)
        if held >= connections and unread == 0 and backlog == 0:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"server on port {port}: {held} connections, {unread} bytes unread, "
                                 f"{backlog} not accepted after {timeout} s")
        time.sleep(0.01)


def wait_server_closed_all(port, timeout=60):
    """Waits until the server on `port` has closed every connection, the ones
    its clients closed included, so a test can check what a closed
    connection left behind without sleeping first."""
    deadline = time.monotonic() + timeout
    while True:
        held, closing, _, _ = server_socket_queues(port)
        if held == 0 and closing == 0:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"server on port {port}: {held} connections open, {closing} closing "
                                 f"after {timeout} s")
        time.sleep(0.01)


class Instance:
    def __init__(self, args=(), data_dir=None, port=None, env=None, prefix=()):
        self.own_dir = data_dir is None
        # Runs the binary through these words first (e.g. to drop privileges).
        self.prefix = list(prefix)
        self.data = data_dir or tempfile.mkdtemp(prefix="vorna-it-")
        self.port = port or free_port()
        self.args = list(args)
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.setdefault("VORNA_BROWSER_LOG", os.path.join(self.data, "browser.log"))
        # No remote tips source: tests never reach the internet.
        self.env.setdefault("VORNA_TIPS_URL", "off")
        # Instance locks of this instance only, so tests may run side by side.
        self.runtime = tempfile.mkdtemp(prefix="vorna-run-")
        os.chmod(self.runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        if env:
            self.env.update(env)
        self.proc = None

    def start(self, wait=True):
        cmd = self.prefix + [VORNA, "-addr", f"127.0.0.1:{self.port}", "-data", self.data] + self.args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if wait:
            deadline = time.time() + 15
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    out, err = self.proc.communicate()
                    raise RuntimeError(f"vorna exited {self.proc.returncode}: {err.decode(errors='replace')}")
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return self
                except OSError:
                    time.sleep(0.05)
            raise RuntimeError("vorna did not start listening")
        return self

    def stop(self, timeout=12):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.stdout, self.stderr = self.proc.communicate()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.data, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def log_text(self):
        try:
            with open(os.path.join(self.data, "vorna-desktop.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def request(self, method, path, body=None, headers=None, timeout=REQUEST_TIMEOUT):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        elif body is not None and "/api/" in path:
            # The admin API takes JSON only; a raw text body is sent as such.
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return Response(resp.status, resp.getheaders(), data)


def run_in_network_namespace(case, inner_var, target, inner_may_skip=False):
    """Runs the unittest `target` (module.Class[.test]) again inside a network
    namespace of its own, with `inner_var`=1 in its environment; skips `case`
    where namespaces cannot be made. With `inner_may_skip`, an inner test that
    skips (a component the machine lacks) skips `case` with its reason.
    Returns the finished run."""
    import sys
    if os.environ.get(inner_var) == "1":
        case.skipTest("already inside")
    try:
        ok = subprocess.run(["unshare", "--net", "--", "true"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    if not ok:
        case.skipTest("network namespaces are not available here (unshare --net failed)")
    env = dict(os.environ, **{inner_var: "1"})
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run(["unshare", "--net", "--", sys.executable, "-m", "unittest", "-v", target],
                       cwd=here, env=env, capture_output=True, text=True, timeout=240)
    case.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    if inner_may_skip:
        import re
        m = re.search(r"skipped '([^']*)'", r.stderr)
        if m:
            case.skipTest(m.group(1))
    case.assertNotIn("skipped", r.stderr)
    return r


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def session_cookie(self):
        """The admin session cookie this answer sets, as "name=value" (None without one)."""
        for v in self.all("Set-Cookie"):
            pair = v.split(";")[0]
            if pair.partition("=")[0].endswith("proxy_admin_session_http"):
                return pair
        return None

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")


class SignedInCase(unittest.TestCase):
    """A fresh instance per test with its own $HOME, set up and signed in."""

    home_prefix = "vorna-home-"

    def instance_args(self):
        """Command-line arguments of the instance (a subclass adds its own)."""
        return ()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix=self.home_prefix)
        self.inst = Instance(args=self.instance_args(), env={"HOME": self.home, "TZ": "UTC"}).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        self.inst.cleanup()
        shutil.rmtree(self.home, ignore_errors=True)

    def api(self, method, path, body=None, headers=None, raw=False):
        h = {"Cookie": self.cookie}
        h.update(headers or {})
        r = self.inst.request(method, "/@admin/api" + path, body, h)
        return r if raw else (r.status, r.json())
