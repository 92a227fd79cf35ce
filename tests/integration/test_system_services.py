"""Services, swap and the update check of the /system admin API, on the real
binary: without systemd (this kind of host), over the fake systemctl of
tests/fakes/systemctl, and against the fake release feed of
tests/fakes/update-feed."""

import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from harness import Instance

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(FAKES, "update-feed"))
from update_feed import FakeFeed  # noqa: E402

UNSUPPORTED = "当前平台不支持该服务操作"
CHECK_FAILED = "暂时无法检查更新"

EXEC = ("{ path=/usr/sbin/cron ; argv[]=/usr/sbin/cron -f ; ignore_errors=no ; start_time=[n/a] ; "
        "stop_time=[n/a] ; pid=612 ; code=(null) ; status=0/0 }")
UNITS = {
    "cron.service": {"active": "active", "sub": "running", "file_state": "enabled", "main_pid": 612,
                     "fragment": "/lib/systemd/system/cron.service", "exec_start": EXEC,
                     "description": "Regular background program processing daemon",
                     "wanted_by": "multi-user.target"},
    "idle.service": {"active": "inactive", "sub": "dead", "file_state": "disabled"},
    "masked.service": {"load": "masked", "active": "inactive", "sub": "dead", "file_state": "masked",
                       "unmasked_state": "disabled"},
    "broken.service": {"active": "failed", "sub": "failed", "file_state": "enabled"},
    "stuck.service": {"active": "active", "sub": "running", "file_state": "enabled", "on_stop": "deactivating"},
    "locked.service": {"active": "inactive", "sub": "dead", "file_state": "disabled", "deny-start": "",
                       "deny-stop": ""},
    "slowstop.service": {"active": "active", "sub": "running", "file_state": "enabled", "slow-stop": "30"},
    "files-only.service": {"file_only": "", "file_state": "disabled"},
    "fsck.service": {"active": "active", "sub": "exited", "file_state": "static"},
    "undo.service": {"load": "masked", "active": "inactive", "sub": "dead", "file_state": "masked",
                     "unmasked_state": "disabled",
                     "fail-enable": "Failed to enable unit: Unit file undo.service is read-only."},
    "half.service": {"load": "masked", "active": "inactive", "sub": "dead", "file_state": "masked",
                     "unmasked_state": "disabled",
                     "fail-disable": "Failed to disable unit: I/O error",
                     "fail-mask": "Failed to mask unit: I/O error"},
    # Never listed: a template and a unit that is only referenced.
    "getty@.service": {"file_only": "", "file_state": "enabled"},
    "ghost.service": {"load": "not-found", "active": "inactive", "sub": "dead"},
}
LISTED = sorted(set(UNITS) - {"getty@.service", "ghost.service"})


def signed_in(inst):
    r = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
    assert r.status == 200, r.text
    return r.session_cookie()


class Case(unittest.TestCase):
    def start(self, env=None, args=()):
        self.home = tempfile.mkdtemp(prefix="vorna-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        e = {"HOME": self.home, "TZ": "UTC"}
        e.update(env or {})
        self.inst = Instance(env=e, args=args).start()
        self.addCleanup(self.inst.cleanup)
        self.cookie = signed_in(self.inst)

    def call(self, method, path, body=None, raw_body=None):
        if raw_body is not None:
            return self.inst.request(method, "/@admin/api" + path, raw_body,
                                     {"Cookie": self.cookie, "Content-Type": "application/json"})
        return self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})

    def expect(self, r, status, msg=None):
        self.assertEqual(r.status, status, r.text)
        if msg is not None:
            self.assertEqual(r.json()["msg"], msg)


def write_value(path, value):
    with open(path, "w") as f:
        f.write(f"{value}\n")


def fake_systemd(test, state="running", units=None, slow=None):
    """A folder for the fake systemctl (units as field → value, verbs that
    sleep as verb → seconds); returns (env, folder)."""
    d = tempfile.mkdtemp(prefix="vorna-systemctl-")
    test.addCleanup(shutil.rmtree, d, True)
    for name, fields in (units if units is not None else UNITS).items():
        os.makedirs(os.path.join(d, "units", name))
        for field, value in fields.items():
            write_value(os.path.join(d, "units", name, field), value)
    os.makedirs(os.path.join(d, "slow"))
    for verb, seconds in (slow or {}).items():
        write_value(os.path.join(d, "slow", verb), seconds)
    write_value(os.path.join(d, "system-state"), state)
    path = os.path.abspath(os.path.join(FAKES, "systemctl")) + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    return {"PATH": path, "FAKE_SYSTEMCTL_DIR": d}, d


def calls(folder):
    try:
        with open(os.path.join(folder, "calls.log")) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def unit_field(folder, name, field):
    with open(os.path.join(folder, "units", name, field)) as f:
        return f.read().strip()


class WithoutSystemd(Case):
    def check_unsupported(self):
        self.expect(self.call("GET", "/system/services"), 501, UNSUPPORTED)
        self.expect(self.call("GET", "/system/services/detail?id=cron.service"), 501, UNSUPPORTED)
        self.expect(self.call("POST", "/system/services/action", {"id": "cron.service", "action": "stop"}),
                    501, UNSUPPORTED)

    def test_this_host(self):
        self.start()
        self.check_unsupported()

    def test_systemctl_that_says_offline(self):
        env, folder = fake_systemd(self, state="offline")
        self.start(env)
        self.check_unsupported()
        # The presence check is remembered: one is-system-running for three requests.
        self.assertEqual([c for c in calls(folder) if c != ["is-system-running"]], [])
        self.assertEqual(len(calls(folder)), 1)

    def test_without_any_systemctl(self):
        empty = tempfile.mkdtemp(prefix="vorna-path-")
        self.addCleanup(shutil.rmtree, empty, True)
        self.start({"PATH": empty})
        self.expect(self.call("GET", "/system/services"), 501, UNSUPPORTED)


class FakeSystemd(Case):
    def setUp(self):
        env, self.folder = fake_systemd(self)
        # Long enough for a listing and a confirmation on a loaded machine,
        # short enough for the tests that run a budget out.
        env["VORNA_SERVICE_BUDGET_MS"] = "6000"
        self.start(env)

    def action(self, body):
        return self.call("POST", "/system/services/action", body)

    def test_listing(self):
        r = self.call("GET", "/system/services")
        self.expect(r, 200)
        d = r.json()["data"]
        self.assertEqual(d["platform"], "linux")
        self.assertEqual([s["id"] for s in d["services"]], LISTED)
        self.assertEqual(d["summary"], {"total": len(LISTED), "running": 3, "stopped": len(LISTED) - 4,
                                        "failed": 1, "abnormal": 1, "boot_enabled": 4, "unknown": 0})
        views = {s["id"]: s for s in d["services"]}
        cron = views["cron.service"]
        self.assertEqual((cron["status"], cron["raw_status"], cron["startup_type"], cron["raw_startup_type"]),
                         ("running", "active (running)", "automatic", "enabled"))
        self.assertEqual(cron["pid"], 612)
        self.assertEqual(cron["source"], "system")
        self.assertEqual(cron["executable_command"], "/usr/sbin/cron -f")
        self.assertEqual(cron["dependents"], ["multi-user.target"])
        self.assertEqual(cron["platform"], "linux")
        self.assertEqual(views["masked.service"]["startup_type"], "disabled")
        self.assertEqual(views["fsck.service"]["status"], "stopped")
        self.assertFalse(views["fsck.service"]["capabilities"]["set_startup"]["available"])
        self.assertEqual(views["broken.service"]["status"], "failed")
        self.assertNotIn("automatic-delayed", cron["capabilities"]["startup_types"])
        # A later listing starts at most three children, however many units.
        before = len(calls(self.folder))
        self.expect(self.call("GET", "/system/services"), 200)
        listing = calls(self.folder)[before:]
        self.assertLessEqual(len(listing), 3, listing)
        self.assertEqual(sum(1 for c in listing if c and c[0] == "show"), 1)
        # Unit names always follow "--".
        for c in calls(self.folder):
            if c and c[0] == "show":
                self.assertIn("--", c)

    def test_detail(self):
        r = self.call("GET", "/system/services/detail?id=cron.service")
        self.expect(r, 200)
        self.assertEqual(r.json()["data"]["service"]["executable_path"], "/usr/sbin/cron")
        self.expect(self.call("GET", "/system/services/detail?id=Cron.service"), 404, "服务不存在或已经被删除")
        self.expect(self.call("GET", "/system/services/detail?id=cron.socket"), 404, "服务不存在或已经被删除")
        self.expect(self.call("GET", "/system/services/detail?id=a%09b"), 400, "服务标识无效")

    def test_request_checks(self):
        cases = [
            (None, '{"id":"cron.service","action":"stop","x":1}', 400, "请求格式无效"),
            (None, '{"id":"cron.service","action":"stop"} {"id":"y"}', 400, "请求格式无效"),
            (None, '{"id":"cron.service","action":"stop","p":"' + "p" * 4096 + '"}', 400, "请求格式无效"),
            ({"id": "a" * 1025, "action": "stop"}, None, 400, "服务标识无效"),
            ({"id": "cron\t.service", "action": "stop"}, None, 400, "服务标识无效"),
            ({"id": "x", "action": "stop", "startup_type": "manual"}, None, 400, "该操作不接受启动类型参数"),
            ({"id": "x", "action": "set-startup"}, None, 400, "启动类型无效"),
            ({"id": "CRON.service", "action": "stop"}, None, 404, "服务不存在或已经被删除"),
        ]
        for body, raw, status, msg in cases:
            r = self.call("POST", "/system/services/action", body, raw_body=raw)
            self.expect(r, status, msg)
        self.assertEqual([c for c in calls(self.folder) if c[0] not in ("is-system-running", "list-units",
                                                                        "list-unit-files", "show")], [])

    def test_action_answers(self):
        r = self.action({"id": "cron.service", "action": " START "})
        self.expect(r, 200)
        d = r.json()["data"]
        self.assertEqual((d["submitted"], d["verified"], d["timed_out"], d["message"]),
                         (False, True, False, "服务已经处于运行中状态"))
        self.assertEqual(d["action"], "start")
        self.expect(self.action({"id": "idle.service", "action": "restart"}), 409, "只有运行中的服务可以重启")
        self.expect(self.action({"id": "masked.service", "action": "start"}), 409,
                    "服务启动类型已禁用，请先修改启动类型")
        self.expect(self.action({"id": "idle.service", "action": "set-startup", "startup_type": "automatic-delayed"}),
                    409, "当前平台不支持该启动类型")
        self.expect(self.action({"id": "fsck.service", "action": "set-startup", "startup_type": "automatic"}), 409)
        self.expect(self.action({"id": "locked.service", "action": "start"}), 403, "当前权限不足，无法管理该服务")
        verbs = [c for c in calls(self.folder) if "start" in c or "stop" in c]
        self.assertEqual(verbs, [["--no-block", "start", "--", "locked.service"]])

    def test_actions_that_work(self):
        r = self.action({"id": "idle.service", "action": "start"})
        self.expect(r, 200)
        d = r.json()["data"]
        self.assertEqual((d["submitted"], d["verified"], d["status"], d["message"]),
                         (True, True, "running", "服务已启动并确认处于运行中状态"))
        r = self.action({"id": "idle.service", "action": "restart"})
        self.expect(r, 200)
        self.assertEqual(r.json()["data"]["message"], "服务已完成重启并确认处于运行中状态")
        r = self.action({"id": "idle.service", "action": "set-startup", "startup_type": "disabled"})
        self.expect(r, 200)
        self.assertEqual(r.json()["data"]["service"]["startup_type"], "disabled")
        r = self.action({"id": "masked.service", "action": "set-startup", "startup_type": "automatic"})
        self.expect(r, 200)
        self.assertEqual(unit_field(self.folder, "masked.service", "file_state"), "enabled")
        sent = [c for c in calls(self.folder) if c[0] not in ("is-system-running", "list-units",
                                                              "list-unit-files", "show")]
        self.assertEqual(sent, [
            ["--no-block", "start", "--", "idle.service"],
            ["--no-block", "stop", "--", "idle.service"],
            ["--no-block", "start", "--", "idle.service"],
            ["mask", "--", "idle.service"],
            ["unmask", "--", "masked.service"],
            ["enable", "--", "masked.service"],
        ])

    def test_restart_stops_short_when_stop_is_not_confirmed(self):
        r = self.action({"id": "stuck.service", "action": "restart"})
        self.assertEqual(r.status, 409, r.text)
        self.assertTrue(r.json()["msg"].startswith(
            "服务当前状态不允许执行该操作: 未能确认服务已停止，已在启动前中止重启"), r.text)
        sent = [c for c in calls(self.folder) if "stuck.service" in c and c[0] != "show"]
        self.assertEqual(sent, [["--no-block", "stop", "--", "stuck.service"]])
        self.assertFalse(any("restart" in c for c in calls(self.folder)))

    def test_a_second_action_waits_for_the_first(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(self.action, {"id": "slowstop.service", "action": "stop"})
            deadline = time.monotonic() + 10
            while not any("slowstop.service" in c and "stop" in c for c in calls(self.folder)):
                self.assertLess(time.monotonic(), deadline, "the first stop never reached systemctl")
                time.sleep(0.01)
            second = pool.submit(self.action, {"id": "slowstop.service", "action": "stop"})
            for r in (first.result(), second.result()):
                self.expect(r, 504, "系统服务管理器响应超时")

    def test_a_two_step_start_type_change_that_fails_is_undone(self):
        r = self.action({"id": "undo.service", "action": "set-startup", "startup_type": "automatic"})
        self.assertEqual(r.status, 500, r.text)
        self.assertIn("read-only", r.json()["msg"])
        self.assertEqual(unit_field(self.folder, "undo.service", "file_state"), "masked")
        r = self.action({"id": "half.service", "action": "set-startup", "startup_type": "manual"})
        self.assertEqual(r.status, 500, r.text)
        self.assertIn("服务启动类型只修改了一部分", r.json()["msg"])
        self.assertEqual(unit_field(self.folder, "half.service", "file_state"), "disabled")
        sent = [c for c in calls(self.folder) if "half.service" in c and c[0] != "show"]
        self.assertEqual(sent, [["unmask", "--", "half.service"], ["disable", "--", "half.service"],
                                ["mask", "--", "half.service"]])


class SlowSystemd(Case):
    def test_a_listing_past_its_budget(self):
        env, _ = fake_systemd(self, slow={"list-unit-files": 30})
        env["VORNA_SERVICE_BUDGET_MS"] = "1500"
        self.start(env)
        self.expect(self.call("GET", "/system/services"), 504, "系统服务管理器响应超时")


class Swap(Case):
    def test_this_host(self):
        self.start()
        r = self.call("GET", "/system/swap")
        self.expect(r, 200)
        d = r.json()["data"]
        with open("/proc/swaps") as f:
            rows = [l.split() for l in f.read().splitlines()[1:] if l.strip()]
        self.assertEqual(d["supported"], True)
        self.assertEqual((d["can_toggle"], d["can_resize"]), (False, False))
        self.assertEqual(d["enabled"], bool(rows))
        self.assertEqual(d["configured"], bool(rows))
        self.assertEqual((d["min_size_mb"], d["max_size_mb"]), (64, 1048576))
        if rows:
            self.assertEqual(d["paths"], [r[0].replace("\\040", " ") for r in rows])
        else:
            self.assertEqual(d["path"], "/swapfile")
            self.assertNotIn("paths", d)
        want = 403 if os.geteuid() != 0 and "container" not in d["reason"] else 501
        r = self.call("POST", "/system/swap", raw_body="this body is never read")
        self.expect(r, want, d["reason"])


class UpdateCheck(Case):
    def feed(self, status=200, body="{}", delay=0.0):
        f = FakeFeed(status=status, body=body, delay=delay).start()
        self.addCleanup(f.stop)
        self.start(args=["-update-url", f.url])
        return f

    def test_a_release(self):
        f = self.feed(body=json.dumps({"tag_name": " 3.1.0 ", "html_url": "", "body": "x", "other": 1}))
        r = self.call("GET", "/system/update")
        self.expect(r, 200)
        self.assertEqual(r.json()["data"], {"version": "3.1.0", "release_url": "", "notes": "x", "source": f.url})
        (method, path, headers), = f.seen()
        headers = {k.lower(): v for k, v in headers.items()}
        self.assertEqual((method, path), ("GET", "/releases/latest.json"))
        self.assertEqual(headers.get("accept"), "application/json")
        self.assertEqual(headers.get("cache-control"), "no-cache")
        self.assertNotIn("vorna", headers.get("user-agent", "").lower())

    def test_failures(self):
        for status, body in [(304, ""), (404, "{}"), (200, "[1, 2]"), (200, '{"tag_name": "   "}'),
                             (200, "not json"), (200, '{"tag_name": 3}')]:
            with self.subTest(status=status, body=body):
                f = FakeFeed(status=status, body=body).start()
                self.addCleanup(f.stop)
                self.start(args=["-update-url", f.url])
                self.expect(self.call("GET", "/system/update"), 502, CHECK_FAILED)
                self.assertEqual(len(f.seen()), 1)

    def test_a_slow_feed(self):
        self.feed(body='{"tag_name":"9"}', delay=12)
        started = time.monotonic()
        r = self.inst.request("GET", "/@admin/api/system/update", None, {"Cookie": self.cookie}, timeout=30)
        self.expect(r, 502, CHECK_FAILED)
        # The check gives up after 10 s; the rest is the answer's way back.
        slack = 5 if os.environ.get("VORNA_SANITIZED") == "1" else 1.5
        self.assertLess(time.monotonic() - started, 10 + slack)

    def test_no_feed_means_no_request(self):
        feed = FakeFeed(body='{"tag_name":"1"}').start()
        self.addCleanup(feed.stop)
        self.start({"VORNA_UPDATE_URL": ""})
        self.expect(self.call("GET", "/system/update"), 502, CHECK_FAILED)
        self.assertEqual(feed.seen(), [])

    def test_feed_from_the_environment(self):
        f = FakeFeed(body='{"tag_name":"4.0.0"}').start()
        self.addCleanup(f.stop)
        self.start({"VORNA_UPDATE_URL": f.url})
        r = self.call("GET", "/system/update")
        self.expect(r, 200)
        self.assertEqual(r.json()["data"]["source"], f.url)


if __name__ == "__main__":
    unittest.main()
