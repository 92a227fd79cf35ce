"""Port icons of the real binary against real services on loopback, inside a
network namespace the test creates: a page with <link rel="icon">, a
favicon-only HTTPS service with a self-signed certificate, a non-HTTP TCP
listener, a listener that never answers, and a UDP socket."""

import http.server
import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import shutil
import threading
import unittest
import zlib

from harness import Instance, run_in_network_namespace

INNER = "VORNA_PORT_ICONS_NETNS_INNER"
ASSET = re.compile(r"^[a-f0-9]{64}\.(ico|png|jpg|jpeg|webp|svg)$")


def png(w=16, h=16):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\xff\x00\x00\xff" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


ICON = png()


class Handler(http.server.BaseHTTPRequestHandler):
    page = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/" and self.page:
            body = b'<!doctype html><html><head><title>t</title><link rel="icon" href="/static/app.png"></head></html>'
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
        elif self.path in ("/static/app.png", "/favicon.ico"):
            body = ICON
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
        else:
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class FaviconOnly(Handler):
    page = False


def serve(server):
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def setUp(self):
        self.closers = []
        self.page = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self.closers.append(self.page.shutdown)
        tls = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), FaviconOnly))
        d = tempfile.mkdtemp(prefix="vorna-tls-")
        self.addCleanup(shutil.rmtree, d, True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=icon.test",
                        "-keyout", os.path.join(d, "k.pem"), "-out", os.path.join(d, "c.pem")],
                       check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, "c.pem"), os.path.join(d, "k.pem"))
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        self.tls = tls
        self.closers.append(tls.shutdown)
        # Answers every connection with a line that is not HTTP.
        self.other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.other.bind(("127.0.0.1", 0))
        self.other.listen(8)
        threading.Thread(target=self.not_http, daemon=True).start()
        # Accepts into its queue and never answers (both address families).
        self.hang = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.hang.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.hang.bind(("::", 0, 0, 0))
        self.hang.listen(16)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.inst = Instance(env={"TZ": "UTC"}).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def not_http(self):
        while True:
            try:
                c, _ = self.other.accept()
            except OSError:
                return
            try:
                c.sendall(b"SSH-2.0-not-http\r\n")
            finally:
                c.close()

    def tearDown(self):
        self.inst.cleanup()
        for f in self.closers:
            f()
        for s in (self.other, self.hang, self.udp):
            s.close()

    def call(self, method, path, body=None):
        return self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})

    def icons(self, ports, refresh=False):
        r = self.inst.request("POST", "/@admin/api/system/ports/icons", {"ports": ports, "refresh": refresh},
                              {"Cookie": self.cookie}, timeout=60)
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]["icons"]

    def test_page_tls_and_other_listeners(self):
        page = self.page.server_address[1]
        tls = self.tls.server_address[1]
        other = self.other.getsockname()[1]
        udp = self.udp.getsockname()[1]
        items = self.icons([0, page, page, 70000, tls, other, udp])
        self.assertEqual([i["port"] for i in items], [page, tls, other, udp])
        by = {i["port"]: i for i in items}
        self.assertRegex(by[page].get("asset", ""), ASSET, by[page])
        self.assertIs(by[page]["web"], True)
        # The first probe with an icon wins; the https probe may win through the
        # resolver's plain-http variant of /favicon.ico, and then says https.
        self.assertIn(by[page]["protocol"], ("http", "https"), items)
        self.assertRegex(by[tls].get("asset", ""), ASSET, by[tls])
        self.assertEqual(by[tls]["protocol"], "https")
        self.assertNotIn("asset", by[other])
        self.assertTrue(by[other]["error"])
        self.assertEqual(by[udp], {"port": udp, "web": False, "error": "port is not a TCP listener"})

        listed = self.call("GET", "/system/ports").json()["data"]["icons"]
        cached = {i["port"]: i for i in listed}
        self.assertEqual(cached[page]["source"], "cache")
        # The listing takes the first probe address with a record. The race
        # above may have been won by a later probe while an earlier one also
        # finished and kept its own record, so the two can name different
        # files of the same icon; a cached answer must agree with the listing.
        self.assertRegex(cached[page]["asset"], ASSET, cached[page])
        self.assertNotIn(other, cached)
        again = self.icons([page])[0]
        self.assertEqual(again["source"], "cache")
        self.assertEqual(again["asset"], cached[page]["asset"])

        r = self.call("POST", "/system/ports/icons", "[" + " " * 40000 + "]")
        self.assertEqual((r.status, r.json()["msg"]), (400, "invalid request body"))
        r = self.call("GET", "/system/ports/icons")
        self.assertEqual((r.status, r.json()["msg"]), (405, "method not allowed"))

    def test_a_listener_that_never_answers(self):
        port = self.hang.getsockname()[1]
        item = self.icons([port])[0]
        self.assertEqual(item, {"port": port, "web": False, "error": "context deadline exceeded"})


class PortIconsInNamespace(unittest.TestCase):
    def test_port_icons_in_a_network_namespace(self):
        r = run_in_network_namespace(self, INNER, "test_system_port_icons.InsideNamespace")
        self.assertIn("Ran 2 tests", r.stderr)


if __name__ == "__main__":
    unittest.main()
