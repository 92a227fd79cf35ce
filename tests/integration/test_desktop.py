"""The desktop layout, desktop images and website icon routes against the real binary."""

import http.server
import json
import os
import stat
import struct
import threading
import time
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

from harness import Instance

BOUNDARY = "----WebKitFormBoundaryVornaTest01"


def png_bytes(size=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
    tail = chunk(b"IEND", b"")
    if size is None:
        return head + tail
    pad = size - len(head) - len(tail) - 12
    return head + chunk(b"teXt", b"a" * pad) + tail


def multipart(field, data, filename="icon.png", ctype="image/png"):
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{filename}\"\r\n"
            f"Content-Type: {ctype}\r\n\r\n").encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}


def with_lists(d):
    """A reply's layout as the file writes it (empty lists as [])."""
    d = dict(d)
    d["pins"] = d.get("pins") or []
    d["order"] = {k: (v or []) for k, v in d["order"].items()}
    return d


class IconSite(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/":
            body, ctype = b"<html><head><link rel=icon href=/i.png></head><body>hi</body></html>", "text/html"
        elif self.path == "/i.png":
            body, ctype = png_bytes(), "image/png"
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance().start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        self.inst.cleanup()

    def call(self, method, path, body=None, headers=None):
        h = {"Cookie": self.cookie}
        h.update(headers or {})
        return self.inst.request(method, "/@admin/api" + path, body, h)

    def upload(self, data, **kw):
        body, headers = multipart("file", data, **kw)
        return self.call("POST", "/desktop/assets", body, headers)

    def test_fresh_file_and_default_layout(self):
        path = os.path.join(self.inst.data, "desktop.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            raw = f.read()
        self.assertFalse(raw.endswith(b"\n"))
        self.assertIn(b'\n  "version": 11,', raw)
        d = self.call("GET", "/desktop").json()["data"]["desktop"]
        self.assertEqual((d["version"], d["icon_size"], d["wallpaper"], d["wallpaper_id"]),
                         (11, "medium", "wallpaper-4", "wallpaper-4"))
        self.assertEqual((d["wallpaper_rotation_minutes"], d["monitor_enabled"]), (30, True))
        self.assertEqual(json.loads(raw), with_lists(d))

    def test_damaged_file_is_copied_aside_at_start(self):
        path = os.path.join(self.inst.data, "desktop.json")
        self.inst.stop()
        with open(path, "w") as f:
            f.write("{")
        self.inst.start()
        r = self.inst.request("POST", "/@admin/api/login", {"password": "Passw0rd"})
        self.cookie = r.session_cookie()
        copies = [n for n in os.listdir(self.inst.data) if n.startswith("desktop.json.corrupt-")]
        self.assertEqual(len(copies), 1)
        with open(os.path.join(self.inst.data, copies[0])) as f:
            self.assertEqual(f.read(), "{")
        self.assertEqual(self.call("GET", "/desktop").json()["data"]["desktop"]["icon_size"], "medium")

    def test_refusals_and_repairs(self):
        cases = [
            ({"items": {"x": {"id": "y", "type": "folder", "name": "n"}}}, "desktop item id mismatch"),
            ({"items": {"x": {"type": "Folder", "name": "n"}}}, 'unsupported desktop item type "Folder"'),
            ({"wallpaper_rotation_minutes": 1441}, "wallpaper rotation minutes must be between 1 and 1440"),
            ({"items": {"x": {"type": "custom-icon", "name": "n", "links": [{"url": "/apps/my-app/../x"}]}}},
             'desktop item "x" has invalid link URL'),
            ({"items": {"x": {"type": "custom-icon", "name": "n", "links": [{"url": "/apps/my-app%2Fx"}]}}},
             'desktop item "x" has invalid link URL'),
        ]
        for layout, msg in cases:
            r = self.call("POST", "/desktop", {"desktop": layout})
            self.assertEqual(r.status, 400, layout)
            self.assertEqual(r.json()["msg"], "invalid desktop config: " + msg)
        r = self.call("POST", "/desktop", {"desktop": {"items": {"c": {
            "type": "custom-icon", "name": "C", "imageMode": "url",
            "imageUrl": "http://elsewhere:1/@admin/api/icons/x.png",
            "links": [{"name": "Docs", "url": "https://a.example/"}, {"name": "Docs"}, {"url": "/apps/my-app/"}]}}}})
        self.assertEqual(r.status, 200, r.text)
        c = r.json()["data"]["desktop"]["items"]["c"]
        self.assertEqual([l["id"] for l in c["links"]], ["link-1", "link-2", "link-3"])
        self.assertEqual([l["name"] for l in c["links"]], ["Docs", "Docs 2", "Link 3"])
        self.assertEqual(c["imageUrl"], "/@admin/api/icons/x.png")

    def test_uploads_serving_and_cleanup(self):
        ok = self.upload(png_bytes(5242880))
        self.assertEqual(ok.status, 200, ok.text)
        name = ok.json()["data"]["asset"]
        self.assertRegex(name, r"^[0-9a-f]{32}\.png$")
        big = self.upload(png_bytes(5242881))
        self.assertEqual(big.status, 413)
        self.assertEqual(big.json()["msg"], "invalid desktop config: image is too large")
        svg = self.upload(b'<svg xmlns="http://www.w3.org/2000/svg"/>', filename="a.svg", ctype="image/svg+xml")
        self.assertEqual(svg.status, 400)
        self.assertEqual(svg.json()["msg"], "invalid desktop config: unsupported image type")

        r = self.call("GET", "/desktop/assets/" + name, headers={"Range": "bytes=0-7"})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, b"\x89PNG\r\n\x1a\n")
        self.assertEqual(r.header("Content-Type"), "image/png")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

        young = self.upload(png_bytes()).json()["data"]["asset"]
        folder = os.path.join(self.inst.data, "desktop-assets")
        old = time.time() - 3600
        os.utime(os.path.join(folder, name), (old, old))
        r = self.call("POST", "/desktop", {"desktop": {}})
        self.assertEqual(r.status, 200)
        self.assertFalse(os.path.exists(os.path.join(folder, name)))
        self.assertTrue(os.path.exists(os.path.join(folder, young)))
        self.assertEqual(self.call("GET", "/desktop/assets/" + name).status, 404)

    def test_icon_routes(self):
        r = self.call("POST", "/desktop/icon/resolve", {"urls": ["a", "b", "c", "d", "e", "f"]})
        self.assertEqual((r.status, r.json()["msg"]), (400, "too many icon URLs"))
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), IconSite)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{site.server_address[1]}/"
            r = self.call("POST", "/desktop/icon/import", {"urls": [" ", url]})
            self.assertEqual(r.status, 200, r.text)
            d = r.json()["data"]
            self.assertRegex(d["asset"], r"^[0-9a-f]{32}\.png$")
            self.assertEqual(d["protocol"], "http")
            self.assertEqual(self.call("GET", "/desktop/assets/" + d["asset"]).body, png_bytes())
            r = self.call("POST", "/desktop/icon/resolve", {"urls": [url]})
            ref = r.json()["data"]["icons"][0]["asset"]
            served = self.call("GET", "/icons/" + ref)
            self.assertEqual(served.status, 200)
            self.assertEqual(served.header("Cache-Control"), "public, max-age=604800, immutable")
        finally:
            site.shutdown()
            site.server_close()
        cache = os.path.join(self.inst.data, "icon-cache")
        link = "e" * 64 + ".png"
        os.symlink(os.path.join(self.inst.data, "desktop.json"), os.path.join(cache, link))
        self.assertEqual(self.call("GET", "/icons/" + link).status, 404)
        svg = "f" * 64 + ".svg"
        with open(os.path.join(cache, svg), "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg"/>')
        r = self.call("GET", "/icons/" + svg)
        self.assertEqual(r.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox")

    def test_concurrent_saves_and_uploads(self):
        saved = {}

        def save(i):
            r = self.call("POST", "/desktop", {"desktop": {"wallpaper_rotation_minutes": i + 1,
                                                           "items": {f"f{i}": {"type": "folder", "name": f"F{i}"}}}})
            self.assertEqual(r.status, 200, r.text)
            saved[i + 1] = r.json()["data"]["desktop"]

        def upload(_):
            self.assertEqual(self.upload(png_bytes()).status, 200)

        with ThreadPoolExecutor(max_workers=16) as pool:
            jobs = [pool.submit(save if i % 2 == 0 else upload, i) for i in range(200)]
            for j in jobs:
                j.result(timeout=60)
        with open(os.path.join(self.inst.data, "desktop.json")) as f:
            on_disk = json.load(f)
        self.assertIn(on_disk["wallpaper_rotation_minutes"], saved)
        self.assertEqual(on_disk, with_lists(saved[on_disk["wallpaper_rotation_minutes"]]))

    def test_fnos_shortcut_links_use_the_public_id(self):
        def layout(url):
            return {"desktop": {"items": {"custom-icon:fnos:trim.music": {
                "type": "custom-icon", "name": "音乐", "color": "#0ea5e9",
                "links": [{"id": "primary", "name": "默认链接", "url": url, "openMode": "in-app"}],
                "metadata": {"fnos": {"id": "trim.music", "appId": "trim.music", "followApp": True,
                                      "syncName": True, "syncIcon": True, "capabilities": [], "port": 0}}}}}}

        for url in ("/app/music/", "/app/trim.music/x", "/cgi/ThirdParty/trim.music/index.cgi"):
            r = self.call("POST", "/desktop", layout(url))
            self.assertEqual(r.status, 200, (url, r.text))
        r = self.call("POST", "/desktop", layout("/app/photos/"))
        self.assertEqual(r.status, 400)

    def test_link_probe_route(self):
        def probe(body):
            return self.call("POST", "/desktop/links/probe", body)

        # Targets on this host or its metadata service are refused before any connection.
        for url in ("http://127.0.0.1:8080/", "169.254.169.254", "http://169.254.169.254/latest/",
                    "http://localhost:1/", "http://[::1]:8080/", "https://0.0.0.0/"):
            if "://" not in url:
                url = "http://" + url
            r = probe({"url": url, "parentOrigin": f"http://127.0.0.1:{self.inst.port}"})
            self.assertEqual(r.status, 200, r.text)
            self.assertEqual(r.json()["data"], {"status": "failed", "result": "failed", "reason": "blocked-target"}, url)
        refusals = [
            ({"url": "ftp://x"}, "only http and https urls are supported"),
            ({"url": ""}, "url is required"),
            ({"url": "  "}, "url is required"),
            ({}, "url is required"),
            ({"url": "http://u:p@example.test/"}, "url userinfo is not supported"),
            ({"url": "http://example.test/", "parentOrigin": "ftp://admin"}, "parent origin must use http or https"),
            ({"url": 5}, "invalid request body"),
            ("[1,2", "invalid request body"),
        ]
        for body, msg in refusals:
            if isinstance(body, str):
                r = self.call("POST", "/desktop/links/probe", body.encode(), {"Content-Type": "application/json"})
            else:
                r = probe(body)
            self.assertEqual(r.status, 400, body)
            self.assertEqual(r.json()["msg"], msg, body)
        big = probe({"url": "http://example.test/", "pad": "x" * 9000})
        self.assertIn(big.status, (400, 413))
        anon = self.inst.request("POST", "/@admin/api/desktop/links/probe", {"url": "http://example.test/"})
        self.assertEqual(anon.status, 401)


if __name__ == "__main__":
    unittest.main()
