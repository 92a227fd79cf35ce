"""The remote link between two real instances on loopback: the peer's link API,
a takeover from another instance, forwarding, failures and the certificate
check of HTTPS peers."""

import http.client
import http.server
import json
import os
import shutil
import socket
import ssl
import tempfile
import threading
import unittest

from async_backend import AsyncBackend, read_until_closed
from harness import Instance, free_port

PEER_PW = "PeerPassw0rd"


def setup_password(inst, pw=PEER_PW):
    r = inst.request("POST", "/@admin/api/setup", {"password": pw})
    assert r.status == 200, r.text


def cookie_value(resp, name):
    for v in resp.all("Set-Cookie"):
        n, _, rest = v.partition("=")
        if n == name:
            return rest.split(";")[0], v
    return None, None


def https_request(port, method, path, body=None, headers=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=ctx)
    hdrs = dict(headers or {})
    if isinstance(body, dict):
        body = json.dumps(body)
        hdrs.setdefault("Content-Type", "application/json")
    conn.request(method, path, body=body, headers=hdrs)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, dict(resp.getheaders()), data


class FakePeer:
    """A loopback stand-in for a peer that records what reaches it."""

    def __init__(self):
        self.seen = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def reply(self, status, obj, extra=None):
                body = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                peer.seen.append((self.command, self.path, dict(self.headers), body))
                if self.path == "/@admin/api/session":
                    return self.reply(200, {"code": 0, "data": {"product": "vorna", "need_setup": False,
                                                                "instance_id": "f" * 32, "protocol": 1}})
                if self.path == "/@admin/api/link/login":
                    return self.reply(200, {"code": 0, "data": {"token": "t" * 64, "admin_path": "/@admin",
                                                                "version": "2.7.122", "protocol": 1}})
                self.reply(200, {"code": 0, "data": {"path": self.path}},
                           {"Set-Cookie": "peer=1; Path=/", "Strict-Transport-Security": "max-age=1"})

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class LinkAPI(unittest.TestCase):
    def setUp(self):
        self.b = Instance().start()
        self.addCleanup(self.b.cleanup)
        setup_password(self.b)

    def login(self, body):
        return self.b.request("POST", "/@admin/api/link/login", body if isinstance(body, str) else json.dumps(body),
                              {"Content-Type": "application/json"})

    def test_login_session_logout(self):
        r = self.login({"password": PEER_PW, "client_name": "Vorna Desktop", "client_version": "2.7.122"})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        d = r.json()["data"]
        self.assertEqual(list(d), ["token", "expires_in", "protocol", "version", "instance_id", "admin_path"])
        self.assertRegex(d["token"], r"^[0-9a-f]{64}$")
        self.assertEqual(d["expires_in"], 604800)
        self.assertEqual(d["protocol"], 1)
        self.assertEqual(d["version"], "2.7.122")
        self.assertRegex(d["instance_id"], r"^[0-9a-f]{32}$")
        self.assertEqual(d["admin_path"], "/@admin")
        bearer = {"Authorization": "Bearer " + d["token"]}
        self.assertEqual(self.b.request("GET", "/@admin/api/settings", headers=bearer).status, 200)
        s = self.b.request("GET", "/@admin/api/link/session", headers={"Authorization": "bearer " + d["token"]})
        self.assertEqual(s.status, 200)
        self.assertEqual(s.json()["data"]["logged_in"], True)
        self.assertEqual(self.b.request("POST", "/@admin/api/link/logout", headers=bearer).status, 200)
        s = self.b.request("GET", "/@admin/api/link/session", headers=bearer)
        self.assertEqual((s.status, s.json()["msg"]), (401, "未授权"))
        self.assertNotIn(d["token"], self.b.log_text())
        self.assertNotIn(PEER_PW, self.b.log_text())

    def test_refusals(self):
        r = self.login({"password": PEER_PW, "client_name": "x", "client_version": "1", "extra": True})
        self.assertEqual((r.status, r.json()["msg"]), (400, "请求格式错误"))
        r = self.login({"password": "", "client_name": "x"})
        self.assertEqual((r.status, r.json()["msg"]), (400, "请输入管理密码"))
        r = self.login({"password": "wrong-pass", "client_name": "Vorna\tDesktop"})
        self.assertEqual((r.status, r.json()["msg"]), (401, "密码错误"))
        self.assertIn('[link] 远程登录失败 ip=127.0.0.1 client="VornaDesktop"', self.b.log_text())
        self.assertNotIn("wrong-pass", self.b.log_text())
        r = self.b.request("GET", "/@admin/api/link/login")
        self.assertEqual((r.status, r.header("Allow")), (405, "POST"))

    def test_link_and_local_failures_share_one_lockout(self):
        for _ in range(3):
            self.assertEqual(self.login({"password": "wrong-pass"}).status, 401)
        for _ in range(2):
            self.assertEqual(self.b.request("POST", "/@admin/api/login", {"password": "wrong-pass"}).status, 401)
        r = self.b.request("POST", "/@admin/api/login", {"password": PEER_PW})
        self.assertEqual(r.status, 429)
        self.assertIn("失败次数过多", r.json()["msg"])
        r = self.login({"password": PEER_PW})
        self.assertEqual(r.status, 429)
        self.assertIn("失败次数过多", r.json()["msg"])


class Takeover(unittest.TestCase):
    def setUp(self):
        self.b = Instance().start()
        self.addCleanup(self.b.cleanup)
        setup_password(self.b)
        self.a = Instance().start()
        self.addCleanup(self.a.cleanup)
        self.cookie_name = f"vorna_i_p{self.a.port}__proxy_remote_session"

    def connect(self, address, password=PEER_PW, inst=None):
        return (inst or self.a).request("POST", "/@admin/api/remote/connect", {"address": address, "password": password})

    def with_cookie(self, token):
        return {"Cookie": f"{self.cookie_name}={token}"}

    def test_connect_forward_and_disconnect(self):
        r = self.connect(f"127.0.0.1:{self.b.port}")
        self.assertEqual(r.status, 200, r.text)
        token, raw = cookie_value(r, self.cookie_name)
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        for attr in ["Path=/", "Max-Age=604800", "HttpOnly", "SameSite=Strict"]:
            self.assertIn(attr, raw)
        d = r.json()["data"]
        self.assertEqual(list(d), ["instance_id", "address", "admin_path", "version", "protocol", "connected_at"])
        self.assertEqual(d["address"], f"http://127.0.0.1:{self.b.port}")
        h = self.with_cookie(token)
        s = self.a.request("GET", "/@admin/api/session", headers=h).json()["data"]
        self.assertEqual(s["remote"]["address"], d["address"])
        self.assertFalse(s["logged_in"])
        # A has no password: its own API would refuse; B's answers.
        self.assertEqual(self.a.request("GET", "/@admin/api/settings").status, 403)
        r = self.a.request("GET", "/@admin/api/settings", headers=h)
        self.assertEqual(r.status, 200, r.text)
        self.assertIn("settings", r.json()["data"])
        self.assertIn("[remote] 已连接", self.a.log_text())
        self.assertNotIn(PEER_PW, self.a.log_text())
        r = self.a.request("POST", "/@admin/api/remote/disconnect", headers=h)
        self.assertEqual(r.status, 200)
        value, raw = cookie_value(r, self.cookie_name)
        self.assertEqual(value, "")
        self.assertIn("Max-Age=0", raw)
        r = self.a.request("GET", "/@admin/api/settings", headers=h)
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json()["code"], 4001)

    def test_headers_reaching_the_peer_and_what_stays_local(self):
        fake = FakePeer()
        try:
            r = self.connect(f"127.0.0.1:{fake.port}", "any")
            self.assertEqual(r.status, 200, r.text)
            token, _ = cookie_value(r, self.cookie_name)
            h = {"Cookie": f"{self.cookie_name}={token}; other=1", "X-Vorna-Authorization": "Bearer x"}
            login = [s for s in fake.seen if s[1] == "/@admin/api/link/login"][0]
            self.assertEqual(json.loads(login[3]), {"client_name": "Vorna Desktop", "client_version": "2.7.122",
                                                    "password": "any"})
            fake.seen.clear()
            r = self.a.request("GET", "/@admin/api/files/list?path=%2Ftmp", headers=h)
            self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("Set-Cookie"))
            self.assertIsNone(r.header("Strict-Transport-Security"))
            method, path, headers, _ = fake.seen[-1]
            self.assertEqual(path, "/@admin/api/files/list?path=%2Ftmp")
            self.assertEqual(headers.get("Authorization"), "Bearer " + "t" * 64)
            self.assertEqual(headers.get("User-Agent"), "Vorna-Remote/2.7.122")
            self.assertNotIn("Cookie", headers)
            self.assertNotIn("X-Vorna-Authorization", headers)
            # Static files stay with A; wallpapers come from B.
            fake.seen.clear()
            self.a.request("GET", "/@admin/js/app.js", headers=h)
            self.assertEqual(fake.seen, [])
            r = self.a.request("GET", "/@admin/wallpapers/one.jpg", headers=h)
            self.assertEqual([s[1] for s in fake.seen], ["/@admin/wallpapers/one.jpg"])
            self.assertEqual(r.status, 200)
        finally:
            fake.close()

    def test_peer_with_a_custom_admin_path(self):
        r = self.b.request("POST", "/@admin/api/login", {"password": PEER_PW})
        self.assertEqual(r.status, 200, r.text)
        session = "; ".join(v.split(";")[0] for v in r.all("Set-Cookie"))
        r = self.b.request("POST", "/@admin/api/admin-path", {"admin_base_path": "/bpanel"}, {"Cookie": session})
        self.assertEqual(r.status, 200, r.text)
        r = self.connect(f"127.0.0.1:{self.b.port}")
        self.assertEqual((r.status, r.json()["msg"]), (502, "没有在这个地址上找到 Vorna 管理入口"))
        r = self.connect(f"127.0.0.1:{self.b.port}/bpanel/")
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json()["data"]["admin_path"], "/bpanel")
        token, _ = cookie_value(r, self.cookie_name)
        r = self.a.request("GET", "/@admin/api/admin-path", headers=self.with_cookie(token))
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json()["data"]["admin_base_path"], "/bpanel")

    def test_failures(self):
        r = self.connect(f"127.0.0.1:{self.b.port}", "wrong-pass")
        self.assertEqual(r.status, 401)
        self.assertEqual(r.json(), {"code": 401, "msg": "密码错误",
                                    "hints": ["请确认输入的是对方设备的管理密码", "注意区分大小写"], "detail": ""})
        r = self.connect(f"127.0.0.1:{free_port()}")
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json()["msg"], "远端没有响应这个端口")
        self.assertEqual(len(r.json()["hints"]), 3)
        self.assertTrue(r.json()["detail"].startswith("已尝试："))

        class NotFound(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                self.send_error(404)

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        try:
            r = self.connect(f"127.0.0.1:{srv.server_address[1]}")
            self.assertEqual(r.status, 502)
            self.assertEqual(r.json()["msg"], "没有在这个地址上找到 Vorna 管理入口")
        finally:
            srv.shutdown()
            srv.server_close()

    def test_peer_stopped_and_restarted(self):
        r = self.connect(f"127.0.0.1:{self.b.port}")
        self.assertEqual(r.status, 200, r.text)
        token, _ = cookie_value(r, self.cookie_name)
        h = self.with_cookie(token)
        self.b.stop()
        p = self.a.request("GET", "/@admin/api/remote/ping", headers=h).json()["data"]
        self.assertEqual((p["ok"], p["reason"]), (False, "unreachable"))
        r = self.a.request("GET", "/@admin/api/settings", headers=h)
        self.assertEqual(r.status, 502)
        self.assertEqual(r.body.decode(), '{"code":4001,"msg":"远程连接已断开，请重新连接","data":null}')
        self.assertIn(f"[remote] 代理失败 http://127.0.0.1:{self.b.port}", self.a.log_text())
        self.b.start()
        p = self.a.request("GET", "/@admin/api/remote/ping", headers=h).json()["data"]
        self.assertEqual((p["ok"], p["reason"]), (False, "token_invalid"))
        self.assertEqual(p["message"], "远端会话已失效（远端可能已重启），请重新输入管理密码")
        r = self.a.request("POST", "/@admin/api/remote/reconnect", {"password": PEER_PW}, h)
        self.assertEqual(r.status, 200, r.text)
        self.assertFalse(r.json()["data"]["reused"])
        new, _ = cookie_value(r, self.cookie_name)
        self.assertNotEqual(new, token)
        self.assertEqual(self.a.request("GET", "/@admin/api/settings", headers=self.with_cookie(new)).status, 200)


class TakeoverStreams(unittest.TestCase):
    """A takeover forwards through the reverse proxy: upgrades pass, a cut
    answer stays cut at the browser."""

    def setUp(self):
        self.backend = AsyncBackend()
        self.addCleanup(self.backend.stop)
        self.b_data = tempfile.mkdtemp(prefix="vorna-peer-")
        self.addCleanup(shutil.rmtree, self.b_data, True)
        with open(os.path.join(self.b_data, "config.json"), "w") as f:
            json.dump({"backends": [{"id": "app", "name": "app", "type": "tcp", "scheme": "http",
                                     "address": f"127.0.0.1:{self.backend.port}", "base_path": "",
                                     "strip_prefix": False, "auth_cookies": None, "is_default": True,
                                     "enabled": True}]}, f)
        self.b = Instance(data_dir=self.b_data).start()
        self.addCleanup(self.b.cleanup)
        setup_password(self.b)
        self.a = Instance().start()
        self.addCleanup(self.a.cleanup)
        name = f"vorna_i_p{self.a.port}__proxy_remote_session"
        r = self.a.request("POST", "/@admin/api/remote/connect",
                           {"address": f"127.0.0.1:{self.b.port}", "password": PEER_PW})
        self.assertEqual(r.status, 200, r.text)
        token, _ = cookie_value(r, name)
        self.cookie = f"{name}={token}"

    def raw(self, path, extra=""):
        s = socket.create_connection(("127.0.0.1", self.a.port), timeout=20)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.a.port}\r\nCookie: {self.cookie}\r\n{extra}\r\n".encode())
        return s

    def test_websocket_echo_on_the_peers_backend(self):
        s = self.raw("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
                            "Sec-WebSocket-Version: 13\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        self.assertIn(b" 101 ", head)
        key = os.urandom(4)
        msg = b"over the link"
        s.sendall(bytes([0x81, 0x80 | len(msg)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(msg)))
        got = b""
        while len(got) < 2 + 5 + len(msg):
            got += s.recv(64)
        self.assertEqual(got[2:], b"echo:" + msg)
        s.close()

    def test_a_cut_download_fails_at_the_browser(self):
        head, _, body = read_until_closed(self.raw("/cut")).partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head)
        # Cut short: neither the announced length nor a clean final chunk.
        self.assertLess(len(body), 100000)
        self.assertFalse(body.endswith(b"0\r\n\r\n"))


    def test_no_request_reaching_the_peers_backend_carries_vorna_credentials(self):
        self.backend.heads.clear()
        for path in ["/", "/page?x=1"]:
            head, _, _ = read_until_closed(self.raw(path, "Connection: close\r\n")).partition(b"\r\n\r\n")
            self.assertIn(b" 200 ", head)
        s = self.raw("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
                            "Sec-WebSocket-Version: 13\r\n")
        self.assertIn(b" 101 ", s.recv(200))
        s.close()
        # The peer's own administrator, straight at the peer, with its session
        # as a cookie and as a bearer token.
        r = self.b.request("POST", "/@admin/api/login", {"password": PEER_PW})
        session, _ = cookie_value(r, f"vorna_i_p{self.b.port}__proxy_admin_session_http")
        self.assertTrue(session)
        r = self.b.request("GET", "/direct", headers={
            "Cookie": f"vorna_i_p{self.b.port}__proxy_admin_session_http={session}; app=1",
            "Authorization": f"Bearer {session}"})
        self.assertEqual(r.status, 200)
        self.assertEqual(len(self.backend.heads), 4)
        for h in self.backend.heads:
            self.assertNotIn("authorization", h)
            self.assertNotIn("vorna_i_", h.get("cookie", ""))
        self.assertEqual(self.backend.heads[-1].get("cookie"), "app=1")


class CertificateChange(unittest.TestCase):
    def setUp(self):
        self.b = Instance(args=["-scheme", "https"]).start()
        self.addCleanup(self.b.cleanup)
        s, _, body = https_request(self.b.port, "POST", "/@admin/api/setup", {"password": PEER_PW})
        self.assertEqual(s, 200, body)
        self.a = Instance().start()
        self.addCleanup(self.a.cleanup)

    def connect(self):
        return self.a.request("POST", "/@admin/api/remote/connect",
                              {"address": f"https://127.0.0.1:{self.b.port}", "password": PEER_PW})

    def test_new_key_is_refused_before_the_password_is_sent(self):
        r = self.connect()
        self.assertEqual(r.status, 200, r.text)
        token, _ = cookie_value(r, f"vorna_i_p{self.a.port}__proxy_remote_session")
        cookie = {"Cookie": f"vorna_i_p{self.a.port}__proxy_remote_session={token}"}
        pins = os.path.join(self.a.data, "remote-peers.json")
        self.assertEqual(os.stat(pins).st_mode & 0o777, 0o600)
        with open(pins) as f:
            self.assertEqual(json.load(f)["peers"][0]["address"], f"https://127.0.0.1:{self.b.port}")
        self.b.stop()
        shutil.rmtree(os.path.join(self.b.data, "tls"))
        self.b.start()
        before = self.b.log_text().count("[link] 远程登录")
        r = self.connect()
        self.assertEqual(r.status, 502, r.text)
        self.assertEqual(r.json()["msg"], "对方的证书已变更，已拒绝连接")
        self.assertIn(f"https://127.0.0.1:{self.b.port}", r.json()["detail"])
        r = self.a.request("POST", "/@admin/api/remote/reconnect", {"password": PEER_PW}, cookie)
        self.assertEqual((r.status, r.json()["msg"]), (502, "对方的证书已变更，已拒绝连接"))
        self.assertEqual(self.b.log_text().count("[link] 远程登录"), before)


if __name__ == "__main__":
    unittest.main()
