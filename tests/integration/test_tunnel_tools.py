"""Tool downloads through the real program: release documents, checksum files
and assets from the loopback release fake (tests/fakes/release-server), the
fake tool (an ELF program) packed as the release assets, and accelerators
played by the same fake on other ports."""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes", "release-server"))

import release_server as rs  # noqa: E402
import test_tunnels  # noqa: E402

FRP_REPO = "fatedier/frp"
CF_REPO = "cloudflare/cloudflared"
TAG = "v0.71.0"


class ToolCase(test_tunnels.TunnelCase):
    accelerator_form = "prefix"

    def setUp(self):
        self.origin = rs.ReleaseServer().start()
        self.accel = rs.ReleaseServer(role="accelerator", origin=self.origin).start()
        self.other = rs.ReleaseServer(log=self.origin.log).start()  # a second port for redirects
        proxy = self.accel.base + ("/" if self.accelerator_form == "prefix" else "/get?u={url}")
        self.extra_env = {"VORNA_RELEASE_API": self.origin.base + "/api",
                          "VORNA_RELEASE_DOWNLOAD": self.origin.base,
                          "VORNA_GITHUB_PROXY": proxy}
        self.addCleanup(self.origin.close)
        self.addCleanup(self.accel.close)
        self.addCleanup(self.other.close)
        super().setUp()

    def frp_release(self, tag=TAG, tool=None, **kw):
        self.tool_image = tool or rs.tool_bytes(tag)
        name = rs.frp_asset_name(tag)
        self.frp_asset = name
        return self.origin.add_release(FRP_REPO, tag, {name: rs.frp_archive(tag, self.tool_image)},
                                       checksums="frp_sha256_checksums.txt", **kw)

    def save_frpc(self, extra=None, apply=True):
        body = {"config_text": "serverAddr = \"x.test\"\n", "apply": apply}
        body.update(extra or {})
        code, reply = self.api("PUT", "/tunnels/frpc/instances/default/config", body)
        s = reply.get("data", {}).get("tunnel", {})
        self.track(s.get("guard_pid"), s.get("child_pid"))
        return code, reply

    def failed_with(self, service="frpc"):
        s = self.status(service)
        self.assertNotEqual(s["state"], "running", s)
        return s.get("last_error", "")

    def no_work_folders(self):
        app = self.data("app")
        left = [n for n in os.listdir(app) if n.startswith(".download-")] if os.path.isdir(app) else []
        self.assertEqual(left, [])

    def requests(self, role=None):
        return [r for r in self.origin.log.all() if role is None or r["role"] == role]


class FirstDownload(ToolCase):
    def test_frpc_is_fetched_verified_installed_and_run(self):
        self.frp_release()
        asset_path = f"/{FRP_REPO}/releases/download/{TAG}/{self.frp_asset}"
        checksum_path = f"/{FRP_REPO}/releases/download/{TAG}/frp_sha256_checksums.txt"
        # The checksum file moves to another port: the token must not follow.
        self.other.files[checksum_path] = self.origin.files[checksum_path]
        self.origin.faults[checksum_path] = ("redirect", self.other.base + checksum_path)
        code, reply = self.save_frpc()
        self.assertEqual(code, 200, reply)
        s = self.wait_state("running")
        exe = self.data("frpc", "frpc")
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.tool_image)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)
        self.assertEqual(os.readlink(f"/proc/{s['child_pid']}/exe"), exe)
        with open(exe + ".version") as f:
            self.assertEqual(f.read().strip(), TAG)
        self.no_work_folders()

        log = self.requests()
        with_token = [(r["port"], r["path"]) for r in log if "authorization" in r["headers"]]
        for r in log:
            if "authorization" in r["headers"]:
                self.assertEqual(r["headers"]["authorization"], "Bearer gh-secret-token")
        self.assertEqual(sorted(set(with_token)),
                         sorted({(self.origin.port, f"/api/repos/{FRP_REPO}/releases/tags/{TAG}"),
                                 (self.origin.port, checksum_path)}))
        self.assertTrue(any(r["port"] == self.other.port and r["path"] == checksum_path for r in log))
        # The asset comes from whichever source ranked first: the origin or the accelerator.
        self.assertTrue(any(r["path"].endswith(asset_path) and "range" not in r["headers"] for r in log))
        self.assertTrue(any(r["headers"].get("range") == "bytes=0-0" for r in log))
        self.assertTrue(all(r["headers"].get("user-agent") == "Vorna" for r in log))

    def test_a_lying_source_is_skipped_and_mirrors_never_serve_metadata(self):
        self.frp_release()
        asset_path = f"/{FRP_REPO}/releases/download/{TAG}/{self.frp_asset}"
        self.origin.faults[asset_path] = "wrong"   # the direct source lies
        self.accel.faults[asset_path] = "slowprobe"  # so it ranks first
        self.accel.tamper = True                     # and the mirror would lie about metadata
        code, reply = self.save_frpc()
        self.assertEqual(code, 200, reply)
        self.wait_state("running")
        logs = self.inst.log_text()
        good = rs.sha256(rs.frp_archive(TAG, self.tool_image))
        bad = rs.sha256(bytes(b ^ 0x5A for b in rs.frp_archive(TAG, self.tool_image)))
        self.assertIn(f"[frpc] 下载源失败 {self.origin.base}{asset_path}: SHA-256 校验失败: 期望 {good}，实际 {bad}",
                      logs)
        accel = [r["path"] for r in self.requests("accelerator")]
        self.assertTrue(accel)
        self.assertTrue(all(asset_path in p for p in accel), accel)
        self.assertTrue(all("authorization" not in r["headers"] for r in self.requests("accelerator")))
        with open(self.data("frpc", "frpc"), "rb") as f:
            self.assertEqual(f.read(), self.tool_image)
        self.no_work_folders()


class TemplateAccelerator(ToolCase):
    accelerator_form = "template"

    def test_template_form_carries_the_asset(self):
        self.frp_release()
        asset_path = f"/{FRP_REPO}/releases/download/{TAG}/{self.frp_asset}"
        self.origin.faults[asset_path] = "404"
        code, reply = self.save_frpc()
        self.assertEqual(code, 200, reply)
        self.wait_state("running")
        self.assertTrue(any(r["path"].startswith("/get?u=") for r in self.requests("accelerator")))


class Refusals(ToolCase):
    def test_cloudflared_without_any_digest_is_refused(self):
        name = rs.cloudflared_asset_name()
        self.origin.add_release(CF_REPO, "2026.10.0", {name: rs.tool_bytes("2026.10.0")})
        code, reply = self.api("PUT", "/tunnels/cloudflared/config",
                               {"cloudflare_mode": "quick", "cloudflare_url": "http://127.0.0.1:9", "apply": True})
        self.assertEqual(code, 500, reply)
        self.assertEqual(self.failed_with("cloudflared"),
                         "cloudflared 未获取到 SHA-256 校验值，已拒绝执行；如确认来源可信可显式使用 "
                         "-allow-unverified-download")
        self.assertFalse(any(name in r["path"] and "range" not in r["headers"] for r in self.requests()))
        self.assertFalse(os.path.exists(self.data("cloudflared", "cloudflared")))

    def test_mode_never_with_an_empty_folder_asks_nothing(self):
        self.frp_release()
        self.save_frpc({"download_mode": "never"})
        self.assertEqual(self.failed_with(), "frpc 未找到本地缓存，且下载模式为 never")
        self.assertEqual(self.requests(), [])

    def test_release_document_size_limit(self):
        for size, error in ((8388608, None), (8388609, "GitHub Release 响应过大")):
            with self.subTest(size=size):
                self.origin.log.clear()
                doc = json.loads(self.frp_release())
                doc["padding"] = ""
                text = json.dumps(doc)
                doc["padding"] = "x" * (size - len(text.encode()))
                body = json.dumps(doc).encode()
                self.assertEqual(len(body), size)
                self.origin.files[f"/api/repos/{FRP_REPO}/releases/latest"] = body
                code, reply = self.save_frpc({"version": "latest", "download_mode": "always"})
                if error:
                    self.assertEqual(self.failed_with(), error)
                else:
                    self.wait_state("running")
                    self.api("POST", "/tunnels/frpc/instances/default/stop")

    def test_bad_assets_are_never_installed(self):
        evil = rs.tar_gz([("../evil", b"x", 0o644), ("frp/frpc", rs.tool_bytes(TAG), 0o755)])
        pe = b"MZ" + b"\0" * 200
        other = bytearray(rs.tool_bytes(TAG))
        other[18:20] = (0xB7 if rs.ARCH != "arm64" else 0x3E, 0)
        cases = [
            ("archive leaves its folder", rs.frp_asset_name(TAG), evil, None,
             "解压失败: 压缩包包含越界路径: ..\\evil"),
            ("PE file", rs.frp_asset_name(TAG), rs.tar_gz([("frp/frpc", pe, 0o755)]), None,
             "frpc 下载内容不是可执行文件: 文件头不是受支持的可执行格式"),
            ("ELF of another machine", rs.frp_asset_name(TAG), rs.tar_gz([("frp/frpc", bytes(other), 0o755)]), None,
             "frpc 下载内容不是可执行文件: 文件头不是受支持的可执行格式"),
            ("longer than its size", rs.frp_asset_name(TAG), rs.frp_archive(TAG, rs.tool_bytes(TAG)), "long",
             "download size mismatch"),
        ]
        for what, name, data, fault, error in cases:
            with self.subTest(what):
                self.origin.files.clear()
                self.origin.faults.clear()
                self.accel.faults.clear()
                self.origin.add_release(FRP_REPO, TAG, {name: data}, checksums="frp_sha256_checksums.txt")
                if fault:
                    for server in (self.origin, self.accel):
                        server.faults[f"/{FRP_REPO}/releases/download/{TAG}/{name}"] = fault
                self.save_frpc()
                self.assertIn(error, self.failed_with())
                self.assertFalse(os.path.exists(self.data("frpc", "frpc")))
                self.assertFalse(os.path.exists(self.data("app", "evil")))
                self.assertFalse(os.path.exists(self.data("evil")))
                self.no_work_folders()


FINAL = {"healthy", "up_to_date", "failed", "rolled_back", "rollback_failed"}


class KernelUpdate(ToolCase):
    def update(self, service="frpc"):
        code, body = self.api("POST", f"/tunnels/{service}/update")
        return code, body

    def wait_update(self, service="frpc"):
        def done():
            code, body = self.api("GET", f"/tunnels/{service}/update")
            self.assertEqual(code, 200, body)
            u = body["data"]["update"]
            return u if u["state"] in FINAL else None
        return test_tunnels.wait_for("update end", done, timeout=60)

    def running_frpc(self):
        self.frp_release()
        code, reply = self.save_frpc()
        self.assertEqual(code, 200, reply)
        return self.wait_state("running")

    def test_update_replaces_the_running_kernel(self):
        old = self.running_frpc()
        new_tool = rs.tool_bytes("v0.72.0")
        self.origin.add_release(FRP_REPO, "v0.72.0", {rs.frp_asset_name("v0.72.0"): rs.frp_archive("v0.72.0", new_tool)},
                                checksums="frp_sha256_checksums.txt")
        code, body = self.update()
        self.assertEqual(code, 202, body)
        first = body["data"]["update"]
        self.assertEqual((first["state"], first["progress"], first["message"]), ("checking", 5, "检查更新"))
        u = self.wait_update()
        self.assertEqual((u["state"], u["progress"], u["message"]), ("healthy", 100, "内核更新完成"), u)
        self.assertEqual((u["current_version"], u["target_version"], u["restarted"]), ("v0.72.0", "v0.72.0", 1))
        self.assertTrue(u["running"] and u["kernel_present"])
        s = self.wait_state("running")
        self.assertEqual(s["version"], "v0.72.0")
        self.assertNotEqual(s["child_pid"], old["child_pid"])
        exe = self.data("frpc", "frpc")
        self.assertEqual(os.readlink(f"/proc/{s['child_pid']}/exe"), exe)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), new_tool)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)
        self.assertEqual([n for n in os.listdir(self.data("frpc")) if ".backup-" in n], [])
        self.assertEqual([n for n in os.listdir(self.data("app")) if n.startswith(".update-")], [])

        # The same release tagged without its "v": nothing to do, nothing fetched.
        doc = json.loads(self.origin.files[f"/api/repos/{FRP_REPO}/releases/latest"])
        doc["tag_name"] = "0.72.0"
        self.origin.files[f"/api/repos/{FRP_REPO}/releases/latest"] = json.dumps(doc).encode()
        self.origin.log.clear()
        code, body = self.update()
        self.assertEqual(code, 202, body)
        u = self.wait_update()
        self.assertEqual((u["state"], u["message"], u["progress"]), ("up_to_date", "已是最新内核", 100))
        self.assertFalse(any(".tar.gz" in r["path"] for r in self.requests()))

    def test_refusals_conflicts_and_slow_sources(self):
        self.running_frpc()
        tag = "v0.72.0"
        name = rs.frp_asset_name(tag)
        self.origin.add_release(FRP_REPO, tag, {name: rs.frp_archive(tag, rs.tool_bytes(tag))},
                                checksums="frp_sha256_checksums.txt")
        path = f"/{FRP_REPO}/releases/download/{tag}/{name}"
        self.accel.faults[path] = "stall"  # the accelerator is tried first and stalls
        code, body = self.update()
        self.assertEqual(code, 202, body)
        code, body = self.update()
        self.assertEqual((code, body["msg"]), (409, "kernel update already in progress"))
        u = self.wait_update()
        self.assertEqual(u["state"], "healthy", u)
        self.assertEqual(u["source"], self.origin.base + path)
        self.assertIn("download source is too slow", self.inst.log_text())

        code, reply = self.save_frpc({"binary_path": self.forever()}, apply=False)
        self.assertEqual(code, 200, reply)
        code, body = self.update()
        self.assertEqual((code, body["msg"]),
                         (400, "automatic kernel update is not supported: custom binary paths are never "
                               "overwritten; clear the custom path before updating"))

    def test_a_kernel_that_does_not_come_up_is_rolled_back(self):
        self.running_frpc()
        with open(self.data("frpc", "frpc"), "rb") as f:
            before = rs.sha256(f.read())
        tag = "v0.73.0"
        self.origin.add_release(FRP_REPO, tag,
                                {rs.frp_asset_name(tag): rs.frp_archive(tag, rs.tool_bytes(tag, "exit"))},
                                checksums="frp_sha256_checksums.txt")
        self.assertEqual(self.update()[0], 202)
        u = self.wait_update()
        self.assertEqual((u["state"], u["rollback_attempted"], u["rollback_ok"], u["progress"]),
                         ("rolled_back", True, True, 100), u)
        self.assertTrue(u["error"].endswith("; old kernel restored"), u["error"])
        with open(self.data("frpc", "frpc"), "rb") as f:
            self.assertEqual(rs.sha256(f.read()), before)
        s = self.wait_state("running")
        self.assertEqual(s["version"], TAG)

    def test_download_faults(self):
        self.running_frpc()
        tag = "v0.72.0"
        name = rs.frp_asset_name(tag)
        path = f"/{FRP_REPO}/releases/download/{tag}/{name}"
        self.origin.add_release(FRP_REPO, tag, {name: rs.frp_archive(tag, rs.tool_bytes(tag))},
                                checksums="frp_sha256_checksums.txt")
        self.accel.faults[path] = "cut"
        self.origin.faults[path] = "404"
        self.assertEqual(self.update()[0], 202)
        u = self.wait_update()
        self.assertEqual(u["state"], "failed", u)
        self.assertTrue(u["error"].startswith("download update: all update download sources failed: "), u["error"])
        logs = self.inst.log_text()
        self.assertIn("(attempt 2/3)", logs)
        self.assertNotIn("(attempt 3/3)", logs)
        self.assertIn(f"[frpc] update source failed {self.origin.base}{path}: download failed: HTTP 404", logs)
        self.assertEqual(sum(1 for r in self.requests("origin") if r["path"] == path and "range" not in r["headers"]), 1)

    def test_no_digest_is_refused(self):
        name = rs.cloudflared_asset_name()
        self.origin.add_release(CF_REPO, "2026.11.0", {name: rs.tool_bytes("2026.11.0")})
        self.assertEqual(self.update("cloudflared")[0], 202)
        u = self.wait_update("cloudflared")
        self.assertEqual(u["state"], "failed", u)
        self.assertEqual(u["error"], "check update: cloudflared 未获取到 SHA-256 校验值，已拒绝执行；如确认来源可信可显式使用 "
                                     "-allow-unverified-download")
        self.assertFalse(u["kernel_present"])
        self.assertFalse(any(r["path"].endswith(name) and "range" not in r["headers"] for r in self.requests()))


if __name__ == "__main__":
    unittest.main()
