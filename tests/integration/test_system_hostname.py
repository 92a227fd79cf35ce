"""The host name API of the real binary. Renames run only inside a UTS and
mount namespace of the test's own, with a tmpfs over /run and a scratch file
bound over /etc/hostname, so this machine's name and file never change."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import Instance

INNER = "VORNA_HOSTNAME_NS_INNER"
PATTERN = ("hostname must contain only ASCII letters, digits, and hyphens, "
           "and must begin and end with a letter or digit")


def signed_in(inst):
    r = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
    assert r.status == 200, r.text
    return r.session_cookie()


class HostnameCase(unittest.TestCase):
    def start(self, prefix=(), owner=None):
        self.home = tempfile.mkdtemp(prefix="vorna-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.inst = Instance(env={"HOME": self.home, "TZ": "UTC"}, prefix=prefix)
        if owner is not None:
            for d in (self.home, self.inst.data, self.inst.runtime):
                os.chown(d, owner, owner)
        self.inst.start()
        self.addCleanup(self.inst.cleanup)
        self.cookie = signed_in(self.inst)

    def call(self, method, body=None, path="/system/hostname"):
        return self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})


class InsideNamespace(HostnameCase):
    """Runs only inside the namespaces that Namespaced makes."""

    def setUp(self):
        if os.environ.get(INNER) != "1":
            self.skipTest("runs inside its own UTS and mount namespace")
        scratch = tempfile.mkdtemp(prefix="vorna-etc-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.scratch = os.path.join(scratch, "hostname")
        with open(self.scratch, "w") as f:
            f.write("before\n")
        os.chmod(self.scratch, 0o640)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        subprocess.run(["mount", "--bind", self.scratch, "/etc/hostname"], check=True)
        socket.sethostname("before")
        self.start()

    def test_rename_as_root(self):
        d = self.call("GET").json()["data"]
        self.assertEqual(d, {"hostname": "before", "supported": True, "reason": "",
                             "requires_restart": False, "max_length": 63})
        cases = [
            ({"hostname": "a", "x": 1}, "invalid hostname request"),
            ({"hostname": "-abc"}, PATTERN),
            ({"hostname": "a" * 64}, "hostname is too long"),
            ({"hostname": "a;reboot"}, PATTERN),
        ]
        for body, msg in cases:
            r = self.call("POST", body)
            self.assertEqual((r.status, r.json()["msg"]), (400, msg), body)
        r = self.call("PUT", {"hostname": "x"})
        self.assertEqual((r.status, r.json()["msg"]), (405, "hostname API only supports GET and POST"))
        self.assertEqual(socket.gethostname(), "before")

        self.assertEqual(self.call("GET", path="/system/monitor").status, 200)
        r = self.call("POST", {"hostname": "vorna-test"})
        self.assertEqual(r.status, 200, r.text)
        d = r.json()["data"]
        self.assertEqual(d["hostname"], "vorna-test")
        self.assertIs(d["requires_restart"], False)
        self.assertEqual(socket.gethostname(), "vorna-test")
        with open(self.scratch) as f:
            self.assertEqual(f.read(), "vorna-test\n")
        self.assertEqual(os.stat(self.scratch).st_mode & 0o777, 0o640)
        self.assertEqual(self.call("GET", path="/system/monitor").json()["data"]["hostname"], "vorna-test")
        o = self.call("GET", path="/system/overview").json()["data"]
        self.assertIn("vorna-test", str(o["system"]))


class Namespaced(unittest.TestCase):
    def test_rename_inside_namespaces(self):
        if os.environ.get(INNER) == "1":
            self.skipTest("already inside")
        if subprocess.run(["unshare", "--uts", "--mount", "--", "true"], capture_output=True).returncode != 0:
            self.skipTest("UTS and mount namespaces are not available here")
        name = socket.gethostname()
        with open("/etc/hostname", "rb") as f:
            file_before = f.read()
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["unshare", "--uts", "--mount", "--propagation", "private", "--",
                            sys.executable, "-m", "unittest", "-v", "test_system_hostname.InsideNamespace"],
                           cwd=here, env=dict(os.environ, **{INNER: "1"}), capture_output=True, text=True,
                           timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Ran 1 test", r.stderr)
        self.assertNotIn("skipped", r.stderr)
        self.assertEqual(socket.gethostname(), name)
        with open("/etc/hostname", "rb") as f:
            self.assertEqual(f.read(), file_before)


class NotRoot(HostnameCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to start Vorna as another user")
        self.start(prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"], owner=65534)

    def test_unsupported(self):
        d = self.call("GET").json()["data"]
        self.assertIs(d["supported"], False)
        self.assertEqual(d["reason"], "Vorna must run as root to change the host name")
        self.assertEqual(d["hostname"], socket.gethostname())
        r = self.call("POST", {"hostname": "vorna-test"})
        self.assertEqual((r.status, r.json()["msg"]), (501, "Vorna must run as root to change the host name"))
        # The page's 403 handling is its own; here no session is lost.
        self.assertEqual(self.call("GET", path="/system/monitor").status, 200)


if __name__ == "__main__":
    unittest.main()
