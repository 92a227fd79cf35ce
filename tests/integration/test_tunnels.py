"""Tunnels through the real program: the admin API, the guard (the real
build/vorna in guard mode) and fake tools written as #!/bin/sh scripts.
Every test records the guard and tool processes it caused and kills exactly
those (checked by their start time) at the end."""

import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Instance, VORNA

# Guard waits shortened a hundredfold: a 30 s back-off takes 0.3 s.
SCALE = "0.01"


def start_token(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rfind(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return fields[19]


def alive(pid):
    return start_token(pid) is not None


def wait_for(what, fn, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class TunnelCase(unittest.TestCase):
    extra_env = {}

    def setUp(self):
        self.tools = tempfile.mkdtemp(prefix="vorna-tools-")
        self.fifo = os.path.join(self.tools, "hold.fifo")
        os.mkfifo(self.fifo)
        self.home = tempfile.mkdtemp(prefix="vorna-home-")
        env = {"HOME": self.home, "TZ": "UTC", "VORNA_TUNNEL_TIME_SCALE": SCALE,
               "VORNA_GITHUB_TOKEN": "gh-secret-token"}
        env.update(self.extra_env)
        self.env = env
        self.inst = Instance(env=env).start()
        self.caused = {}  # pid -> start token
        self.sign_in()

    def sign_in(self):
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        if r.status != 200:
            r = self.inst.request("POST", "/@admin/api/login", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        # The processes first: a live guard would write into the data directory again.
        # Guards and tools this test caused but never saw in a status (a late
        # guard, say) are found through their state files, checked by start token.
        for folder, token_key in (("locks", "guard_start_token"), ("run", "process_start_token")):
            try:
                names = os.listdir(self.data("app", folder))
            except OSError:
                continue
            for name in names:
                if not name.endswith(".json"):
                    continue
                try:
                    with open(self.data("app", folder, name)) as f:
                        rec = json.load(f)
                except (OSError, ValueError):
                    continue
                if rec.get("pid") and rec.get(token_key):
                    self.caused.setdefault(rec["pid"], rec[token_key])
        for pid, token in self.caused.items():
            if start_token(pid) == token:
                os.kill(pid, signal.SIGKILL)
        self.inst.cleanup()
        shutil.rmtree(self.tools, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def track(self, *pids):
        for pid in pids:
            if pid and pid not in self.caused:
                token = start_token(pid)
                if token:
                    self.caused[pid] = token

    def api(self, method, path, body=None):
        r = self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})
        return r.status, r.json()

    def tool(self, name, body):
        path = os.path.join(self.tools, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def forever(self, name="frpc", say="fake tool running"):
        # Blocks in the open of a FIFO nobody writes: no child, no busy loop.
        return self.tool(name, f'echo "{say} $*"\nread x < {self.fifo}\n')

    def status(self, service="frpc", instance="default"):
        code, body = self.api("GET", f"/tunnels/{service}/instances/{instance}")
        self.assertEqual(code, 200, body)
        s = body["data"]["tunnel"]
        self.track(s.get("guard_pid"), s.get("child_pid"))
        return s

    def wait_state(self, state, service="frpc", instance="default", timeout=20):
        return wait_for(f"{service}/{instance} {state}",
                        lambda: (lambda s: s if s["state"] == state else None)(self.status(service, instance)),
                        timeout)

    def data(self, *parts):
        return os.path.join(self.inst.data, *parts)

    def read(self, *parts):
        try:
            with open(self.data(*parts), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def guard_log(self, key="frpc"):
        return self.read(key, "guard.log")

    def apply_frpc(self, text="serverAddr = \"x.test\"\n", binary=None):
        binary = binary or self.forever()
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config",
                              {"config_text": text, "binary_path": binary, "apply": True})
        self.assertEqual(code, 200, body)
        s = body["data"]["tunnel"]
        self.track(s.get("guard_pid"), s.get("child_pid"))
        return self.wait_state("running")


class StoreAndRoutes(TunnelCase):
    def test_fresh_data_directory_and_instances(self):
        code, body = self.api("GET", "/tunnels")
        self.assertEqual(code, 200)
        rows = body["data"]["tunnels"]
        self.assertEqual([r["name"] for r in rows], ["frpc", "easytier", "cloudflared"])
        for r in rows:
            self.assertEqual((r["instance_id"], r["instance_name"], r["state"], r["desired_state"]),
                             ("default", "实例1", "unconfigured", "stopped"))
        self.assertFalse(os.path.exists(self.data("tunnels.json")))

        code, first = self.api("POST", "/tunnels/frpc/instances", {})
        self.assertEqual(code, 200, first)
        self.assertEqual(first["data"]["tunnel"]["instance_id"], "default")
        code, second = self.api("POST", "/tunnels/frpc/instances", {})
        t = second["data"]["tunnel"]
        self.assertRegex(t["instance_id"], r"^[0-9a-f]{16}$")
        self.assertEqual(t["instance_name"], "实例2")
        code, third = self.api("POST", "/tunnels/frpc/instances", {"instance_name": "<a&b>"})
        self.assertEqual(code, 200)
        with open(self.data("tunnels.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("[\n  {\n    \"name\": \"frpc\""), text[:40])
        self.assertFalse(text.endswith("\n"))
        self.assertIn("\\u003ca\\u0026b\\u003e", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.data("tunnels.json")).st_mode), 0o600)
        self.assertEqual(len(json.loads(text)), 3)

    def test_routing_texts(self):
        cases = [
            ("POST", "/tunnels", 405, "请求方法不支持"),
            ("GET", "/tunnels/", 404, "组网穿透接口不存在"),
            ("GET", "/tunnels/frpc/nothing", 404, "组网穿透接口不存在"),
            ("GET", "/tunnels/frpc/a/b", 404, "组网穿透接口不存在"),
            ("GET", "/tunnels/wireguard", 404, 'unsupported tunnel "wireguard"'),
            ("GET", "/tunnels/wireguard/instances", 404, "unsupported tunnel"),
            ("GET", "/tunnels/frpc/logs?max_bytes=0", 400, "max_bytes 参数无效"),
            ("GET", "/tunnels/frpc/logs?max_bytes=abc", 400, "max_bytes 参数无效"),
            ("GET", "/tunnels/frpc/instances/default/logs?max_bytes=0", 400, "max_bytes is invalid"),
            ("DELETE", "/tunnels/frpc/instances/default", 404, "tunnel instance not found"),
            ("POST", "/tunnels/frpc/instances/abc/start", 404, "tunnel instance not found"),
            ("POST", "/tunnels/frpc/start", 409, "tunnel is not configured"),
            ("GET", "/tunnels/frpc/instances/abc/update", 404, "tunnel API endpoint not found"),
            ("PATCH", "/tunnels/frpc/instances", 405, "method not allowed"),
            ("PUT", "/tunnels/frpc/start", 405, "请求方法不支持"),
        ]
        for method, path, status, msg in cases:
            with self.subTest(method=method, path=path):
                code, body = self.api(method, path)
                self.assertEqual((code, body.get("msg")), (status, msg))
        code, body = self.api("PUT", "/tunnels/frpc/config", "")
        self.assertEqual((code, body["msg"]), (400, "请求格式错误"))
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config", "[1]")
        self.assertEqual((code, body["msg"]), (400, "invalid JSON body"))
        r = self.inst.request("PUT", "/@admin/api/tunnels/frpc/config", b'{"config_text":"a = 1"}',
                              {"Cookie": self.cookie, "Content-Type": "text/plain"})
        self.assertEqual((r.status, r.json()["msg"]), (415, "请求内容必须是 JSON"))
        code, body = self.api("PUT", "/tunnels/frpc/config", {"config_text": "  "})
        self.assertEqual((code, body["msg"]), (400, "configuration content is empty"))
        self.assertEqual(self.api("POST", "/tunnels/frpc/instances", {})[0], 200)
        code, body = self.api("DELETE", "/tunnels/frpc/instances/default")
        self.assertEqual((code, body["msg"]), (409, "at least one tunnel instance is required"))

    def test_damaged_store_is_copied_aside(self):
        self.inst.stop()
        with open(self.data("tunnels.json"), "w") as f:
            f.write("{")
        self.inst.start()
        self.sign_in()
        code, body = self.api("GET", "/tunnels")
        self.assertEqual(code, 200)
        self.assertEqual([r["state"] for r in body["data"]["tunnels"]], ["unconfigured"] * 3)
        copies = [n for n in os.listdir(self.inst.data) if n.startswith("tunnels.json.corrupt-")]
        self.assertEqual(len(copies), 1)
        with open(self.data(copies[0])) as f:
            self.assertEqual(f.read(), "{")

    def test_unreadable_store_turns_the_module_off(self):
        self.inst.stop()
        os.mkdir(self.data("tunnels.json"))  # reading it fails; it must stay
        self.inst.start()
        self.sign_in()
        code, body = self.api("GET", "/tunnels")
        self.assertEqual((code, body["msg"]), (503, "组网穿透模块未启用"))
        self.assertTrue(os.path.isdir(self.data("tunnels.json")))

    def test_logs_tail_and_clear(self):
        os.makedirs(self.data("frpc"))
        # 5,000,000 bytes of three-byte characters: the 1 MiB cut falls inside one.
        with open(self.data("frpc", "guard.log"), "wb") as f:
            f.write(("汉" * 1666666 + "xx").encode())
        for i in (1, 2, 3):
            with open(self.data("frpc", f"guard.log.{i}"), "w") as f:
                f.write("old\n")
        code, body = self.api("GET", "/tunnels/frpc/logs?max_bytes=99999999")
        self.assertEqual(code, 200)
        self.assertEqual(len(body["data"]["logs"].encode("utf-8", errors="surrogatepass")) >= 1048570, True)
        self.assertTrue(body["data"]["logs"].endswith("汉xx"))
        code, body = self.api("GET", "/tunnels/frpc/instances/default/logs?max_bytes=10")
        self.assertEqual(body["data"]["logs"].encode()[-2:], b"xx")
        code, body = self.api("DELETE", "/tunnels/frpc/logs")
        self.assertEqual((code, body["data"]["cleared"]), (200, True))
        for name in ("guard.log", "guard.log.1", "guard.log.2", "guard.log.3"):
            self.assertEqual(os.path.getsize(self.data("frpc", name)), 0)


class StartStopStatus(TunnelCase):
    def test_apply_restart_and_needs_apply(self):
        text = "serverAddr = \"a.test\"\n# 汉\n"
        s = self.apply_frpc(text)
        self.assertTrue(s["guard_pid"] and s["child_pid"])
        with open(self.data("frpc", "config.toml"), "rb") as f:
            raw = f.read()
        self.assertEqual(raw, text.encode())
        self.assertEqual(s["config_sha256"], hashlib.sha256(raw).hexdigest())
        self.assertFalse(s["needs_apply"])
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config", {"config_text": "other = 1\n"})
        self.assertEqual(code, 200)
        self.assertTrue(body["data"]["tunnel"]["needs_apply"])
        old_child = s["child_pid"]
        code, body = self.api("POST", "/tunnels/frpc/instances/default/restart")
        self.assertEqual(code, 200, body)
        s = self.wait_state("running")
        self.assertFalse(s["needs_apply"])
        self.assertNotEqual(s["child_pid"], old_child)
        self.assertFalse(alive(old_child))
        # The tool got exactly "-c" and its configuration, and a clean environment.
        with open(f"/proc/{s['child_pid']}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        self.assertEqual(argv[-3:-1], [b"-c", self.data("frpc", "config.toml").encode()])
        with open(f"/proc/{s['child_pid']}/environ", "rb") as f:
            env = f.read()
        self.assertNotIn(b"VORNA_SIDECAR_", env)
        self.assertNotIn(b"VORNA_GITHUB_TOKEN", env)
        with open(f"/proc/{s['guard_pid']}/environ", "rb") as f:
            genv = f.read()
        self.assertIn(b"VORNA_SIDECAR_GUARD=1", genv)
        self.assertNotIn(b"gh-secret-token", genv)
        # The guard holds no descriptor of the server (its listener above all).
        fds = os.listdir(f"/proc/{s['guard_pid']}/fd")
        links = [os.readlink(f"/proc/{s['guard_pid']}/fd/{fd}") for fd in fds]
        self.assertFalse([l for l in links if l.startswith("socket:")], links)

    def test_lock_state_and_duplicate_guard(self):
        s = self.apply_frpc()
        with open(self.data("app", "locks", "frpc.lock.json")) as f:
            lock = json.load(f)
        self.assertEqual(lock["pid"], s["guard_pid"])
        self.assertEqual(lock["guard_path"], os.path.realpath(VORNA))
        self.assertEqual(lock["guard_start_token"], start_token(s["guard_pid"]))
        env = dict(os.environ, VORNA_SIDECAR_GUARD="1", VORNA_SIDECAR_NAME="frpc", VORNA_SIDECAR_RUNTIME="frpc",
                   VORNA_SIDECAR_DATA=self.inst.data, VORNA_SIDECAR_VERSION=lock["version"],
                   VORNA_SIDECAR_CONFIG=lock["config_path"], VORNA_SIDECAR_CONFIG_SHA256=lock["config_sha256"],
                   VORNA_SIDECAR_BIN=lock["binary_path"])
        r = subprocess.run([VORNA], env=env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("another guard is already running; duplicate start skipped", self.guard_log())
        del env["VORNA_SIDECAR_BIN"]
        r = subprocess.run([VORNA], env=env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"sidecar guard missing required environment", r.stderr)
        self.assertEqual(self.status()["guard_pid"], s["guard_pid"])
        # SIGTERM ends a guard cleanly: its tool killed, its lock free for the next one.
        os.kill(s["guard_pid"], signal.SIGTERM)
        wait_for("guard and tool gone", lambda: not alive(s["guard_pid"]) and not alive(s["child_pid"]))
        code, body = self.api("POST", "/tunnels/frpc/start")
        self.assertEqual(code, 200, body)
        again = self.wait_state("running")
        self.assertNotEqual(again["guard_pid"], s["guard_pid"])

    def test_back_off_doubles_to_thirty_seconds(self):
        tool = self.tool("frpc", 'echo "fake tool failing"\nexit 3\n')
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config",
                              {"config_text": "a = 1\n", "binary_path": tool, "apply": True})
        self.assertEqual(code, 200, body)
        self.track(body["data"]["tunnel"].get("guard_pid"))
        want = ["1s", "2s", "4s", "8s", "16s", "30s", "30s"]
        log = wait_for("back-off", lambda: (lambda t: t if len(re.findall("restarting in", t)) >= 7 else None)(
            self.guard_log()))
        waits = re.findall(r"restarting in (\S+)", log)
        self.assertEqual(waits[:7], want)
        self.assertIn("fake tool failing", log)
        code, body = self.api("POST", "/tunnels/frpc/stop")
        self.assertEqual(code, 200, body)

    def test_stop_start_failure_and_server_restart(self):
        s = self.apply_frpc()
        guard, child = s["guard_pid"], s["child_pid"]
        # The program restarts; the guard and its tool keep running.
        self.inst.stop()
        self.assertTrue(alive(guard) and alive(child))
        self.inst.start()
        self.sign_in()
        # The automatic start of the new server found the guard running (its
        # duplicate stepped aside) and kept it.
        wait_for("duplicate guard", lambda: "duplicate start skipped" in self.guard_log())
        s = self.wait_state("running")
        self.assertEqual((s["guard_pid"], s["child_pid"]), (guard, child))

        code, body = self.api("POST", "/tunnels/frpc/stop")
        self.assertEqual(code, 200, body)
        s = body["data"]["tunnel"]
        self.assertEqual(s["state"], "stopped")
        self.assertNotIn("guard_pid", s)
        self.assertNotIn("child_pid", s)
        self.assertFalse(alive(guard) or alive(child))
        self.assertFalse(os.path.exists(self.data("app", "locks", "frpc.lock.json")))

        gone = self.tool("gone", "exit 0\n")
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config", {"binary_path": gone})
        self.assertEqual(code, 200)
        os.remove(gone)
        code, body = self.api("POST", "/tunnels/frpc/start")
        self.assertEqual(code, 500, body)
        s = self.status()
        self.assertEqual(s["state"], "stopped")
        self.assertIn(gone, s["last_error"])


class Deletion(TunnelCase):
    def test_deleting_a_running_instance_stops_it_and_removes_its_files(self):
        self.assertEqual(self.api("POST", "/tunnels/frpc/instances", {})[0], 200)
        code, body = self.api("POST", "/tunnels/frpc/instances", {"instance_name": "second"})
        iid = body["data"]["tunnel"]["instance_id"]
        code, body = self.api("PUT", f"/tunnels/frpc/instances/{iid}/config",
                              {"config_text": "x = 1\n", "binary_path": self.forever(), "apply": True})
        self.assertEqual(code, 200, body)
        s = self.wait_state("running", instance=iid)
        key = f"frpc-{iid}"
        self.assertTrue(os.path.exists(self.data("app", "locks", f"{key}.lock.json")))
        code, body = self.api("DELETE", f"/tunnels/frpc/instances/{iid}")
        self.assertEqual((code, body.get("data")), (200, {"deleted": True, "instance_id": iid}), body)
        self.assertFalse(alive(s["guard_pid"]) or alive(s["child_pid"]))
        for path in ((key,), ("app", "locks", f"{key}.lock"), ("app", "locks", f"{key}.lock.json"),
                     ("app", "run", f"{key}-child.json")):
            self.assertFalse(os.path.exists(self.data(*path)), path)
        code, body = self.api("GET", f"/tunnels/frpc/instances/{iid}")
        self.assertEqual((code, body["msg"]), (404, "tunnel instance not found"))
        self.assertEqual([i["instance_id"] for i in self.api("GET", "/tunnels/frpc/instances")[1]["data"]["instances"]],
                         ["default"])


class GuardRecovery(TunnelCase):
    def test_adopt_replace_and_stale_child(self):
        s = self.apply_frpc()
        guard, child = s["guard_pid"], s["child_pid"]
        os.kill(guard, signal.SIGKILL)
        wait_for("guard gone", lambda: not alive(guard))
        self.assertTrue(alive(child))
        code, body = self.api("POST", "/tunnels/frpc/start")
        self.assertEqual(code, 200, body)
        s = wait_for("new guard", lambda: (lambda s: s if s.get("guard_pid") not in (None, guard) else None)(
            self.wait_state("running")))
        self.assertEqual(s["child_pid"], child)
        # The guard publishes its lock before it reads the child's record, so
        # the status can name it a moment before it logs the adoption.
        wait_for("adoption logged", lambda: f"adopting existing child pid {child}" in self.guard_log())

        # Another configuration: the new guard stops the old tool first.
        os.kill(s["guard_pid"], signal.SIGKILL)
        wait_for("guard gone", lambda: not alive(s["guard_pid"]))
        code, body = self.api("PUT", "/tunnels/frpc/instances/default/config", {"config_text": "b = 2\n"})
        self.assertEqual(code, 200)
        code, body = self.api("POST", "/tunnels/frpc/start")
        self.assertEqual(code, 200, body)
        wait_for("old tool stopped", lambda: not alive(child))
        s = wait_for("new tool", lambda: (lambda s: s if s.get("child_pid") not in (None, child) else None)(
            self.wait_state("running")))
        self.assertNotEqual(s["child_pid"], child)
        self.assertIn(f"existing child pid {child} uses different configuration; stopping it before restart",
                      self.guard_log())
        code, body = self.api("POST", "/tunnels/frpc/stop")
        self.assertEqual(code, 200, body)

        # A child record naming an unrelated live process: dropped, the process untouched.
        other = subprocess.Popen(["sleep", "60"])
        self.track(other.pid)
        try:
            os.makedirs(self.data("app", "run"), exist_ok=True)
            with open(self.data("app", "run", "frpc-child.json"), "w") as f:
                json.dump({"pid": other.pid, "name": "frpc", "version": "v0.71.0",
                           "config_path": self.data("frpc", "config.toml"), "config_sha256": "x",
                           "binary_path": os.path.join(self.tools, "frpc"),
                           "process_start_token": start_token(other.pid)}, f)
            code, body = self.api("POST", "/tunnels/frpc/start")
            self.assertEqual(code, 200, body)
            self.wait_state("running")
            wait_for("stale record logged", lambda: "ignoring stale sidecar child state" in self.guard_log())
            self.assertIsNone(other.poll())
        finally:
            other.kill()
            other.wait()


class Cloudflared(TunnelCase):
    def test_token_stays_out_of_argv_and_logs(self):
        secret = "tok-" + "s3cr3t" * 4
        tool = self.forever("cloudflared", "fake cloudflared")
        code, body = self.api("PUT", "/tunnels/cloudflared/config",
                              {"cloudflare_token": secret, "binary_path": tool, "apply": True})
        self.assertEqual(code, 200, body)
        self.track(body["data"]["tunnel"].get("guard_pid"), body["data"]["tunnel"].get("child_pid"))
        s = self.wait_state("running", "cloudflared")
        self.assertTrue(s["cloudflare_token_configured"])
        self.assertNotIn("cloudflare_token", s)
        self.assertNotIn(secret, json.dumps(s))
        with open(f"/proc/{s['child_pid']}/cmdline", "rb") as f:
            argv = f.read()
        self.assertNotIn(secret.encode(), argv)
        self.assertIn(b"tunnel\0run\0", argv)
        with open(f"/proc/{s['child_pid']}/environ", "rb") as f:
            self.assertIn(f"TUNNEL_TOKEN={secret}".encode(), f.read().split(b"\0"))
        log = self.guard_log("cloudflared")
        self.assertIn("[Cloudflare named tunnel, token auth]", log)
        self.assertNotIn(secret, log)
        self.assertNotIn(secret, self.inst.log_text())
        for name in ("tunnels.json", os.path.join("cloudflared", "config.json")):
            self.assertEqual(stat.S_IMODE(os.stat(self.data(name)).st_mode), 0o600)

        code, body = self.api("PUT", "/tunnels/cloudflared/instances/default/config",
                              {"cloudflare_mode": "named", "cloudflare_token": " "})
        self.assertEqual(code, 200)  # a blank token keeps the stored one
        code, body = self.api("POST", "/tunnels/cloudflared/instances", {})
        new_id = body["data"]["tunnel"]["instance_id"]
        code, body = self.api("PUT", f"/tunnels/cloudflared/instances/{new_id}/config", {"cloudflare_token": ""})
        self.assertEqual((code, body["msg"]), (400, "Cloudflare tunnel token is required"))
        code, body = self.api("PUT", f"/tunnels/cloudflared/instances/{new_id}/config",
                              {"cloudflare_mode": "quick", "cloudflare_url": "ftp://x.test"})
        self.assertEqual((code, body["msg"]), (400, "Cloudflare quick tunnel URL must use http or https"))

    def test_quick_tunnel_address_of_the_current_start(self):
        # The fake tool only prints the address; Vorna parses it from the log and
        # never resolves or dials it.
        tool = self.tool("cloudflared", 'echo "INF |  https://Abc-Def.trycloudflare.com  |"\n'
                                        f'read x < {self.fifo}\n')
        code, body = self.api("PUT", "/tunnels/cloudflared/config",
                              {"cloudflare_mode": "quick", "cloudflare_url": "http://127.0.0.1:8080",
                               "binary_path": tool, "apply": True})
        self.assertEqual(code, 200, body)
        s = wait_for("address", lambda: (lambda s: s if s.get("cloudflare_active_url") else None)(
            self.wait_state("running", "cloudflared")))
        self.assertEqual(s["cloudflare_active_url"], "https://abc-def.trycloudflare.com")
        code, body = self.api("POST", "/tunnels/cloudflared/stop")
        self.assertEqual(code, 200, body)
        quiet = self.forever("cloudflared2", "nothing to say")
        code, body = self.api("PUT", "/tunnels/cloudflared/config", {"binary_path": quiet, "apply": True})
        self.assertEqual(code, 200, body)
        s = self.wait_state("running", "cloudflared")
        wait_for("second start logged", lambda: "nothing to say" in self.guard_log("cloudflared"))
        self.assertNotIn("cloudflare_active_url", self.status("cloudflared"))
        self.api("POST", "/tunnels/cloudflared/stop")


if __name__ == "__main__":
    unittest.main()
