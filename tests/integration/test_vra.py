"""VRA applications through the real binary: a package built by the package
tool is uploaded, inspected, installed, reached under /apps/<id>/ (started on
demand, without Vorna's credentials), configured, upgraded and uninstalled
through the admin API."""

import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import uuid

from harness import Instance, REQUEST_TIMEOUT

# The package tool of this build, else of the main build (a sanitizer build
# may not make it; its packages are the same).
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = next((t for t in (os.environ.get("VORNA_VRA_TOOL", ""),
                         os.path.join(HERE, "..", "..", "build", "src", "vra", "vra-bench-driver"))
             if t and os.path.exists(t)), None)
PASSWORD = "Passw0rd1"
UPLOAD_CAP = 2181038080

# The application: the fnOS fixture's socket server (its WebSocket echo and
# reply helpers) answering on $VORNA_SOCKET with what it received as JSON,
# setting cookies and redirects on request and sending frame blockers.
PHOTOS_SERVER = os.path.join(HERE, "..", "fakes", "fnos", "photos_server.py")
APP = r'''
import json, os, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photos_server


class Handler(photos_server.Handler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket()
        if path.endswith("/health"):
            return self.send(200, "ok")
        extra = []
        if path.endswith("/set-cookie"):
            extra.append(("Set-Cookie", "s=1; Domain=x; Path=/; Secure; SameSite=None"))
        if path.endswith("/redirect"):
            extra.append(("Location", "/login"))
        if path.endswith("/frame"):
            extra.append(("X-Frame-Options", "DENY"))
            extra.append(("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"))
        body = json.dumps({
            "version": os.environ.get("VORNA_APP_VERSION"),
            "path": path,
            "query": query,
            "cookie": self.headers.get_all("Cookie") or [],
            "authorization": self.headers.get("Authorization"),
        })
        self.send(302 if path.endswith("/redirect") else 200, body, "application/json", extra)

    do_POST = do_GET


with open(os.path.join(os.environ["VORNA_DATA_DIR"], "starts"), "a", encoding="utf-8") as f:
    f.write("start\n")
photos_server.Server(os.environ["VORNA_SOCKET"], Handler).serve_forever()
'''


def multipart(parts):
    """A multipart/form-data body of (name, filename or None, bytes) parts."""
    boundary = "vra-it-" + uuid.uuid4().hex
    out = b""
    for name, filename, data in parts:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{boundary}\r\nContent-Disposition: {disp}\r\n\r\n".encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


class VRATest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if TOOL is None:
            raise unittest.SkipTest("the package tool (vra-bench-driver) is not built")
        cls.tmp = tempfile.mkdtemp(prefix="vorna-vra-it-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.inst = Instance().start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()
        self.token = self.cookie.partition("=")[2]

    def tearDown(self):
        self.inst.cleanup()

    def package(self, app_id, version, required_field=False, broken=False):
        src = os.path.join(self.tmp, f"src-{app_id}-{version}-{required_field}-{broken}")
        out = src + ".vra"
        if os.path.exists(out):
            return out
        os.makedirs(os.path.join(src, "bin"))
        os.makedirs(os.path.join(src, "wizard"))
        script = os.path.join(src, "bin", "app")
        with open(script, "w", encoding="utf-8") as f:
            if broken:
                f.write("#!/bin/sh\nexit 3\n")
            else:
                f.write(f"#!{sys.executable}\n" + APP)
        shutil.copy(PHOTOS_SERVER, os.path.join(src, "bin", "photos_server.py"))
        os.chmod(script, 0o755)
        manifest = {
            "schema": 1, "id": app_id, "version": version, "name": app_id.title(), "runtime": "native",
            "web": {"listen": "socket", "healthPath": "/health"},
            "native": {"executable": "bin/app"},
            "wizard": {"install": "wizard/install.json", "config": "wizard/config.json"},
        }
        items = [{"type": "text", "field": "nick", "label": "Nick", "initValue": "n0"},
                 {"type": "password", "field": "token", "label": "Token", "required": required_field}]
        with open(os.path.join(src, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        for form in ("install", "config"):
            with open(os.path.join(src, "wizard", form + ".json"), "w", encoding="utf-8") as f:
                json.dump({"steps": [{"items": items}]}, f)
        subprocess.run([TOOL, "build", src, out], check=True, capture_output=True, timeout=60)
        return out

    def api(self, method, path, body=None, headers=None):
        h = {"Cookie": self.cookie}
        h.update(headers or {})
        r = self.inst.request(method, "/@admin/api/vra-apps" + path, body, h, timeout=60)
        return r.status, r.json()

    def upload(self, route, pkg, values=None, field="package"):
        with open(pkg, "rb") as f:
            parts = [(field, "app.vra", f.read())]
        if values is not None:
            parts.append(("config", None, json.dumps(values).encode()))
        body, ctype = multipart(parts)
        return self.api("POST", route, body, {"Content-Type": ctype})

    def app(self, path, headers=None, cookie=True):
        h = {"Accept": "application/json"}
        if cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        return self.inst.request("GET", path, headers=h, timeout=60)

    def uploads_left(self):
        d = os.path.join(self.inst.data, "vra", "uploads")
        return os.listdir(d) if os.path.isdir(d) else []

    def test_lifecycle_through_the_api_and_the_proxy(self):
        v1 = self.package("echo-app", "1.0.0", required_field=True)
        status, body = self.upload("/inspect", v1)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["data"]["id"], body["data"]["requiresConfig"]), ("echo-app", True))
        self.assertEqual(body["data"]["wizard"]["missingFields"], ["token"])
        self.assertEqual(self.upload("/inspect", v1, field="upload"), (400, {"code": 400, "msg": "VRA package is required"}))
        self.assertEqual(self.uploads_left(), [])

        self.assertEqual(self.upload("/install?start=yes", v1)[1]["msg"], "start must be true or false")
        status, body = self.upload("/install?start=true", v1, {"token": "app-secret"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["data"]["status"], "running")
        status, body = self.upload("/install?start=true", v1)
        self.assertEqual((status, body["msg"]), (409, "应用标识已经重复存在，请先删除原来的应用再安装"))

        # Reached under its prefix, with only its own cookies and no session token.
        r = self.app("/apps/echo-app/page?a=1&token=" + self.token + "&b=2", {
            "Cookie": self.cookie + "; proxy_backend=b1; vorna_i_p1__x=1; own=yes",
            "Authorization": "Bearer " + self.token,
        })
        self.assertEqual(r.status, 200, r.text)
        seen = r.json()
        self.assertEqual(seen["path"], "/apps/echo-app/page")
        self.assertEqual(seen["query"], "a=1&b=2")
        self.assertEqual(seen["cookie"], ["own=yes"])
        self.assertIsNone(seen["authorization"])
        self.assertNotIn(self.token, json.dumps(seen))
        r = self.app("/apps/echo-app/x?token=other", {"Authorization": "Bearer not-a-session"})
        self.assertEqual((r.json()["query"], r.json()["authorization"]), ("token=other", "Bearer not-a-session"))

        r = self.app("/apps/echo-app/set-cookie")
        self.assertEqual(r.header("Set-Cookie"), "s=1; Path=/apps/echo-app/; SameSite=Lax")
        r = self.app("/apps/echo-app/redirect")
        self.assertEqual((r.status, r.header("Location")), (302, "/apps/echo-app/login"))
        r = self.app("/apps/echo-app/frame")
        self.assertIsNone(r.header("X-Frame-Options"))
        self.assertEqual(r.header("Content-Security-Policy"), "default-src 'self'")

        # Configuration and upgrade.
        status, body = self.api("PUT", "/echo-app/config", {"fields": {"token": None}, "restart": False})
        self.assertEqual((status, body["msg"]), (422, "missing required configuration: token"))
        status, body = self.api("PUT", "/echo-app/config", {"fields": {"nick": "n1"}, "restart": False})
        self.assertEqual(status, 200, body)
        self.assertIs(body["data"]["restartRequired"], True)
        config_path = os.path.join(self.inst.data, "vra", "apps", "echo-app", "config.json")
        with open(config_path, "rb") as f:
            config = f.read()
        status, body = self.upload("/upgrade", v1)
        self.assertEqual((status, body["msg"]), (500, "the same application version is already installed"))
        status, body = self.upload("/upgrade", self.package("echo-app", "2.0.0", True, broken=True))
        self.assertEqual(status, 500)
        self.assertTrue(body["msg"].startswith("upgrade failed and old version was restored: application did not "
                                               "become ready: "), body["msg"])
        status, body = self.api("GET", "/echo-app")
        self.assertEqual((body["data"]["version"], body["data"]["status"]), ("1.0.0", "running"))
        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), config)
        app_dir = os.path.dirname(config_path)
        self.assertEqual([n for n in os.listdir(app_dir) if n.endswith(".prev")], [])
        status, body = self.upload("/upgrade", self.package("echo-app", "2.0.0", True))
        self.assertEqual(status, 200, body)
        self.assertEqual(self.app("/apps/echo-app/").json()["version"], "2.0.0")

        # Uninstall keeps the data; the same ID installs again.
        with open(os.path.join(app_dir, "data", "keep.txt"), "w", encoding="utf-8") as f:
            f.write("user data")
        self.assertEqual(self.api("POST", "/echo-app/uninstall"), (200, {"code": 0, "data": {"removed": True}}))
        self.assertEqual(os.listdir(app_dir), ["data"])
        self.assertEqual(self.app("/apps/echo-app/").status, 404)
        status, body = self.upload("/install", v1, {"token": "t"})
        self.assertEqual((status, body["data"]["status"]), (200, "stopped"))
        self.assertEqual(self.api("POST", "/echo-app/uninstall", {"removeData": True})[0], 200)
        self.assertFalse(os.path.exists(app_dir))
        self.assertEqual(self.uploads_left(), [])

    def test_start_on_demand_and_websocket(self):
        status, body = self.upload("/install", self.package("lazy-app", "1.0.0"))
        self.assertEqual((status, body["data"]["status"]), (200, "stopped"))
        # Two first requests at once: both are answered by the one start.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(lambda _: self.app("/apps/lazy-app/"), range(2)))
        self.assertEqual([a.status for a in answers], [200, 200], [a.text for a in answers])
        self.assertEqual(self.api("GET", "/lazy-app")[1]["data"]["status"], "running")
        with open(os.path.join(self.inst.data, "vra", "apps", "lazy-app", "data", "starts"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "start\n")

        # A running application is served on the event loop: keep-alive
        # connections at once, every answer whole and in order.
        def burst(n):
            c = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=REQUEST_TIMEOUT)
            try:
                got = []
                for i in range(25):
                    c.request("GET", f"/apps/lazy-app/burst?n={n}&i={i}",
                              headers={"Cookie": self.cookie, "Accept": "application/json"})
                    r = c.getresponse()
                    got.append((r.status, json.loads(r.read())["query"]))
                return got
            finally:
                c.close()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            bursts = list(pool.map(burst, range(4)))
        for n, got in enumerate(bursts):
            self.assertEqual(got, [(200, f"n={n}&i={i}") for i in range(25)])

        # A WebSocket passes through.
        s = socket.create_connection(("127.0.0.1", self.inst.port), timeout=REQUEST_TIMEOUT)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /apps/lazy-app/ws HTTP/1.1\r\nHost: 127.0.0.1:{self.inst.port}\r\n"
                       f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       f"Sec-WebSocket-Version: 13\r\nCookie: {self.cookie}\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                self.assertTrue(chunk, head)
                head += chunk
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            self.assertIn(b"sec-websocket-accept: " + want.lower(), head.lower())
            mask = os.urandom(4)
            payload = b"hello through vorna"
            s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            frame = head.split(b"\r\n\r\n", 1)[1]
            while len(frame) < 2 + len(payload):
                chunk = s.recv(4096)
                self.assertTrue(chunk, frame)
                frame += chunk
            self.assertEqual(frame[:2 + len(payload)], bytes([0x81, len(payload)]) + payload)
        finally:
            s.close()

        # Stopped by the user: refused, and not started.
        self.assertEqual(self.api("POST", "/lazy-app/stop")[0], 200)
        r = self.app("/apps/lazy-app/")
        self.assertEqual((r.status, r.json()["msg"]), (409, "该应用已被停止，请在应用中心启动后再使用"))
        self.assertEqual(self.api("GET", "/lazy-app")[1]["data"]["status"], "stopped")

    def test_refusals(self):
        # Without a session.
        r = self.app("/apps/x/", {"Accept": "text/html"}, cookie=False)
        self.assertEqual(r.status, 401)
        self.assertIn("请重新登录 Vorna", r.text)
        self.assertIn('href="/@admin/"', r.text)
        r = self.app("/apps/x/", cookie=False)
        self.assertEqual((r.status, r.json()), (401, {"code": 401, "msg": "未授权"}))
        r = self.inst.request("GET", "/@admin/api/vra-apps")
        self.assertEqual(r.status, 401)
        r = self.app("/apps/x/?token=" + self.token, cookie=False)
        self.assertEqual(r.status, 401)

        # Paths that name no application.
        for path in ["/apps/Bad/", "/apps/", "/apps/nobody/"]:
            r = self.app(path)
            self.assertEqual((r.status, r.text), (404, "404 page not found\n"), path)
        r = self.app("/apps/x/../y")
        self.assertEqual((r.status, r.header("Location")), (301, "/apps/y"))

        # Routing of the admin API.
        self.assertEqual(self.api("GET", ""), (200, {"code": 0, "data": []}))
        self.assertEqual(self.api("GET", "/")[1]["msg"], "application ID is required")
        self.assertEqual(self.api("DELETE", "/x"), (405, {"code": 405, "msg": "method not allowed"}))

        # An upload announced past the cap is refused before it is read.
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=REQUEST_TIMEOUT)
        try:
            conn.putrequest("POST", "/@admin/api/vra-apps/install")
            conn.putheader("Cookie", self.cookie)
            conn.putheader("Content-Type", "multipart/form-data; boundary=x")
            conn.putheader("Content-Length", str(UPLOAD_CAP + 1))
            conn.endheaders()
            # The server reads the first 64 KiB of a body before the handler runs.
            conn.send(b"--x\r\nContent-Disposition: form-data; name=\"package\"; filename=\"a.vra\"\r\n\r\n")
            conn.send(b"\0" * (80 << 10))
            resp = conn.getresponse()
            body = json.loads(resp.read())
            self.assertEqual(resp.status, 400)
            self.assertIn("http: request body too large", body["msg"])
            self.assertEqual(resp.getheader("Connection"), "close")
        finally:
            conn.close()
        # A wizard values block one byte too long.
        body, ctype = multipart([("config", None, b" " * 262145), ("package", "a.vra", b"x")])
        self.assertEqual(self.api("POST", "/inspect", body, {"Content-Type": ctype})[1]["msg"],
                         "wizard values are too large")
        self.assertEqual(self.uploads_left(), [])


if __name__ == "__main__":
    unittest.main()
