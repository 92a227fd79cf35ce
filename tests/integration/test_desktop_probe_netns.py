"""The desktop link probe of the real binary against web servers on a "public" address.

The probe refuses loopback targets, so its fake web servers live in a network
namespace of their own: the test re-runs itself under `unshare --net`, gives the
namespace's loopback interface the documentation address 198.51.100.7 (which the
probe's address rule allows), and runs Vorna and the fake servers there. Nothing
leaves the namespace. Skipped where namespaces cannot be made (no privileges)."""

import http.server
import os
import subprocess
import threading
import time
import unittest

from harness import Instance, run_in_network_namespace

PUBLIC = "198.51.100.7"
INNER = "VORNA_PROBE_NETNS_INNER"


class Site(http.server.BaseHTTPRequestHandler):
    release = threading.Event()

    def log_message(self, *args):
        pass

    def answer(self, status, headers=(), body=b"ok"):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/missing":
            self.answer(404, body=b"no")
        elif p == "/deny":
            self.answer(200, [("X-Frame-Options", "DENY")])
        elif p == "/ancestors":
            self.answer(200, [("Content-Security-Policy", "frame-ancestors https://*.ex.test")])
        elif p.startswith("/hop/"):
            n = int(p[5:])
            if n == 0:
                self.answer(200)
            else:
                self.answer(302, [("Location", f"/hop/{n - 1}")], b"")
        elif p == "/to-loopback":
            self.answer(302, [("Location", "http://127.0.0.1:9/")], b"")
        elif p == "/hang":
            Site.release.wait(20)
        else:
            self.answer(200)


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", f"{PUBLIC}/32", "dev", "lo"], check=True)
        cls.site = http.server.ThreadingHTTPServer((PUBLIC, 8080), Site)
        cls.site.daemon_threads = True
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()
        cls.inst = Instance().start()
        r = cls.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        assert r.status == 200, r.text
        cls.cookie = r.session_cookie()

    @classmethod
    def tearDownClass(cls):
        Site.release.set()
        cls.inst.cleanup()
        cls.site.shutdown()

    def probe(self, path, parent=""):
        r = self.inst.request("POST", "/@admin/api/desktop/links/probe",
                              {"url": f"http://{PUBLIC}:8080{path}", "parentOrigin": parent}, {"Cookie": self.cookie})
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]

    def test_answers_and_frame_verdicts(self):
        self.assertEqual(self.probe("/missing"),
                         {"status": "reachable", "result": "reachable", "reason": "http-response", "httpStatus": 404})
        self.assertEqual(self.probe("/deny")["frameBlocked"], True)
        self.assertNotIn("frameBlocked", self.probe("/ancestors", "https://a.b.ex.test"))
        self.assertEqual(self.probe("/ancestors", "https://ex.test")["frameBlocked"], True)

    def test_redirects(self):
        self.assertEqual(self.probe("/hop/3")["status"], "reachable")
        self.assertEqual(self.probe("/hop/4"), {"status": "failed", "result": "failed", "reason": "blocked-target"})
        self.assertEqual(self.probe("/to-loopback")["reason"], "blocked-target")

    def test_a_silent_server_times_out_in_about_two_seconds(self):
        start = time.monotonic()
        self.assertEqual(self.probe("/hang"), {"status": "unknown", "result": "unknown", "reason": "timeout"})
        took = time.monotonic() - start
        self.assertGreater(took, 1.5)
        self.assertLess(took, 15)  # only a bound against a hang


class ProbeInNamespace(unittest.TestCase):
    def test_probe_against_public_fake_servers(self):
        r = run_in_network_namespace(self, INNER, "test_desktop_probe_netns.InsideNamespace")
        self.assertIn("Ran 3 tests", r.stderr)


if __name__ == "__main__":
    unittest.main()
