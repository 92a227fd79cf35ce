"""The backend reverse proxy against the real binary, with fake backends on
127.0.0.1 and on unix sockets in temporary directories."""

import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from harness import Instance, free_port

PASSWORD = "Passw0rd"
MIB = 1 << 20


# ---------------------------------------------------------------------------
# Fake backends


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "fake"

    def _record(self):
        self.server.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                     "cookie": self.headers.get("Cookie")})

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._record()
        path = self.path.split("?")[0]
        route = path[len(self.server.base):] if path.startswith(self.server.base) else path
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket()
        if route == "/sse":
            return self._sse()
        if route == "/big":
            return self._big()
        if route == "/setcookie":
            return self._send(200, b"ok", [("Set-Cookie", "sid=1; Path=/x; Domain=192.168.1.5")])
        if route == "/redirect":
            return self._send(302, b"", [("Location", f"http://127.0.0.1:{self.server.server_address[1]}/dav/")])
        if route == "/frame":
            return self._send(200, b"framed", [("X-Frame-Options", "DENY"),
                                               ("Content-Security-Policy",
                                                "default-src 'self'; frame-ancestors 'none'")])
        body = json.dumps({"backend": self.server.name, "path": self.path}).encode()
        self._send(200, body, [("Content-Type", "application/json")])

    def do_POST(self):
        self._record()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data += read_exact(self.rfile, size)
                self.rfile.readline()
        else:
            data = read_exact(self.rfile, int(self.headers.get("Content-Length", "0"))) or b""
        body = json.dumps({"len": len(data), "sha256": hashlib.sha256(data).hexdigest()}).encode()
        self._send(200, body, [("Content-Type", "application/json")])

    def _sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def chunk(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        chunk(b"data: first\n\n")
        # The upstream holds the stream open until the client has seen the first event.
        self.server.release.wait(20)
        chunk(b"data: second\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True

    def _big(self):
        size = int(self.path.split("mb=")[1]) * MIB
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"v" * MIB
        for _ in range(size // MIB):
            self.wfile.write(block)
        self.close_connection = True

    def _websocket(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        while True:
            frame = read_ws_frame(self.rfile)
            if frame is None or frame[0] == 0x8:
                break
            opcode, payload = frame
            self.wfile.write(ws_frame(opcode, b"echo:" + payload, mask=False))
            self.wfile.flush()
        self.close_connection = True


class TCPBackend(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, base=""):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        self.name = name
        self.base = base
        self.requests = []
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.server_address[1]}"

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class TLSBackend(TCPBackend):
    """The same fake behind TLS with a throw-away self-signed certificate."""

    def __init__(self, name, cert_dir):
        cert, key = os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        super().__init__(name)

    def get_request(self):
        sock, addr = super().get_request()
        return self.ctx.wrap_socket(sock, server_side=True), addr


class UnixBackend(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def __init__(self, name, path):
        super().__init__(path, BackendHandler)
        self.name = name
        self.base = ""
        self.requests = []
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


def ws_frame(opcode, payload, mask=True):
    head = bytes([0x80 | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_exact(f, n):
    data = b""
    while len(data) < n:
        part = f.read(n - len(data))
        if not part:
            return None
        data += part
    return data


def read_ws_frame(f):
    head = read_exact(f, 2)
    if head is None:
        return None
    opcode, n = head[0] & 0x0F, head[1] & 0x7F
    masked = head[1] & 0x80
    if n == 126:
        n = struct.unpack(">H", read_exact(f, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(f, 8))[0]
    key = read_exact(f, 4) if masked else None
    payload = read_exact(f, n) if n else b""
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return opcode, payload


# ---------------------------------------------------------------------------
# Vorna with a prepared config.json


def backend(id, address, type="tcp", base_path="", **extra):
    b = {"id": id, "name": extra.pop("name", id), "type": type, "scheme": "http" if type == "tcp" else "",
         "address": address, "base_path": base_path, "strip_prefix": False, "auth_cookies": None,
         "is_default": False, "enabled": True}
    b.update(extra)
    return b


class ProxyCase(unittest.TestCase):
    """Each test writes config.json, then starts Vorna over it."""

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="vorna-proxy-")
        self.fakes = []
        self.inst = None

    def tearDown(self):
        if self.inst:
            self.inst.stop()
        for f in self.fakes:
            f.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def fake(self, name, base=""):
        f = TCPBackend(name, base)
        self.fakes.append(f)
        return f

    def start(self, config=None, setup=True):
        if config is not None:
            with open(os.path.join(self.data, "config.json"), "w") as f:
                json.dump(config, f)
        self.inst = Instance(data_dir=self.data).start()
        self.ns = f"vorna_i_p{self.inst.port}__"
        if setup:
            admin = (config or {}).get("admin_base_path", "/@admin")
            r = self.inst.request("POST", f"{admin}/api/setup", {"password": PASSWORD})
            self.assertEqual(r.status, 200, r.text)
        return self.inst

    def get(self, path, headers=None):
        return self.inst.request("GET", path, headers=headers)

    def html(self, path, headers=None):
        h = {"Accept": "text/html"}
        h.update(headers or {})
        return self.get(path, h)

    def api(self, path, headers=None):
        h = {"Accept": "application/json"}
        h.update(headers or {})
        return self.get(path, h)


class Pages(ProxyCase):
    def test_before_setup(self):
        self.start(setup=False)
        r = self.html("/")
        self.assertEqual(r.status, 503)
        self.assertIn("还没有初始化管理密码", r.text)
        self.assertIn('href="/@admin/"', r.text)
        self.assertIn("前往后台初始化", r.text)
        r = self.api("/")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.json(), {"code": 503, "msg": "尚未初始化管理密码，请先访问 /@admin/ 完成初始化"})

    def test_no_backend_keeps_custom_admin_path_private(self):
        # A public page: a custom admin base path never appears on it.
        self.start({"admin_base_path": "/manage"})
        r = self.html("/anything")
        self.assertEqual(r.status, 503)
        self.assertIn("还没有可用的后端服务", r.text)
        self.assertIn("重新尝试", r.text)
        self.assertIn("添加或启用后端时，请前往管理后台。", r.text)
        self.assertNotIn("/manage", r.text)
        self.assertNotIn("/@admin", r.text)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        self.assertEqual(self.api("/").json(), {"code": 503, "msg": "未配置可用后端"})

    def test_no_backend_links_the_default_admin_path(self):
        self.start({})
        r = self.html("/anything")
        self.assertIn('href="/@admin/"', r.text)
        self.assertIn("添加或启用后端时，请前往管理后台：/@admin/", r.text)

    def test_unreachable_backend_named_nas(self):
        port = free_port()
        self.start({"backends": [backend("nas", f"127.0.0.1:{port}", name="NAS", is_default=True)]})
        r = self.html("/x")
        self.assertEqual(r.status, 502)
        self.assertIn("后端服务暂时不可用", r.text)
        self.assertIn("无法连接到后端服务「NAS」", r.text)
        self.assertEqual(self.api("/x").json(), {"code": 502, "msg": "后端服务不可用: NAS"})
        self.inst.stop()
        self.assertRegex(self.inst.log_text(), re.escape(f"代理错误 [/x -> 127.0.0.1:{port}]: ") + ".+")

    def test_unknown_type_answers_configuration_page(self):
        self.start({"backends": [backend("p", "127.0.0.1:1", type="pipe", is_default=True)]})
        self.assertEqual(self.api("/").json(), {"code": 502, "msg": "未知后端类型"})
        self.assertIn("后端类型配置不正确", self.html("/").text)


class Forwarding(ProxyCase):
    def setUp(self):
        super().setUp()
        self.app = self.fake("app", "/app")
        sock_dir = tempfile.mkdtemp(prefix="vorna-sock-")
        self.addCleanup(shutil.rmtree, sock_dir, True)
        self.unix = UnixBackend("unix", os.path.join(sock_dir, "app.sock"))
        self.fakes.append(self.unix)
        self.start({"backends": [backend("app", self.app.address, base_path="/app", is_default=True),
                                 backend("u", self.unix.server_address, type="unix")],
                    "allow_switch_entry": True})

    def test_request_mapping_and_filtering(self):
        host = f"127.0.0.1:{self.inst.port}"
        cookie = f"{self.ns}proxy_backend=nope; proxy_backend=x; {self.ns}proxy_admin_session_http=s; keep=1"
        r = self.get("/x?q=1", {"Cookie": cookie})
        self.assertEqual(r.status, 200, r.text)
        seen = self.app.requests[-1]
        self.assertEqual(seen["path"], "/app/x?q=1")
        self.assertEqual(seen["headers"]["Host"], host)
        self.assertEqual(seen["headers"]["X-Forwarded-For"], "127.0.0.1")
        self.assertEqual(seen["cookie"], "keep=1")
        self.get("/")
        self.assertEqual(self.app.requests[-1]["path"], "/app/")

    def test_request_bodies_reach_the_backend(self):
        data = os.urandom(3 * MIB)
        want = {"len": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        r = self.inst.request("POST", "/upload", body=data, headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(r.json(), want)
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=10)
        conn.request("POST", "/upload", body=iter([data[:MIB], data[MIB:]]), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(json.loads(conn.getresponse().read()), want)
        conn.close()

    def test_event_stream_delivers_first_event_before_upstream_ends(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=10)
        conn.request("GET", "/sse")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("X-Accel-Buffering"), "no")
        self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
        self.assertEqual(resp.readline(), b"data: first\n")
        self.app.release.set()
        rest = resp.read()
        self.assertIn(b"data: second", rest)
        conn.close()

    def test_websocket_echo(self):
        s = socket.create_connection(("127.0.0.1", self.inst.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.inst.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        f = s.makefile("rb")
        status = f.readline()
        self.assertIn(b" 101 ", status)
        while f.readline() not in (b"\r\n", b""):
            pass
        for msg in (b"hello", b"x" * 70000):
            s.sendall(ws_frame(0x1, msg))
            self.assertEqual(read_ws_frame(f), (0x1, b"echo:" + msg))
        # An open tunnel does not hold up shutdown: it is closed.
        self.assertEqual(self.inst.stop(), 0)
        self.assertEqual(s.recv(1), b"")
        s.close()

    def test_unix_backend(self):
        r = self.get(f"/@app/u")
        self.assertEqual(r.status, 302)
        route = f"{self.ns}proxy_backend=u"
        r = self.get("/hello?x=1", {"Cookie": route})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json(), {"backend": "unix", "path": "/hello?x=1"})

    def test_large_download_streams_with_flat_memory(self):
        def rss_kib():
            with open(f"/proc/{self.inst.proc.pid}/status") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

        before = rss_kib()
        peak = before
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=30)
        conn.request("GET", "/big?mb=300")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        total = 0
        while True:
            chunk = resp.read(4 * MIB)
            if not chunk:
                break
            total += len(chunk)
            peak = max(peak, rss_kib())
        conn.close()
        self.assertEqual(total, 300 * MIB)
        self.assertLess(peak - before, 64 * 1024, f"RSS grew from {before} KiB to {peak} KiB")


class TLS(ProxyCase):
    def test_https_backend_verified_or_skipped(self):
        cert_dir = tempfile.mkdtemp(prefix="vorna-cert-")
        self.addCleanup(shutil.rmtree, cert_dir, True)
        tls = TLSBackend("tls", cert_dir)
        self.fakes.append(tls)
        self.start({"backends": [backend("skip", tls.address, scheme="https", skip_tls_verify=True, is_default=True),
                                 backend("strict", tls.address, scheme="https")],
                    "allow_switch_entry": True})
        r = self.get("/s?x=1")
        self.assertEqual(r.json(), {"backend": "tls", "path": "/s?x=1"})
        r = self.api("/s", {"Cookie": f"{self.ns}proxy_backend=strict"})
        self.assertEqual(r.json(), {"code": 502, "msg": "后端服务不可用: strict"})


class Switching(ProxyCase):
    def test_entry_switch_on(self):
        app, nas = self.fake("app"), self.fake("nas", "/app")
        self.start({"backends": [backend("app", app.address, is_default=True),
                                 backend("nas", nas.address, base_path="/app")],
                    "allow_switch_entry": True})
        r = self.get("/@app/nas")
        self.assertEqual(r.status, 302)
        self.assertRegex(r.header("Location"), r"^/app\?_app=nas&t=\d{18,}$")
        self.assertEqual(r.all("Set-Cookie"),
                         [f"{self.ns}proxy_backend=nas; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"])
        r = self.get("/", {"Cookie": f"{self.ns}proxy_backend=nas"})
        self.assertEqual(r.json(), {"backend": "nas", "path": "/app/"})
        self.assertEqual(nas.requests[-1]["cookie"], None)
        for rest in ("a/b", "", "x/"):
            r = self.html(f"/@app/{rest}")
            self.assertEqual(r.status, 404)
            self.assertIn("这个入口暂时无法访问", r.text)
            self.assertIn(f"入口标识：{rest}<", r.text)
        self.assertEqual(self.api("/@app/a/b").json(), {"code": 404, "msg": "后端不存在或已禁用"})

    def test_entry_switch_off(self):
        app, nas = self.fake("app"), self.fake("nas")
        self.start({"backends": [backend("app", app.address, is_default=True), backend("nas", nas.address)]})
        expire = f"{self.ns}proxy_backend=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"
        r = self.get("/@app/nas")
        self.assertEqual((r.status, r.header("Location")), (302, "/"))
        self.assertEqual(r.all("Set-Cookie"), [expire])
        r = self.get("/", {"Cookie": f"{self.ns}proxy_backend=nas"})
        self.assertEqual(r.json()["backend"], "app")
        self.assertEqual(r.all("Set-Cookie"), [expire])


class Rewriting(ProxyCase):
    def setUp(self):
        super().setUp()
        self.a, self.b = self.fake("a"), self.fake("b")
        self.start({"backends": [backend("a", self.a.address, cookie_namespace=True, allow_iframe=True,
                                         is_default=True),
                                 backend("b", self.b.address)],
                    "allow_switch_entry": True})

    def test_cookie_namespace(self):
        r = self.get("/setcookie")
        self.assertEqual(r.all("Set-Cookie"), ["po_a__sid=1; Path=/"])
        self.get("/c", {"Cookie": "sid=plain; po_a__sid=ns"})
        self.assertEqual(self.a.requests[-1]["cookie"], "sid=ns")
        self.get("/c", {"Cookie": f"sid=plain; po_a__sid=ns; {self.ns}proxy_backend=b"})
        self.assertEqual(self.b.requests[-1]["cookie"], "sid=plain")

    def test_location_and_frame_policy(self):
        r = self.get("/redirect", {"Host": "vorna.example:8443", "X-Forwarded-Proto": "https"})
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), "https://vorna.example:8443/dav/")
        r = self.get("/redirect")
        self.assertEqual(r.header("Location"), f"http://127.0.0.1:{self.a.server_address[1]}/dav/")
        r = self.get("/frame")
        self.assertIsNone(r.header("X-Frame-Options"))
        self.assertEqual(r.header("Content-Security-Policy"), "default-src 'self'")
        r = self.get("/frame", {"Cookie": f"{self.ns}proxy_backend=b"})
        self.assertEqual(r.header("X-Frame-Options"), "DENY")


class Domains(ProxyCase):
    def test_bound_domain_wins_over_route_cookie(self):
        app, bound, off = self.fake("app"), self.fake("bound"), self.fake("off")
        self.start({"backends": [backend("app", app.address, is_default=True),
                                 backend("bound", bound.address, domains=["example.com"]),
                                 backend("off", off.address, domains=["off.example"], enabled=False)],
                    "allow_switch_entry": True})
        r = self.get("/", {"Host": "EXAMPLE.com.:8080", "Cookie": f"{self.ns}proxy_backend=app"})
        self.assertEqual(r.json()["backend"], "bound")
        self.assertEqual(bound.requests[-1]["headers"]["Host"], "EXAMPLE.com.:8080")
        r = self.get("/@admin/", {"Host": "example.com"})
        self.assertEqual(r.status, 200)
        self.assertIn("text/html", r.header("Content-Type"))
        self.assertEqual(len(bound.requests), 1)
        r = self.get("/", {"Host": "off.example"})
        self.assertEqual(r.json()["backend"], "app")


if __name__ == "__main__":
    unittest.main()
