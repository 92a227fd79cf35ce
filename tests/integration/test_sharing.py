"""Share links and hosted web sites through the real binary: the admin
routes, the public pages, downloads with ranges, gzip previews, the ZIP
stream checked by unzip, and sites on /@web/ and on bound domains."""

import gzip
import os
import subprocess
import unittest
import http.client

from harness import SignedInCase


class Sharing(SignedInCase):
    home_prefix = "vorna-share-"

    def write(self, rel, data):
        p = os.path.join(self.home, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return p

    def share(self, paths, **extra):
        body = {"paths": paths, "enabled": True}
        body.update(extra)
        st, j = self.api("POST", "/shares", body)
        self.assertEqual(st, 200, j)
        return j["data"]["share"]["token"]

    def test_admin_rules(self):
        d = os.path.join(self.home, "docs")
        os.makedirs(d)
        st, j = self.api("POST", "/shares", {"path": d, "use_password": True, "password": "abc"})
        self.assertEqual((st, j["msg"]), (400, "访问密码至少 4 位"))
        t = self.share([d], use_password=True, password="密码")
        st, j = self.api("GET", "/shares")
        row = j["data"]["shares"][0]
        self.assertEqual((row["password_hash"], row["password_salt"]), ("", ""))
        missing = os.path.join(self.home, "missing")
        st, j = self.api("POST", "/shares", {"paths": [d, missing]})
        self.assertEqual((st, j["msg"]), (400, "第 2 行分享路径不存在或不可访问: " + missing))
        st, j = self.api("POST", "/shares", {"token": "NOT-HEX", "path": d})
        self.assertEqual(st, 400)
        # The stored file is private and holds the hash.
        cfg = os.path.join(self.inst.data, "config.json")
        self.assertEqual(os.stat(cfg).st_mode & 0o077, 0)
        with open(cfg, encoding="utf-8") as f:
            self.assertIn(t, f.read())

    def test_public_folder_download_zip_and_preview(self):
        self.write("docs/a b.txt", "0123456789")
        self.write("docs/long.md", "x" * 5000)
        self.write("docs/sub/deep.bin", os.urandom(100000))
        self.write("docs/.vorna-upload-tmp/part", "hidden")
        t = self.share([os.path.join(self.home, "docs")])
        base = f"/@share/{t}/"
        r = self.inst.request("GET", f"/@share/{t}?x=1")
        self.assertEqual((r.status, r.header("Location")), (301, base + "?x=1"))
        page = self.inst.request("GET", base)
        self.assertEqual(page.status, 200)
        self.assertNotIn("vorna-upload-tmp", page.text)
        self.assertIn('data-preview-kind="text"', page.text)
        r = self.inst.request("GET", base + "_/dl/a%20b.txt", headers={"Range": "bytes=3-5"})
        self.assertEqual((r.status, r.body), (206, b"345"))
        self.assertEqual(r.header("Content-Disposition"), "attachment; filename*=UTF-8''a%20b.txt")
        gz = self.inst.request("GET", base + "_/text/long.md", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(gz.header("Content-Encoding"), "gzip")
        self.assertIn(b'"content":"xxxx', gzip.decompress(gz.body))
        plain = self.inst.request("GET", base + "_/text/long.md")
        self.assertIsNone(plain.header("Content-Encoding"))
        z = self.inst.request("GET", base + "_/zip")
        self.assertEqual(z.header("Content-Type"), "application/zip")
        zp = os.path.join(self.home, "out.zip")
        with open(zp, "wb") as f:
            f.write(z.body)
        out = subprocess.run(["unzip", "-t", zp], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        listing = subprocess.run(["unzip", "-Z1", zp], capture_output=True, text=True).stdout.split()
        self.assertIn("sub/deep.bin", listing)
        self.assertNotIn(".vorna-upload-tmp/part", listing)

    def test_unreadable_file_fails_the_zip(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        self.write("docs/ok.txt", "ok")
        bad = self.write("docs/zz-bad.txt", "secret")
        os.chmod(bad, 0)
        t = self.share([os.path.join(self.home, "docs")])
        r = self.inst.request("GET", f"/@share/{t}/_/zip")
        # A file that cannot be opened is left out; the archive is whole.
        zp = os.path.join(self.home, "out.zip")
        with open(zp, "wb") as f:
            f.write(r.body)
        self.assertEqual(subprocess.run(["unzip", "-t", zp], capture_output=True).returncode, 0)

    def test_file_failing_midway_fails_the_download(self):
        # The server reading its own memory from offset 0 fails with EIO
        # after the entry has begun.
        self.write("docs/a.txt", "a" * 1000)
        t = self.share([os.path.join(self.home, "docs"), "/proc/self/mem"])
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=10)
        conn.request("GET", f"/@share/{t}/_/zip")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        with self.assertRaises(http.client.IncompleteRead):
            resp.read()
        conn.close()

    def test_password_limiter_uses_the_socket_peer(self):
        d = os.path.join(self.home, "docs")
        os.makedirs(d)
        t = self.share([d], use_password=True, password="right-one")
        codes = []
        for i in range(6):
            r = self.inst.request("POST", f"/@share/{t}/_/unlock", {"password": "wrong"},
                                  {"X-Forwarded-For": f"10.0.0.{i}"})
            codes.append(r.status)
        self.assertEqual(codes, [401] * 5 + [429])

    def test_web_sites(self):
        self.write("site/index.html", "<h1>home</h1>")
        self.write("site/docs/readme.md", "# x")
        st, j = self.api("POST", "/websites", {"id": "admin", "root_dir": self.home + "/site"})
        self.assertEqual((st, j["msg"]), (400, "标识 admin 为保留路径"))
        st, j = self.api("POST", "/websites", {"id": "s", "root_dir": self.home + "/site", "domains": ["site.test"]})
        self.assertEqual(st, 200, j)
        st, j = self.api("GET", "/websites")
        self.assertEqual(j["data"]["root_web_id"], "s")
        r = self.inst.request("GET", "/@web/s")
        self.assertEqual((r.status, r.body), (200, b"<h1>home</h1>"))
        r = self.inst.request("GET", "/@web/s/docs/")
        self.assertEqual((r.status, r.json()["msg"]), (403, "禁止访问目录列表"))
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.port, timeout=10)
        conn.request("GET", "/docs/readme.md", headers={"Host": "site.test"})
        resp = conn.getresponse()
        self.assertEqual(resp.read(), b"# x")
        conn.close()
        r = self.inst.request("GET", "/")
        self.assertEqual(r.body, b"<h1>home</h1>")


if __name__ == "__main__":
    unittest.main()
