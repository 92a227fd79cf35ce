"""The backend login add-ons against the real binary: token login, the
authorization bridge and the Basic login, with fake backends on 127.0.0.1."""

import base64
import gzip
import http.server
import json
import os
import re
import shutil
import socketserver
import tempfile
import threading
import unittest
import urllib.parse

from harness import Instance

PASSWORD = "Passw0rd"
PAGE = b"<!doctype html><html><head><title>app</title></head><body>hi</body></html>"
GOOD_BASIC = "Basic " + base64.b64encode(b"user:pass").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = self.path.split("?")[0]
        self.server.requests.append({"method": self.command, "path": path, "headers": dict(self.headers.items())})
        kind = self.server.kind
        if kind == "token":
            if path == "/api/auth/login":
                return self._send(200, json.dumps({"code": 200, "data": {"token": " abc "}}).encode(),
                                  [("Content-Type", "application/json")])
            return self._send(200, b"{}", [("Content-Type", "application/json")])
        if kind == "bridge":
            if path == "/gz":
                return self._send(200, gzip.compress(PAGE), [("Content-Type", "text/html"),
                                                            ("Content-Encoding", "gzip"),
                                                            ("Content-Security-Policy", "default-src 'self'")])
            return self._send(200, PAGE, [("Content-Type", "text/html; charset=utf-8"),
                                          ("Content-Security-Policy", "default-src 'self'"),
                                          ("ETag", '"v1"')])
        if kind == "basic":
            if self.headers.get("Authorization") != GOOD_BASIC:
                return self._send(401, b"denied", [("WWW-Authenticate", 'Basic realm="nas"')])
            return self._send(200, b"welcome", [("Content-Type", "text/plain")])
        return self._send(404)

    do_GET = do_POST = do_HEAD = _handle


class FakeBackend(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, kind):
        super().__init__(("127.0.0.1", 0), Handler)
        self.kind = kind
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.server_address[1]}"

    def handle_error(self, request, client_address):
        pass  # Vorna may close a connection whose answer it no longer needs

    def stop(self):
        self.shutdown()
        self.server_close()


def backend(id, address, **extra):
    b = {"id": id, "name": id, "type": "tcp", "scheme": "http", "address": address, "base_path": "",
         "strip_prefix": False, "auth_cookies": None, "is_default": True, "enabled": True}
    b.update(extra)
    return b


def cookie_pairs(resp):
    """name -> (value, whole line) of the Set-Cookie lines."""
    out = {}
    for line in resp.all("Set-Cookie"):
        name, _, rest = line.partition("=")
        out[name] = (rest.split(";")[0], line)
    return out


class AddonCase(unittest.TestCase):
    kind = ""

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="vorna-addons-")
        self.fake = FakeBackend(self.kind)
        self.inst = None

    def tearDown(self):
        if self.inst:
            self.inst.stop()
        self.fake.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self, **extra):
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"backends": [backend(self.kind, self.fake.address, **extra)]}, f)
        self.inst = Instance(data_dir=self.data).start()
        self.ns = f"vorna_i_p{self.inst.port}__"
        r = self.inst.request("POST", "/@admin/api/setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r.text)

    def last(self):
        return self.fake.requests[-1]


class TokenLogin(AddonCase):
    kind = "token"

    def test_token_flow(self):
        self.start(auth_token_path="/api/auth/login")
        name = self.ns + "proxy_auth_token"

        r = self.inst.request("POST", "/api/auth/login", body="{}",
                              headers={"Content-Type": "application/json", "Accept-Encoding": "gzip"})
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.body)["data"]["token"], " abc ")
        self.assertEqual(self.last()["headers"].get("Accept-Encoding"), "identity")
        value, line = cookie_pairs(r)[name]
        self.assertEqual(value, "abc")
        self.assertIn("HttpOnly", line)
        self.assertIn("SameSite=Lax", line)
        self.assertNotIn("Max-Age", line)

        r = self.inst.request("GET", "/api/me", headers={"Cookie": f"{name}=abc; other=1"})
        self.assertEqual(r.status, 200)
        h = self.last()["headers"]
        self.assertEqual(h.get("Authorization"), "abc")
        self.assertEqual(h.get("X-Auth-Token"), "abc")
        self.assertEqual(h.get("Cookie"), "other=1")

        r = self.inst.request("GET", "/api/me", headers={"Authorization": "Bearer forged"})
        self.assertNotIn("Authorization", self.last()["headers"])
        self.assertNotIn("X-Auth-Token", self.last()["headers"])

        r = self.inst.request("POST", "/api/auth/logout", headers={"Cookie": f"{name}=abc"})
        self.assertEqual(r.status, 200)
        value, line = cookie_pairs(r)[name]
        self.assertEqual(value, "")
        self.assertIn("Max-Age=0", line)


class Bridge(AddonCase):
    kind = "bridge"

    def test_injects_into_pages(self):
        self.start(auth_header_bridge=True)
        r = self.inst.request("GET", "/", headers={"Accept": "text/html", "Accept-Encoding": "gzip"})
        self.assertEqual(r.status, 200)
        self.assertEqual(self.last()["headers"].get("Accept-Encoding"), "identity")
        m = re.search(rb'<head>\n<script data-vorna-auth-bridge src="/@vorna/auth-bridge.js" nonce="([A-Za-z0-9_-]{24})">'
                      rb'</script><title>', r.body)
        self.assertIsNotNone(m, r.text)
        nonce = m.group(1).decode()
        self.assertEqual(r.header("Content-Security-Policy"),
                         f"default-src 'self'; script-src 'self' 'nonce-{nonce}'")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertIsNone(r.header("ETag"))

        again = self.inst.request("GET", "/", headers={"Accept": "text/html"})
        self.assertNotIn(nonce.encode(), again.body)  # fresh for every page

    def test_gzip_page_passes_untouched(self):
        self.start(auth_header_bridge=True)
        r = self.inst.request("GET", "/gz", headers={"Accept": "text/html"})
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(r.body), PAGE)
        self.assertEqual(r.header("Content-Security-Policy"), "default-src 'self'")

    def test_api_calls_and_restore(self):
        self.start(auth_header_bridge=True)
        r = self.inst.request("GET", "/", headers={"Accept": "application/json"})
        self.assertEqual(r.body, PAGE)
        r = self.inst.request("GET", "/api", headers={"X-Vorna-Authorization": "Bearer t", "Authorization": "x"})
        h = self.last()["headers"]
        self.assertEqual(h.get("Authorization"), "Bearer t")
        self.assertNotIn("X-Vorna-Authorization", h)

    def test_script(self):
        self.start(auth_header_bridge=True)
        r = self.inst.request("GET", "/@vorna/auth-bridge.js")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        self.assertTrue(r.header("Content-Type").startswith("application/javascript"))
        self.assertIn(b"X-Vorna-Authorization", r.body)
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        r = self.inst.request("POST", "/@vorna/auth-bridge.js")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.header("Allow"), "GET, HEAD")


class BasicLogin(AddonCase):
    kind = "basic"

    def form(self, fields, path="/@auth/basic"):
        return self.inst.request("POST", path, body=urllib.parse.urlencode(fields),
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})

    def test_basic_flow(self):
        self.start(basic_auth=True, name="NAS <1>")
        name = self.ns + "proxy_basic_basic"

        r = self.inst.request("GET", "/docs?a=1", headers={"Accept": "text/html"})
        self.assertEqual(r.status, 401)
        self.assertIsNone(r.header("WWW-Authenticate"))
        self.assertIn("<title>登录 NAS &lt;1&gt;</title>", r.text)
        self.assertIn('action="/@auth/basic"', r.text)
        self.assertIn('value="/docs?a=1"', r.text)

        seen = len(self.fake.requests)
        r = self.form({"username": "user", "password": "", "next": "/docs?a=1"})
        self.assertEqual(r.status, 401)
        self.assertIn("请输入用户名和密码", r.text)
        self.assertEqual(len(self.fake.requests), seen)  # the backend was not asked

        r = self.form({"username": "user", "password": "wrong", "next": "/docs?a=1"})
        self.assertEqual(r.status, 401)
        self.assertIn("用户名或密码错误", r.text)
        self.assertEqual(self.last()["headers"].get("User-Agent"), "Vorna-BasicAuth/1.0")

        r = self.form({"username": "user", "password": "pass", "next": "/docs?a=1"})
        self.assertEqual(r.status, 303)
        self.assertEqual(r.header("Location"), "/docs?a=1")
        sid, line = cookie_pairs(r)[name]
        self.assertRegex(sid, r"^[0-9a-f]{64}$")
        self.assertIn("Max-Age=604800", line)
        self.assertIn("HttpOnly", line)

        r = self.inst.request("GET", "/docs?a=1", headers={"Cookie": f"{name}={sid}"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"welcome")
        self.assertEqual(self.last()["headers"].get("Authorization"), GOOD_BASIC)
        self.assertNotIn("Cookie", self.last()["headers"])

        r = self.inst.request("GET", "/@auth/basic/logout", headers={"Cookie": f"{name}={sid}"})
        self.assertEqual(r.status, 303)
        self.assertEqual(r.header("Location"), "/@auth/basic")
        value, line = cookie_pairs(r)[name]
        self.assertEqual(value, "")
        self.assertIn("Max-Age=0", line)

        r = self.inst.request("GET", "/docs", headers={"Cookie": f"{name}={sid}", "Accept": "text/html"})
        self.assertEqual(r.status, 401)  # the session is gone: the login page again
        self.assertIn("登录 NAS", r.text)

    def test_unsafe_next_and_unknown_backend(self):
        self.start(basic_auth=True)
        for nxt in ("//evil.test/x", "/\\evil.test/x", "https://evil.test/", "/@auth/basic", ""):
            r = self.form({"username": "user", "password": "pass", "next": nxt})
            self.assertEqual(r.status, 303, nxt)
            self.assertEqual(r.header("Location"), "/", nxt)
        self.assertEqual(self.inst.request("GET", "/@auth/nobody").status, 404)
        self.assertEqual(self.inst.request("GET", "/@auth/basic/").status, 404)


if __name__ == "__main__":
    unittest.main()
