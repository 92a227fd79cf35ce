"""The first road through the program against the real binary: command line,
data directory files, start-up log, the admin page, the API envelope, limits
and shutdown."""

import json
import os
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import VORNA, Instance, free_port


def run_cli(args, data=None, timeout=20):
    data = data or tempfile.mkdtemp(prefix="vorna-cli-")
    env = dict(os.environ, XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="vorna-run-"))
    env.pop("DISPLAY", None)
    p = subprocess.run([VORNA, "-data", data] + args, capture_output=True, timeout=timeout, env=env)
    return p, data


class CommandLine(unittest.TestCase):
    def test_help_and_unknown_flag(self):
        p = subprocess.run([VORNA, "-h"], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 0)
        usage = p.stderr.decode()
        self.assertTrue(usage.startswith("Usage of vorna:"))
        for flag in ["scheme", "addr", "port", "data", "log", "reset-password", "frpc-config", "easytier-config",
                     "cf-token", "tips-url", "force", "desktop-isolation", "allow-unverified-download"]:
            self.assertIn("  -" + flag, usage)
        p = subprocess.run([VORNA, "-nosuch"], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.decode().startswith("flag provided but not defined: -nosuch\nUsage of vorna:"))

    def test_bad_scheme_is_reported_and_exits_zero(self):
        p, data = run_cli(["-scheme", "ftp", "-addr", f"127.0.0.1:{free_port()}"])
        self.assertEqual(p.returncode, 0)
        want = 'invalid access scheme: 无效的访问协议 "ftp"，只支持 http 或 https'
        self.assertIn(want, p.stderr.decode())

    def test_reset_password(self):
        p, data = run_cli(["-reset-password", "abc1234", "-addr", f"127.0.0.1:{free_port()}"])
        self.assertIn("password does not meet strength requirements: 密码长度至少 8 位", p.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(data, "pw.json")))
        p, data = run_cli(["-reset-password", "Passw0rd", "-addr", f"127.0.0.1:{free_port()}"], data)
        self.assertEqual(p.returncode, 0)
        pw = os.path.join(data, "pw.json")
        self.assertEqual(stat.S_IMODE(os.stat(pw).st_mode), 0o600)
        doc = json.load(open(pw))
        self.assertEqual(list(doc), ["salt", "hash"])
        self.assertEqual(len(doc["salt"]), 32)
        import hashlib
        self.assertEqual(doc["hash"], hashlib.sha256((doc["salt"] + "Passw0rd").encode()).hexdigest())
        with open(os.path.join(data, "vorna-desktop.log"), encoding="utf-8") as f:
            self.assertIn("admin password reset complete", f.read())


class DataDirectory(unittest.TestCase):
    def test_first_start_files(self):
        inst = Instance().start()
        try:
            cfg_path = os.path.join(inst.data, "config.json")
            with open(cfg_path, encoding="utf-8") as f:
                text = f.read()
            cfg = json.loads(text, object_pairs_hook=list)
            keys = [k for k, _ in cfg]
            self.assertEqual(keys[0], "backends")
            self.assertIn("docker_update_check_interval", keys)
            self.assertEqual(dict(cfg)["docker_update_check_interval"], "168")
            self.assertEqual(stat.S_IMODE(os.stat(cfg_path).st_mode), 0o600)
            settings_path = os.path.join(inst.data, "settings.json")
            settings = json.load(open(settings_path))
            self.assertEqual(settings, {"version": 1, "desktop_icon_open_mode": "double", "app_icon_set": "v2",
                                        "guide_management_page": True, "window_opacity_active": 1,
                                        "window_opacity_inactive": 0.85})
            self.assertEqual(stat.S_IMODE(os.stat(settings_path).st_mode), 0o600)
        finally:
            inst.cleanup()

    def test_fresh_file_holds_every_subsystems_records(self):
        # The members come from the records of proxy, terminal, files, sharing
        # and docker, each registered by an object file of its subsystem's
        # library: a record the linker left out of the binary would be missing.
        inst = Instance().start()
        try:
            with open(os.path.join(inst.data, "config.json"), encoding="utf-8") as f:
                text = f.read()
        finally:
            inst.cleanup()
        self.assertEqual(text, "\n".join([
            "{",
            '  "backends": [],',
            '  "term_favorites": null,',
            '  "term_commands": null,',
            '  "file_favorites": null,',
            '  "file_open_files": null,',
            '  "shares": null,',
            '  "web_sites": null,',
            '  "docker_update_check_interval": "168"',
            "}"]))

    def test_repairs_and_migration(self):
        data = tempfile.mkdtemp(prefix="vorna-it-")
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write('{"backends": {}}')
        with open(os.path.join(data, "settings.json"), "w") as f:
            f.write('{"window_opacity_inactive": 0.1}')
        with open(os.path.join(data, "vorna-desktop.log"), "wb") as f:
            f.write((b"x" * 1023 + b"\n") * (12 * 1024))
        inst = Instance(data_dir=data).start()
        try:
            names = os.listdir(data)
            self.assertTrue(any(n.startswith("config.json.corrupt-") for n in names), names)
            # The start-up lines may cross the size limit of the cut-down
            # log and continue in a fresh file after the rotation.
            rotated = os.path.join(data, "vorna-desktop.log.1")
            log = inst.log_text()
            if os.path.exists(rotated):
                with open(rotated, encoding="utf-8", errors="replace") as f:
                    log = f.read() + log
            self.assertIn("config was corrupt and has been backed up to", log)
            self.assertIn("配置文件损坏，准备备份后重置", log)
            self.assertIn("settings config is invalid, using defaults", log)
            self.assertLessEqual(os.path.getsize(os.path.join(data, "vorna-desktop.log")), 5 * 1024 * 1024)
            self.assertEqual(json.load(open(os.path.join(data, "settings.json")))["window_opacity_inactive"], 0.85)
        finally:
            inst.stop()
        # A legacy plain-text password moves into pw.json.
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write('{"admin_password": "Legacy123"}')
        os.remove(os.path.join(data, "pw.json")) if os.path.exists(os.path.join(data, "pw.json")) else None
        inst = Instance(data_dir=data).start()
        try:
            self.assertTrue(os.path.exists(os.path.join(data, "pw.json")))
            self.assertNotIn("admin_password", json.load(open(os.path.join(data, "config.json"))))
            self.assertIn("已将旧版明文密码迁移为 pw.json 哈希存储", inst.log_text())
        finally:
            inst.cleanup()


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Instance().start()

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def test_startup_log_lines_in_order(self):
        log = self.inst.log_text()
        lines = ["==> Vorna service is starting", f"==> listen address: 127.0.0.1:{self.inst.port}",
                 f"==> data directory: {self.inst.data}",
                 f"==> admin URL: http://127.0.0.1:{self.inst.port}/@admin",
                 "==> first run: open /@admin to initialize the admin password"]
        pos = [log.find(l) for l in lines]
        self.assertTrue(all(p >= 0 for p in pos), (pos, log))
        self.assertEqual(pos, sorted(pos))

    def test_admin_page(self):
        for path in ["/@admin/", "/@admin/index.html"]:
            r = self.inst.request("GET", path)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
            self.assertEqual(r.header("Cache-Control"), "no-store")
            self.assertIn('data-version="2.7.122"', r.text)
            self.assertIn('"/@admin"', r.text)
            self.assertNotIn("{{", r.text)
            self.assertIn("default-src 'self'", r.header("Content-Security-Policy"))
            self.assertEqual(r.header("X-Frame-Options"), "SAMEORIGIN")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertEqual(r.header("Referrer-Policy"), "same-origin")

    def test_redirects(self):
        cases = [("/@admin", "/@admin/"), ("/@admin/api?x=1", "/@admin/api/?x=1"), ("/@admin/./js//x", "/@admin/js/x")]
        for path, loc in cases:
            r = self.inst.request("GET", path)
            self.assertEqual(r.status, 301, path)
            self.assertEqual(r.header("Location"), loc, path)

    def test_static_files(self):
        r = self.inst.request("GET", "/@admin/icon.png")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "image/png")
        r = self.inst.request("GET", "/@admin/icon.png", headers={"Range": "bytes=0-9"})
        self.assertEqual(r.status, 206)
        self.assertEqual(len(r.body), 10)
        r = self.inst.request("GET", "/@admin/no-such-file.js")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.text, "404 page not found\n")

    def test_api_before_setup_and_unknown_paths(self):
        r = self.inst.request("GET", "/@admin/api/settings")
        self.assertEqual(r.status, 403)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(r.body, '{"code":403,"msg":"尚未初始化管理密码"}\n'.encode())

    def test_header_over_16k(self):
        r = self.inst.request("GET", "/@admin/", headers={"X-Big": "a" * 17000})
        self.assertEqual(r.status, 431)

    def test_second_instance_on_same_port_reports_listen(self):
        other = tempfile.mkdtemp(prefix="vorna-it-")
        env = dict(os.environ, XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="vorna-run-"))
        p = subprocess.run([VORNA, "-addr", f"127.0.0.1:{self.inst.port}", "-data", other],
                           capture_output=True, timeout=20, env=env)
        self.assertIn("listen: ", p.stderr.decode())


class AfterReset(unittest.TestCase):
    def test_unauthorised_after_password_and_graceful_stop(self):
        data = tempfile.mkdtemp(prefix="vorna-it-")
        run_cli(["-reset-password", "Passw0rd", "-addr", f"127.0.0.1:{free_port()}"], data)
        inst = Instance(data_dir=data).start()
        try:
            r = inst.request("GET", "/@admin/api/settings")
            self.assertEqual(r.status, 401)
            self.assertEqual(r.json(), {"code": 401, "msg": "未授权"})
            # A slow request in flight when SIGTERM arrives still finishes.
            sock = socket.create_connection(("127.0.0.1", inst.port))
            body = b'{"password": "wrong-pass-0"}'
            head = (b"POST /@admin/api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body))
            sock.sendall(head + body[:12])
            time.sleep(0.3)
            start = time.time()
            inst.proc.send_signal(15)
            time.sleep(0.3)
            sock.sendall(body[12:])
            resp = sock.recv(4096).decode(errors="replace")
            self.assertIn("HTTP/1.1 401", resp)
            sock.close()
            inst.proc.wait(timeout=12)
            self.assertLess(time.time() - start, 11)
        finally:
            inst.cleanup()


if __name__ == "__main__":
    unittest.main()
