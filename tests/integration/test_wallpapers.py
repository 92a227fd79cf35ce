"""The wallpaper library and the daily tip against the real binary: the built-ins under a
custom admin path, a user folder with a preview per picture, oversized pictures refused
without the server's memory growing, the single-flight refresh, the fallback of a
deleted selection, and GET /tips."""

import hashlib
import os
import struct
import threading
import time
import unittest
import zlib

from harness import Instance


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(w, h, rgb=(10, 120, 200)):
    row = b"\x00" + bytes(rgb) * w
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * h)) + chunk(b"IEND", b""))


def huge_png(path, w, h):
    """A real w×h grey PNG, compressed as it is written (a few MiB on disk)."""
    comp = zlib.compressobj(9)
    row = b"\x00" + b"\x00" * w
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)))
        data = bytearray()
        for _ in range(h):
            data += comp.compress(row)
            if len(data) > (1 << 20):
                f.write(chunk(b"IDAT", bytes(data)))
                data = bytearray()
        data += comp.flush()
        f.write(chunk(b"IDAT", bytes(data)) + chunk(b"IEND", b""))


def jpeg_like_png(path):
    """A small picture under a .JPG name: the content decides the format."""
    with open(path, "wb") as f:
        f.write(png(1920, 1080))


def rss_high_water_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class WallpaperTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance().start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()
        self.folder = os.path.join(self.inst.data, "wallpapers")

    def tearDown(self):
        self.inst.cleanup()

    def call(self, method, path, body=None, base="/@admin"):
        return self.inst.request(method, base + "/api" + path, body, {"Cookie": self.cookie})

    def wait_idle(self):
        for _ in range(400):
            d = self.call("GET", "/wallpapers").json()["data"]
            if not d["scanning"] and d["scan"]["scanned_at"]:
                return d
            time.sleep(0.05)
        self.fail("the start-up scan did not finish")

    def test_builtins_under_a_custom_admin_path_and_a_user_folder(self):
        d = self.wait_idle()
        self.assertEqual([w["id"] for w in d["wallpapers"]], [f"wallpaper-{i}" for i in range(1, 7)])
        self.assertEqual(d["wallpapers"][3]["url"], "/@admin/wallpapers/wallpaper-4_1.webp")
        self.assertEqual((d["scan"]["user"], d["scan"]["total"], d["directory"]), (0, 6, self.folder))
        for w in d["wallpapers"]:
            r = self.inst.request("GET", w["thumbnail_url"])
            self.assertEqual(r.status, 200, w["thumbnail_url"])
            self.assertEqual(r.body[8:12], b"WEBP")

        os.makedirs(os.path.join(self.folder, "sub"))
        jpeg_like_png(os.path.join(self.folder, "sub", "Sunset Beach.JPG"))
        with open(os.path.join(self.folder, "square.png"), "wb") as f:
            f.write(png(1000, 1000))
        r = self.call("POST", "/admin-path", {"admin_base_path": "/console"})
        self.assertEqual(r.status, 200, r.text)
        r = self.call("POST", "/wallpapers/refresh", {}, base="/console")
        self.assertEqual(r.status, 200, r.text)
        d = r.json()["data"]
        self.assertEqual(d["wallpapers"][0]["url"], "/console/wallpapers/wallpaper-1.webp")
        self.assertEqual(d["wallpapers"][0]["thumbnail_url"], "/console/wallpapers/.thumb/wallpaper-1256.webp")
        users = {w["label"]: w for w in d["wallpapers"] if w["source"] == "user"}
        sunset = users["Sunset Beach"]
        self.assertEqual(sunset["id"], "user-" + hashlib.sha256(b"sub/Sunset Beach.JPG").hexdigest()[:16])
        self.assertEqual(sunset["file_name"], "sub/Sunset Beach.JPG")
        self.assertEqual(sunset["url"], "/console/api/wallpapers/files/" + sunset["id"])
        thumb = self.inst.request("GET", sunset["thumbnail_url"], headers={"Cookie": self.cookie})
        self.assertEqual((thumb.status, thumb.header("Content-Type")), (200, "image/jpeg"))
        self.assertEqual(thumb.body[:3], b"\xff\xd8\xff")
        sof = thumb.body.index(b"\xff\xc0")
        self.assertEqual(struct.unpack(">HH", thumb.body[sof + 5:sof + 9]), (180, 320))
        full = self.inst.request("GET", sunset["url"], headers={"Cookie": self.cookie, "Range": "bytes=0-7"})
        self.assertEqual(full.status, 206)
        self.assertEqual(full.body, b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.inst.request("GET", "/console/api/wallpapers/files/wallpaper-1",
                                           headers={"Cookie": self.cookie}).status, 404)
        self.assertEqual(self.inst.request("GET", sunset["url"]).status, 401)

    def test_limits_memory_and_the_single_flight_refresh(self):
        self.wait_idle()
        os.makedirs(self.folder, exist_ok=True)
        open(os.path.join(self.folder, "empty.png"), "wb").close()
        with open(os.path.join(self.folder, "big.jpg"), "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)
        with open(os.path.join(self.folder, "wide.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 32769, 4, 8, 2, 0, 0, 0)))
        huge_png(os.path.join(self.folder, "giant.png"), 20000, 20000)
        for i in range(16):
            with open(os.path.join(self.folder, f"p{i:02}.png"), "wb") as f:
                f.write(png(1600, 1200, (i * 10, 50, 90)))

        answers = []
        def refresh():
            answers.append(self.call("POST", "/wallpapers/refresh", {}))
        first = threading.Thread(target=refresh)
        first.start()
        for _ in range(400):
            if self.call("GET", "/wallpapers").json()["data"]["scanning"]:
                break
            time.sleep(0.005)
        second = self.call("POST", "/wallpapers/refresh", {})
        first.join()
        self.assertEqual(second.status, 409, second.text)
        self.assertEqual(second.json()["code"], 0)
        self.assertTrue(second.json()["data"]["scanning"])
        d = answers[0].json()["data"]
        self.assertEqual(answers[0].status, 200)
        self.assertEqual((d["scan"]["invalid"], d["scan"]["user"]), (3, 17))
        giant = [w for w in d["wallpapers"] if w["label"] == "giant"][0]
        self.assertIn("100 megapixels", giant["thumbnail_error"])
        self.assertNotIn("thumbnail_url", giant)
        # A sanitizer's shadow memory and quarantine inflate the figure; the bound
        # is for the real build.
        if os.environ.get("VORNA_SANITIZED") != "1":
            self.assertLess(rss_high_water_kib(self.inst.proc.pid), 200 * 1024)

    def test_deleted_selection_falls_back_to_the_default(self):
        self.wait_idle()
        os.makedirs(self.folder, exist_ok=True)
        for name in ("a.png", "b.png"):
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(png(64, 36))
        d = self.call("POST", "/wallpapers/refresh", {}).json()["data"]
        chosen = [w["id"] for w in d["wallpapers"] if w["label"] == "a"][0]
        layout = d["desktop"]
        layout.update({"wallpaper": chosen, "wallpaper_id": chosen, "wallpaper_rotation_enabled": True,
                       "wallpaper_rotation_minutes": 15})
        r = self.call("POST", "/desktop", {"desktop": layout})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json()["data"]["desktop"]["wallpaper_source"], "user")
        unknown = dict(layout, wallpaper="user-0000000000000000", wallpaper_id="user-0000000000000000")
        r = self.call("POST", "/desktop", {"desktop": unknown})
        self.assertEqual((r.status, r.json()["msg"]),
                         (400, 'invalid desktop config: wallpaper "user-0000000000000000" is not available'))
        os.remove(os.path.join(self.folder, "a.png"))
        d = self.call("POST", "/wallpapers/refresh", {}).json()["data"]["desktop"]
        self.assertEqual((d["wallpaper"], d["wallpaper_id"], d["wallpaper_source"]), ("wallpaper-4", "wallpaper-4", "builtin"))
        self.assertEqual((d["wallpaper_rotation_enabled"], d["wallpaper_rotation_minutes"]), (True, 15))
        self.assertTrue(d["wallpaper_last_rotated_at"])

    def test_open_folder_on_a_headless_host_and_the_tip(self):
        r = self.call("POST", "/wallpapers/open", {})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["data"], {"opened": False, "path": self.folder, "fallback": "files"})
        r = self.call("GET", "/tips")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        tip = r.json()["data"]["tip"]
        self.assertRegex(tip["id"], r"^tip_00[1-7]$")
        self.assertIsNone(tip["meta"])


if __name__ == "__main__":
    unittest.main()
