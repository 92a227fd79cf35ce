"""The file manager's routes through the real binary: listing, operations,
content, media ranges, downloads and favourites, behind a login."""

import json
import os
import unittest
import urllib.parse

from harness import SignedInCase


class FileRoutes(SignedInCase):
    def q(self, p):
        return urllib.parse.quote(p, safe="")

    def test_requires_login(self):
        r = self.inst.request("GET", "/@admin/api/files/list")
        self.assertEqual(r.status, 401)

    def test_list_operations_and_content(self):
        h = self.home
        # Without a path the listing starts at $HOME.
        st, j = self.api("GET", "/files/list")
        self.assertEqual((st, j["data"]["path"], j["data"]["entries"]), (200, h, []))
        self.assertEqual(self.api("POST", "/files/mkdir", {"path": h + "/t/sub"})[0], 200)
        self.assertEqual(self.api("POST", "/files/touch", {"path": h + "/t/a.txt"})[0], 200)
        os.symlink("sub", h + "/t/to-sub")
        os.symlink("missing", h + "/t/broken")
        with open(h + "/t/.dot", "w") as f:
            f.write("x")
        st, j = self.api("GET", "/files/list?path=" + self.q(f"  {h}/t/../t  "))
        self.assertEqual(st, 200)
        d = j["data"]
        self.assertEqual(d["path"], h + "/t")
        names = [e["name"] for e in d["entries"]]
        self.assertEqual(names, ["sub", "to-sub", ".dot", "a.txt", "broken"])
        by = {e["name"]: e for e in d["entries"]}
        self.assertTrue(by["to-sub"]["is_dir"] and by["to-sub"]["is_symlink"])
        self.assertEqual(by["to-sub"]["link_target"], "sub")
        self.assertTrue(by["broken"]["link_broken"])
        self.assertTrue(by[".dot"]["hidden"])
        self.assertRegex(by["sub"]["mode"], r"^d[rwx-]{9}$")

        # Write, read back, refuse bad base64 without touching the file.
        self.assertEqual(self.api("POST", "/files/write", {"path": h + "/t/a.txt", "content": "你好"})[0], 200)
        st, j = self.api("POST", "/files/write", {"path": h + "/t/a.txt", "content": "***", "b64": True})
        self.assertEqual((st, j["msg"]), (400, "内容解码失败"))
        st, j = self.api("GET", "/files/read?path=" + self.q(h + "/t/a.txt"))
        self.assertEqual((j["data"]["content"], j["data"]["binary"]), ("你好", False))

        # Copy into itself is refused; rename onto a taken name is refused.
        st, j = self.api("POST", "/files/copy", {"paths": [h + "/t"], "dest_dir": h + "/t/sub"})
        self.assertEqual(st, 400)
        self.assertIn("自己的子目录", j["msg"])
        self.api("POST", "/files/touch", {"path": h + "/t/b.txt"})
        st, j = self.api("POST", "/files/rename", {"path": h + "/t/b.txt", "new_name": "a.txt"})
        self.assertEqual((st, j["msg"]), (400, "目标已存在: a.txt"))
        with open(h + "/t/a.txt", encoding="utf-8") as f:
            self.assertEqual(f.read(), "你好")

        st, j = self.api("POST", "/files/chmod", {"path": h + "/t/a.txt", "mode": "0755"})
        self.assertEqual(st, 200)
        st, j = self.api("GET", "/files/stat?path=" + self.q(h + "/t/a.txt"))
        self.assertEqual((j["data"]["mode"], j["data"]["perm"], j["data"]["platform"]), ("-rwxr-xr-x", "0755", "linux"))
        st, j = self.api("POST", "/files/chmod", {"path": h + "/t/a.txt", "mode": "1777"})
        self.assertEqual((st, j["msg"]), (400, "权限格式无效，应为 3 位八进制，如 755"))

        st, j = self.api("POST", "/files/delete", {"paths": [h + "/t/b.txt", "", h + "/t/sub"]})
        self.assertEqual((st, j["msg"]), (400, "部分删除失败: "))
        self.assertFalse(os.path.exists(h + "/t/b.txt") or os.path.exists(h + "/t/sub"))

    def test_media_download_and_favourites(self):
        p = os.path.join(self.home, "clip.mp4")
        data = bytes(range(256)) * 40
        with open(p, "wb") as f:
            f.write(data)
        r = self.api("GET", "/files/media?path=" + self.q(p), headers={"Range": "bytes=0-99"}, raw=True)
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, data[:100])
        self.assertEqual(r.header("Content-Security-Policy"), "sandbox")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        r = self.api("HEAD", "/files/media?path=" + self.q(p), raw=True)
        self.assertEqual((r.status, r.body, r.header("Content-Length")), (200, b"", str(len(data))))
        r = self.api("GET", "/files/media?path=" + self.q(p + ".nope"), raw=True)
        self.assertEqual(r.status, 415)
        r = self.api("GET", "/files/download?path=" + self.q(p), raw=True)
        self.assertEqual((r.status, r.body), (200, data))
        self.assertEqual(r.header("Content-Disposition"), "attachment; filename*=UTF-8''clip.mp4")
        st, j = self.api("GET", "/files/download?path=" + self.q(self.home))
        self.assertEqual((st, j["msg"]), (400, "暂不支持下载目录"))

        st, j = self.api("POST", "/files/favorites", {"favorites": [{"name": "", "path": " /srv "}]})
        self.assertEqual(j["data"]["favorites"], [{"name": "/srv", "path": "/srv"}])
        st, j = self.api("POST", "/files/open", {"paths": ["x", " x", "X", ""]})
        self.assertEqual(j["data"]["paths"], ["x", "X"])
        with open(os.path.join(self.inst.data, "config.json"), encoding="utf-8") as f:
            cfg = json.load(f)
        self.assertEqual(cfg["file_open_files"], ["x", "X"])
        st, j = self.api("GET", "/files/users")
        self.assertEqual(j["data"]["platform"], "linux")
        self.assertIn("root", j["data"]["users"])


if __name__ == "__main__":
    unittest.main()
