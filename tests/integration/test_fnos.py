"""fnOS integration: the application tree of tests/fakes/fnos, the admin API,
the socket proxy and the CGI gateway, through the real binary."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import Instance, REQUEST_TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes", "fnos")
sys.path.insert(0, FAKES)
import build_tree  # noqa: E402


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for_socket(path, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        time.sleep(0.01)
    raise AssertionError(f"{path} did not appear")


class FnosOffTest(unittest.TestCase):
    def test_missing_root_turns_fnos_off(self):
        inst = Instance(env={"VORNA_FNOS_APPS_DIR": "/nonexistent"}).start()
        try:
            r = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
            cookie = r.session_cookie()
            s = inst.request("GET", "/@admin/api/session", headers={"Cookie": cookie}).json()
            self.assertIs(s["data"]["fnos_supported"], False)
            a = inst.request("GET", "/@admin/api/fnos-apps", headers={"Cookie": cookie})
            self.assertEqual((a.status, a.body), (404, b"404 page not found\n"))
            # /app/ belongs to the backend proxy: no backend is configured.
            p = inst.request("GET", "/app/x/", headers={"Cookie": cookie, "Accept": "text/html"})
            self.assertEqual(p.status, 503)
        finally:
            inst.cleanup()


class FnosTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorna-fnos-")
        cls.root = os.path.join(cls.tmp, "apps")
        build_tree.build(cls.root)
        cls.sock = os.path.join(cls.root, "photos", "target", "photos.sock")
        cls.photos = subprocess.Popen([sys.executable, os.path.join(FAKES, "photos_server.py"), cls.sock],
                                      stdout=subprocess.PIPE)
        assert cls.photos.stdout.readline().strip() == b"ready"
        cls.inst = Instance(env={"VORNA_FNOS_APPS_DIR": cls.root, "DB_PASSWORD": "hunter2",
                                 "VORNA_FNOS_HEADER_TIMEOUT_MS": "1500", "LANG": "C",
                                 "TMPDIR": cls.tmp}).start()
        r = cls.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        cls.cookie = r.session_cookie()
        cls.token = cls.cookie.partition("=")[2]

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()
        cls.photos.kill()
        cls.photos.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, path, body=None, headers=None):
        h = {"Cookie": self.cookie}
        h.update(headers or {})
        return self.inst.request(method, path, body, h)

    def api(self, method, path, body=None):
        return self.call(method, "/@admin/api" + path, body)

    # ---- registry and admin API ----

    def test_list(self):
        s = self.api("GET", "/session").json()
        self.assertIs(s["data"]["fnos_supported"], True)
        d = self.api("GET", "/fnos-apps?refresh=1").json()["data"]
        ids = [a["id"] for a in d["apps"]]
        self.assertEqual(ids, sorted(ids))
        self.assertNotIn(".cache", ids)
        self.assertNotIn("-x", ids)
        apps = {a["id"]: a for a in d["apps"]}
        self.assertIn('ignored invalid application directory "-x"', d["warnings"])
        self.assertFalse([w for w in d["warnings"] if ".cache" in w])
        self.assertEqual(apps["plain"]["error"], "获取不到应用可访问的 端口 或 网关接口")
        self.assertEqual((apps["jelly"]["port"], apps["jelly"]["openMode"]), (8096, "new-tab"))
        self.assertEqual(apps["bigport"]["error"], "configured port is out of range")
        self.assertEqual(apps["commas"]["port"], 8081)
        self.assertEqual(apps["comment"]["status"], "invalid")
        self.assertEqual(apps["huge"]["status"], "invalid")
        self.assertEqual(apps["climb"]["error"], "gateway socket name must be a file name")
        self.assertEqual(apps["linked"]["status"], "stopped")
        self.assertEqual(apps["noexec"]["error"], "CGI script is not executable")
        self.assertEqual(apps["encoded"]["error"], "CGI application URL contains an invalid path")
        self.assertEqual(apps["trim.music"]["url"], "/app/music/")
        self.assertEqual(apps["photos"]["status"], "ready")
        self.assertEqual(apps["photos"]["version"], "1.2.0")
        self.assertEqual(apps["markup"]["name"], "<b>x</b>")
        icon = self.call("GET", apps["photos"]["iconUrl"])
        self.assertEqual((icon.status, icon.header("Content-Type")), (200, "image/png"))
        again = self.call("GET", apps["photos"]["iconUrl"], headers={"If-Modified-Since": icon.header("Last-Modified")})
        self.assertEqual(again.status, 304)

    def test_port_application_gives_its_listener_an_icon(self):
        # A listener on the port application's port that is no web service: the
        # probes find nothing, the fnOS registry names the owner.
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            srv.bind(("127.0.0.1", 8096))
        except OSError:
            srv.close()
            self.skipTest("port 8096 is taken on this machine")
        srv.listen(8)
        stop = threading.Event()

        def refuse():
            srv.settimeout(0.2)
            while not stop.is_set():
                try:
                    c, _ = srv.accept()
                    c.close()
                except OSError:
                    pass
        t = threading.Thread(target=refuse, daemon=True)
        t.start()
        try:
            r = self.call("POST", "/@admin/api/system/ports/icons", {"ports": [8096], "refresh": True})
            self.assertEqual(r.status, 200, r.text)
            item = r.json()["data"]["icons"][0]
            self.assertEqual((item["port"], item.get("source")), (8096, "process"), item)
            self.assertTrue(item.get("asset"), item)
        finally:
            stop.set()
            t.join()
            srv.close()

    def test_root_removed_later(self):
        other = tempfile.mkdtemp(prefix="vorna-fnos-gone-")
        inst = Instance(env={"VORNA_FNOS_APPS_DIR": other}).start()
        try:
            cookie = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"}).session_cookie()
            os.rmdir(other)
            d = inst.request("POST", "/@admin/api/fnos-apps/refresh", {}, {"Cookie": cookie}).json()["data"]
            self.assertEqual((d["rootAvailable"], d["apps"], d["error"]), (False, None, "not found"))
        finally:
            inst.cleanup()

    # ---- socket proxy ----

    def test_socket_request_loses_vorna_credentials(self):
        r = self.call("GET", f"/app/photos/echo?token={self.token}&a=1",
                      headers={"Cookie": self.cookie + "; app=1", "Authorization": "Bearer " + self.token})
        self.assertEqual(r.status, 200, r.body)
        seen = r.json()
        self.assertEqual(seen["path"], "/app/photos/echo?a=1")
        self.assertEqual(seen["all_cookies"], ["app=1"])
        self.assertNotIn("Authorization", seen["headers"])
        self.assertEqual(seen["headers"]["Host"], f"127.0.0.1:{self.inst.port}")
        # A bearer token that is not a session of Vorna is the application's own.
        own = self.call("GET", "/app/photos/echo", headers={"Authorization": "Bearer app-own"}).json()
        self.assertEqual(own["headers"]["Authorization"], "Bearer app-own")

    def test_socket_answer_is_fitted(self):
        r = self.call("GET", "/app/photos/redirect")
        self.assertEqual(r.header("Location"), f"http://127.0.0.1:{self.inst.port}/app/photos/login")
        c = self.call("GET", "/app/photos/cookie")
        self.assertEqual(c.header("Set-Cookie"), "sid=1; Path=/app/photos/; SameSite=Lax")
        page = self.call("GET", "/app/photos/denied", headers={"Accept": "text/html"})
        self.assertEqual(page.status, 401)
        self.assertIn("expired", page.body.decode())
        self.assertIn("应用需要重新登录", page.body.decode())
        raw = self.call("GET", "/app/photos/denied", headers={"Accept": "application/json"})
        self.assertEqual(raw.json(), {"code": 401, "msg": "expired"})

    def test_event_stream_arrives_event_by_event(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=REQUEST_TIMEOUT)
        conn.request("GET", "/app/photos/events", headers={"Cookie": self.cookie})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.readline(), b"data: one\n")  # before the second event exists
        self.call("GET", "/app/photos/release")
        rest = resp.read()
        self.assertIn(b"data: two", rest)
        conn.close()

    def test_websocket_echo(self):
        s = socket.create_connection(("127.0.0.1", self.inst.port), timeout=REQUEST_TIMEOUT)
        s.sendall((f"GET /app/photos/ws HTTP/1.1\r\nHost: 127.0.0.1:{self.inst.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"Sec-WebSocket-Version: 13\r\nCookie: {self.cookie}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            self.assertTrue(chunk)
            head += chunk
        self.assertIn(b" 101 ", head.split(b"\r\n")[0])
        mask = b"\x01\x02\x03\x04"
        payload = b"hello"
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        got = head.split(b"\r\n\r\n", 1)[1]
        while len(got) < 2 + len(payload):
            got += s.recv(4096)
        self.assertEqual(got[:2 + len(payload)], b"\x81\x05hello")
        s.close()

    def test_socket_without_answer_head_times_out(self):
        # The header time-out of this instance is 1.5 s.
        r = self.call("GET", "/app/photos/silent", headers={"Accept": "application/json"})
        self.assertEqual(r.json(), {"code": 502, "msg": "fnOS application is unavailable"})
        self.assertIn("fnOS app proxy [photos] failed: timeout awaiting response headers", self.inst.log_text())

    def test_unavailable_application(self):
        for path in ("/app/plain/", "/app/nope/"):
            page = self.call("GET", path, headers={"Accept": "text/html"})
            self.assertEqual(page.status, 502)
            self.assertIn("无法打开该肥牛应用", page.body.decode())
            j = self.call("GET", path, headers={"Accept": "application/json"})
            self.assertEqual(j.json(), {"code": 502, "msg": "fnOS application is unavailable"})
        for path in ("/app", "/app/", "/app/-x/", "/app/" + "a" * 129 + "/"):
            r = self.call("GET", path)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)
        self.assertEqual(self.inst.request("GET", "/app/photos/").status, 401)

    # ---- CGI gateway ----

    def env_of(self, path):
        r = self.call("GET", path)
        self.assertEqual(r.status, 200, r.body)
        return dict(line.split("=", 1) for line in r.body.decode().splitlines() if "=" in line)

    def test_cgi_environment(self):
        env = self.env_of(f"/cgi/mine/api/env?x=1&token={self.token}")
        self.assertEqual(env["QUERY_STRING"], "a=b&x=1")
        self.assertEqual(env["PATH_INFO"], "/cgi/ThirdParty/mine/index.cgi/api/env")
        self.assertEqual(env["SCRIPT_NAME"], "/cgi/ThirdParty/mine/index.cgi")
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["TRIM_APPNAME"], "mine")
        self.assertNotIn("DB_PASSWORD", env)
        self.assertNotIn("HTTP_COOKIE", env)
        self.assertNotIn("HTTP_AUTHORIZATION", self.env_of("/cgi/mine/env"))
        bearer = self.call("GET", "/cgi/mine/env", headers={"Authorization": "Bearer " + self.token})
        self.assertNotIn(b"HTTP_AUTHORIZATION", bearer.body)
        long_form = self.env_of("/cgi/ThirdParty/mine/index.cgi/env")
        self.assertEqual(long_form["PATH_INFO"], "/cgi/ThirdParty/mine/index.cgi/env")
        for path in ("/cgi/mine/a%2Fb", "/cgi/mine/a%5Cb", "/cgi/.hidden/", "/cgi/ThirdParty/mine/other.cgi/x"):
            r = self.call("GET", path)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)
        echo = self.call("POST", "/cgi/mine/echo", body=b"hello body", headers={"Content-Type": "text/plain"})
        self.assertEqual((echo.status, echo.body, echo.header("X-Length")), (200, b"hello body", "10"))

    def test_cgi_answers(self):
        r = self.call("GET", "/cgi/mine/status404")
        self.assertEqual((r.status, r.body), (404, b"missing"))
        self.assertEqual(self.call("GET", "/cgi/mine/status1000", headers={"Accept": "application/json"}).status, 502)
        self.assertEqual(self.call("GET", "/cgi/mine/longheader", headers={"Accept": "application/json"}).status, 502)
        self.assertEqual(self.call("GET", "/cgi/mine/folded").header("X-Note"), "a b")
        loc = self.call("GET", "/cgi/mine/location")
        self.assertEqual((loc.status, loc.header("Location")), (302, "/cgi/mine/login"))
        for app in ("noexec", "linked", "plain"):
            r = self.call("GET", f"/cgi/{app}/", headers={"Accept": "application/json"})
            self.assertEqual(r.json(), {"code": 502, "msg": "fnOS application is unavailable"}, app)

    def test_cgi_silent_script_is_killed(self):
        # The header time-out of this instance is 1.5 s; the script writes
        # its pid into TMPDIR before it goes silent.
        r = self.call("GET", "/cgi/mine/hang", headers={"Accept": "application/json"})
        self.assertEqual(r.json(), {"code": 502, "msg": "fnOS application is unavailable"})
        with open(os.path.join(self.tmp, "mine-hang.pid"), encoding="ascii") as f:
            self.assertFalse(alive(int(f.read())))

    def test_cgi_client_leaving_ends_script_and_child(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=REQUEST_TIMEOUT)
        conn.request("GET", "/cgi/mine/child", headers={"Cookie": self.cookie})
        resp = conn.getresponse()
        first = resp.readline()
        while not first.startswith(b"data:"):
            first = resp.readline()
        script, child = (int(x) for x in first.split()[1:3])
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline and (alive(script) or alive(child)):
            time.sleep(0.02)
        self.assertFalse(alive(script))
        self.assertFalse(alive(child))


class FnosMusicTest(unittest.TestCase):
    """The music application's fixed socket /run/trim_music.socket, inside a
    mount namespace with a tmpfs of its own on /run."""

    def test_music_socket_in_private_run(self):
        if os.environ.get("VORNA_FNOS_MUSIC_INNER") != "1":
            try:
                ok = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                     "mount -t tmpfs tmpfs /run"], capture_output=True, timeout=20).returncode == 0
            except (OSError, subprocess.TimeoutExpired):
                ok = False
            if not ok:
                self.skipTest("mount namespaces with a tmpfs on /run are not available here (unshare --mount failed)")
            env = dict(os.environ, VORNA_FNOS_MUSIC_INNER="1")
            r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                'mount -t tmpfs tmpfs /run && exec "$0" -m unittest -v '
                                "test_fnos.FnosMusicTest.test_music_socket_in_private_run", sys.executable],
                               cwd=HERE, env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("skipped", r.stderr)
            return
        tmp = tempfile.mkdtemp(prefix="vorna-fnos-music-")
        root = os.path.join(tmp, "apps")
        build_tree.build(root)
        music = subprocess.Popen([sys.executable, os.path.join(FAKES, "photos_server.py"), "/run/trim_music.socket"],
                                 stdout=subprocess.PIPE)
        inst = None
        try:
            self.assertEqual(music.stdout.readline().strip(), b"ready")
            inst = Instance(env={"VORNA_FNOS_APPS_DIR": root}).start()
            cookie = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"}).session_cookie()
            st = inst.request("GET", "/@admin/api/fnos-apps/trim.music/status", headers={"Cookie": cookie}).json()
            self.assertEqual(st["data"]["status"], "ready")
            # The application sees /music/…; its JSON answer is rewritten back
            # (an unrewritten /app/music/… would come back as /app/app/music/…).
            for path, want in (("/app/music/echo?a=1", "/app/music/echo?a=1"), ("/app/trim.music/echo", "/app/music/echo")):
                seen = inst.request("GET", path, headers={"Cookie": cookie}).json()
                self.assertEqual((seen["path"], seen["headers"].get("Accept-Encoding")), (want, "identity"), seen)
                self.assertEqual(seen["headers"]["Accept-Encoding"], "identity")
        finally:
            if inst:
                inst.cleanup()
            music.kill()
            music.wait()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
