"""Moving data in and out of the host through the real binary: chunked and
batch uploads, transfers, archives and the task center that tracks downloads."""

import base64
import json
import os
import stat
import time
import unittest
import urllib.parse
import uuid
import zipfile

from harness import SignedInCase

MiB = 1 << 20


def multipart(fields, part=None):
    boundary = uuid.uuid4().hex
    out = bytearray()
    for k, v in fields.items():
        out += f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
    if part is not None:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="part"; filename="blob"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        out += part + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


class TransferRoutes(SignedInCase):
    def part(self, fields, data):
        body, ctype = multipart(fields, data)
        return self.api("POST", "/files/upload", body, {"Content-Type": ctype})

    def test_chunked_upload_out_of_order(self):
        data = os.urandom(12 * MiB)
        chunk = lambda n: data[n * 5 * MiB:(n + 1) * 5 * MiB]
        st, j = self.part({"part_no": 2, "dir": self.home, "name": "big.bin", "total_size": len(data)}, chunk(2))
        self.assertEqual(st, 200, j)
        uid = j["data"]["upload_id"]
        for n in (0, 1, 1):
            st, j = self.part({"upload_id": uid, "part_no": n}, chunk(n))
            self.assertEqual(st, 200, j)
        self.assertEqual(j["data"]["received"], len(data))
        st, j = self.part({"upload_id": uid, "part_no": 3}, b"x")
        self.assertEqual((st, j["msg"]), (400, "分片序号无效"))
        st, j = self.api("POST", "/files/upload/finish", {"upload_id": uid, "action": ""})
        self.assertEqual(st, 200, j)
        with open(os.path.join(self.home, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vorna-upload-tmp")))

        # A short part is refused; without it nothing is installed.
        st, j = self.part({"part_no": 0, "dir": self.home, "name": "short.bin", "total_size": 6 * MiB},
                          data[:5 * MiB - 1])
        self.assertEqual((st, j["msg"]), (400, "分片大小不符：第 0 片应为 5242880 字节，收到 5242879 字节"))
        st, j = self.part({"part_no": 1, "dir": self.home, "name": "short.bin", "total_size": 6 * MiB}, data[:MiB])
        uid = j["data"]["upload_id"]
        st, j = self.api("POST", "/files/upload/finish", {"upload_id": uid, "action": ""})
        self.assertEqual((st, j["msg"]), (400, "upload incomplete"))
        self.assertFalse(os.path.exists(os.path.join(self.home, "short.bin")))

    def test_chunked_upload_part_longer_than_its_slot(self):
        # 5 MiB + 10 bytes: a part 0 of 5 MiB + 5 would spill into part 1.
        data = os.urandom(5 * MiB + 10)
        st, j = self.part({"part_no": 1, "dir": self.home, "name": "exact.bin", "total_size": len(data)},
                          data[5 * MiB:])
        self.assertEqual(st, 200, j)
        uid = j["data"]["upload_id"]
        st, j = self.part({"upload_id": uid, "part_no": 0}, data[:5 * MiB] + b"XXXXX")
        self.assertEqual((st, j["msg"]), (400, "分片大小不符：第 0 片应为 5242880 字节，收到超过 5242880 字节"))
        st, j = self.part({"upload_id": uid, "part_no": 0}, data[:5 * MiB])
        self.assertEqual((st, j["data"]["received"]), (200, len(data)))
        st, j = self.api("POST", "/files/upload/finish", {"upload_id": uid, "action": ""})
        self.assertEqual(st, 200, j)
        with open(os.path.join(self.home, "exact.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_killed_upload_is_swept_by_the_next_run(self):
        st, j = self.part({"part_no": 0, "dir": self.home, "name": "cut.bin", "total_size": 6 * MiB},
                          os.urandom(5 * MiB))
        self.assertEqual(st, 200, j)
        staging = os.path.join(self.home, ".vorna-upload-tmp")
        [name] = os.listdir(staging)
        self.inst.proc.kill()
        self.inst.proc.wait()
        # Left for longer than any upload may stay idle.
        old = time.time() - 2 * 3600
        os.utime(os.path.join(staging, name), (old, old))
        self.inst.start()
        # The start-up sweep reports when it is done.
        deadline = time.time() + 20
        while "removed 1 leftover work entries" not in self.inst.log_text() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("removed 1 leftover work entries", self.inst.log_text())
        self.assertFalse(os.path.exists(staging))

    def test_batch_and_transfer(self):
        files = [{"name": f"f{i}", "size": 1, "data": "eA=="} for i in range(25)]
        st, j = self.api("POST", "/files/upload/batch", {"dir": self.home, "files": files})
        self.assertEqual((st, j["msg"]), (400, "too many files in upload batch"))
        st, j = self.api("POST", "/files/upload/batch", {"dir": self.home, "files": [
            {"name": "D/a.txt", "size": 1, "data": base64.b64encode(b"a").decode()},
            {"name": "bad", "size": 5, "data": base64.b64encode(b"abc").decode()}]})
        self.assertEqual(st, 200, j)
        self.assertEqual((j["data"]["success"], j["data"]["failed"]), (1, 1))
        self.assertEqual(j["data"]["files"][1]["error"], "upload size mismatch")

        d = os.path.join(self.home, "D")
        os.makedirs(d + "/sub")
        st, j = self.api("POST", "/files/transfer", {"operation": "Copy", "paths": [d], "dest_dir": self.home})
        self.assertEqual((st, j["msg"]), (400, "invalid transfer operation"))
        st, j = self.api("POST", "/files/transfer", {"operation": "copy", "paths": [d], "dest_dir": d + "/sub"})
        self.assertEqual(j["data"]["results"][0]["error"],
                         "不能把文件夹复制或移动到它自己的子目录中，请选择其他目标位置。")
        st, j = self.api("POST", "/files/transfer",
                         {"operation": "copy", "conflict": "keep", "paths": [d], "dest_dir": self.home})
        self.assertEqual(j["data"]["results"][0]["destination"], d + "_1")
        self.assertTrue(os.path.isfile(d + "_1/a.txt"))

    def test_archives(self):
        d = os.path.join(self.home, "D")
        os.makedirs(d)
        with open(d + "/a.txt", "w") as f:
            f.write("a")
        st, j = self.api("POST", "/files/compress", {"paths": [d], "name": "backup", "format": "zip"})
        self.assertEqual(st, 200, j)
        self.assertEqual(j["data"]["path"], os.path.join(self.home, "backup.zip"))
        with zipfile.ZipFile(j["data"]["path"]) as z:
            self.assertEqual(z.namelist(), ["D/", "D/a.txt"])
            self.assertIsNone(z.testzip())
        st, j = self.api("POST", "/files/compress", {"paths": [d], "name": "x", "format": "rar"})
        self.assertEqual((st, j["msg"]), (400, "不支持的压缩格式: rar"))

        evil = os.path.join(self.home, "evil.zip")
        with zipfile.ZipFile(evil, "w") as z:
            z.writestr("../x", "x")
        st, j = self.api("POST", "/files/extract", {"path": evil, "dest_dir": self.home + "/out"})
        self.assertEqual((st, j["msg"]), (400, "解压失败: 压缩包包含越界路径: ../x"))
        self.assertFalse([n for n in os.listdir(self.home) if n.startswith(".vorna-extract-")])
        st, j = self.api("POST", "/files/extract", {"path": self.home + "/backup.zip", "dest_dir": d})
        self.assertEqual((st, j["msg"]), (400, "解压目标目录非空，请选择一个空目录"))
        st, j = self.api("POST", "/files/extract", {"path": self.home + "/backup.zip", "dest_dir": self.home + "/u"})
        self.assertEqual(st, 200, j)
        with open(self.home + "/u/D/a.txt") as f:
            self.assertEqual(f.read(), "a")

    def test_task_center_tracks_downloads(self):
        p = os.path.join(self.home, "f<1>.bin")
        with open(p, "wb") as f:
            f.write(os.urandom(300000))
        r = self.api("GET", "/files/download?path=" + urllib.parse.quote(p, safe=""), raw=True)
        self.assertEqual(r.status, 200)
        # The last byte can reach the client before the server's loop marks
        # the task finished: wait (bounded) for that.
        deadline = time.monotonic() + 10
        while True:
            st, j = self.api("GET", "/tasks")
            tasks = j["data"]["tasks"]
            if time.monotonic() > deadline or any(t.get("state") == "success" for t in tasks):
                break
            time.sleep(0.05)
        self.assertEqual(len(tasks), 1)
        t = tasks[0]
        self.assertEqual((t["kind"], t["title"], t["state"], t["current"], t["unit"]),
                         ("download", "f<1>.bin", "success", 300000, "bytes"))
        hist = os.path.join(self.inst.data, "tasks.jsonl")
        self.assertEqual(stat.S_IMODE(os.stat(hist).st_mode), 0o600)
        with open(hist) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        self.assertIn("f\\u003c1\\u003e.bin", lines[0])

        st, j = self.api("POST", "/tasks", {"kind": "copy", "title": "c", "total": 2, "unit": "files"})
        tid = j["data"]["id"]
        st, j = self.api("PATCH", "/tasks/" + tid, {"title": "t2", "state": "done"})
        self.assertEqual((st, j["msg"]), (400, "invalid task state"))
        st, j = self.api("DELETE", "/tasks/" + tid)
        self.assertEqual((st, j["msg"]), (409, "running task cannot be deleted"))
        st, j = self.api("GET", "/tasks")
        # Both tasks may carry the same second; find the copy task by its id.
        self.assertEqual(next(t for t in j["data"]["tasks"] if t["id"] == tid)["title"], "t2")
        r = self.api("PUT", "/tasks/" + tid, raw=True)
        self.assertEqual((r.status, r.text.strip()), (404, "404 page not found"))


if __name__ == "__main__":
    unittest.main()
