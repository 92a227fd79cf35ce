"""The backends admin API and backend detection against the real binary, with
fake backends on 127.0.0.1 (nothing leaves loopback)."""

import http.server
import json
import os
import shutil
import socket
import socketserver
import tempfile
import threading
import time
import unittest

from harness import Instance

PASSWORD = "Passw0rd"


class FakeApp(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Answers from a table path -> (status, headers, body); records every request."""

    daemon_threads = True

    def __init__(self, routes, default=(404, {}, "not found")):
        self.routes = routes
        self.default = default
        self.seen = []
        super().__init__(("127.0.0.1", 0), FakeHandler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class FakeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append((self.path, self.headers.get("User-Agent")))
        status, headers, body = self.server.routes.get(self.path, self.server.default)
        data = body.encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class BackendsAPI(unittest.TestCase):
    def setUp(self):
        self.inst = Instance().start()
        self.fakes = []
        r = self.inst.request("POST", "/@admin/api/setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = "; ".join(v.split(";", 1)[0] for v in r.all("Set-Cookie"))
        probe = self.call("GET", "/backends")
        if probe.status == 404:
            self.skipTest("this build has no backends API wired in")

    def tearDown(self):
        for f in self.fakes:
            f.stop()
        self.inst.cleanup()

    def fake(self, routes, default=(404, {}, "not found")):
        f = FakeApp(routes, default)
        self.fakes.append(f)
        return f

    def call(self, method, path, body=None):
        return self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})

    def backends(self):
        r = self.call("GET", "/backends")
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]

    def config_text(self):
        try:
            with open(os.path.join(self.inst.data, "config.json"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_create_splits_address_and_lists_in_record_order(self):
        # An advanced option keeps detection away from the non-loopback address.
        r = self.call("POST", "/backends", {"id": "nas", "type": "tcp",
                                            "address": "HTTPS://192.168.1.20:8443/app/",
                                            "strip_request_headers": ["X-Debug"]})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.body, b'{"code":0,"data":null}\n')
        data = self.backends()
        self.assertEqual(list(data.keys()), ["allow_switch_entry", "backends"])
        b = data["backends"][0]
        self.assertEqual(list(b.keys()), ["strip_request_headers", "id", "name", "type", "scheme", "address",
                                          "base_path", "strip_prefix", "auth_cookies", "is_default", "enabled"])
        self.assertEqual((b["scheme"], b["address"], b["base_path"]), ("https", "192.168.1.20:8443", "/app"))
        self.assertTrue(b["is_default"])
        self.assertTrue(b["enabled"])

    def test_refusals_write_nothing(self):
        self.assertEqual(self.call("POST", "/backends", {"id": "app1", "type": "tcp",
                                                        "address": "127.0.0.1:9", "allow_iframe": True}).status, 200)
        before = self.config_text()
        good = {"id": "x1", "type": "tcp", "address": "127.0.0.1:9", "allow_iframe": True}
        cases = [
            ("POST", "/backends", {"id": "api"}, "标识 api 为保留路径"),
            ("POST", "/backends", {"id": "a b"}, "后端标识仅支持字母/数字/下划线/中划线"),
            ("POST", "/backends", {"type": "TCP"}, "后端类型必须为 tcp 或 unix"),
            ("POST", "/backends", {"address": "127.0.0.1/app"}, "TCP backend address must include a port"),
            ("POST", "/backends", {"address": "ftp://x"}, "unsupported TCP backend scheme"),
            ("POST", "/backends", {"type": "unix", "address": "app.sock"}, "Unix Socket 地址格式不正确"),
            ("POST", "/backends", {"allow_iframe": False, "basic_auth": True, "auth_token_path": "/login"},
             "Basic 登录适配和 Token 登录适配不能同时启用"),
            ("PUT", "/backends/app1", {"id": "other"}, "URL 与 Body 中的后端标识不一致"),
        ]
        for method, path, change, msg in cases:
            body = dict(good, **change)
            r = self.call(method, path, body)
            self.assertEqual(r.status, 400, (change, r.text))
            self.assertEqual(r.json(), {"code": 400, "msg": msg})
            self.assertEqual(self.config_text(), before, change)

    def test_detection_openlist_with_deny(self):
        f = self.fake({"/": (200, {"X-Frame-Options": "DENY"}, "<title>OpenList</title>")})
        r = self.call("POST", "/backends", {"id": "ol", "type": "tcp", "address": f"127.0.0.1:{f.port}"})
        self.assertEqual(r.status, 200, r.text)
        b = self.backends()["backends"][0]
        self.assertEqual(b["name"], "OpenList")
        self.assertEqual(b["auth_token_path"], "/api/auth/login")
        self.assertEqual(b["auth_token_json_path"], "data.token")
        self.assertEqual(b["auth_token_headers"], ["Authorization", "X-Auth-Token"])
        self.assertEqual(b["auth_logout_path"], "/api/auth/logout")
        self.assertTrue(b["allow_iframe"])
        self.assertEqual(f.seen, [("/", "Vorna-Detect/1.0")])

    def test_detection_qbittorrent_version_endpoint(self):
        f = self.fake({"/api/v2/app/version": (200, {}, "v4.6.2")}, default=(200, {}, "<html>login</html>"))
        r = self.call("POST", "/backends", {"id": "qb", "type": "tcp", "address": f"http://127.0.0.1:{f.port}/"})
        self.assertEqual(r.status, 200, r.text)
        b = self.backends()["backends"][0]
        self.assertEqual(b["name"], "qBittorrent")
        self.assertEqual(b["auth_cookies"], ["SID"])
        self.assertTrue(b["cookie_namespace"])

    def test_detection_basic_challenge_and_typed_name(self):
        f = self.fake({}, default=(401, {"WWW-Authenticate": 'Basic realm="nas"'}, ""))
        r = self.call("POST", "/backends", {"id": "nas", "name": "我的 NAS", "type": "tcp",
                                            "address": f"127.0.0.1:{f.port}"})
        self.assertEqual(r.status, 200, r.text)
        b = self.backends()["backends"][0]
        self.assertTrue(b["basic_auth"])
        self.assertEqual(b["name"], "我的 NAS")

    def test_advanced_option_means_no_request(self):
        f = self.fake({"/": (200, {}, "OpenList")})
        r = self.call("POST", "/backends", {"id": "ol", "type": "tcp", "address": f"127.0.0.1:{f.port}",
                                            "allow_iframe": True})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(f.seen, [])
        self.assertEqual(self.backends()["backends"][0]["name"], "ol")

    def test_unreachable_backend_saved_unchanged_quickly(self):
        # A listener that accepts and never answers: detection is cut by its deadline.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        start = time.monotonic()
        r = self.call("POST", "/backends", {"id": "slow", "type": "tcp", "address": f"127.0.0.1:{port}"})
        elapsed = time.monotonic() - start
        self.assertEqual(r.status, 200, r.text)
        b = self.backends()["backends"][0]
        self.assertEqual(b["name"], "slow")
        self.assertNotIn("basic_auth", b)
        self.assertIsNone(b["auth_cookies"])
        self.assertLess(elapsed, 8)  # bounded, not a timing claim

    def test_toggle_default_switch_delete(self):
        for bid in ("a", "b"):
            self.assertEqual(self.call("POST", "/backends", {"id": bid, "type": "unix",
                                                            "address": f"/run/{bid}.sock"}).status, 200)
        self.assertEqual(self.call("POST", "/backends/a/toggle", {}).status, 200)
        self.assertFalse(self.backends()["backends"][0]["enabled"])
        r = self.call("POST", "/default", {"id": "b"})
        self.assertEqual(r.status, 200)
        self.assertTrue(any("proxy_backend=;" in c and "Max-Age=0" in c for c in r.all("Set-Cookie")), r.headers)
        r = self.call("POST", "/allow-switch-entry", {"enabled": True})
        self.assertEqual(r.status, 200)
        self.assertTrue(self.backends()["allow_switch_entry"])
        self.assertEqual(self.call("DELETE", "/backends/a").status, 200)
        r = self.call("DELETE", "/backends/a")
        self.assertEqual((r.status, r.json()["msg"]), (404, "后端不存在"))
        self.assertEqual([b["id"] for b in self.backends()["backends"]], ["b"])


if __name__ == "__main__":
    unittest.main()
