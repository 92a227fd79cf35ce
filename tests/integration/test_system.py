"""The /system admin API of the real binary: routes and their status texts,
the host status views on this host, a fixture root, fake GPU tools on PATH,
and the network view inside network namespaces of its own."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Instance, run_in_network_namespace

NOT_FOUND = "系统管理接口不存在"
NOT_ALLOWED = "接口不支持此请求方法"


def signed_in(inst):
    r = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
    assert r.status == 200, r.text
    return r.session_cookie()


class SystemCase(unittest.TestCase):
    """One instance over an environment of the test's choosing."""

    env = {}

    def start(self, env=None):
        self.home = tempfile.mkdtemp(prefix="vorna-home-")
        e = {"HOME": self.home, "TZ": "UTC"}
        e.update(self.env)
        e.update(env or {})
        self.inst = Instance(env=e).start()
        self.addCleanup(self.inst.cleanup)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.cookie = signed_in(self.inst)

    def call(self, method, path):
        r = self.inst.request(method, "/@admin/api" + path, None, {"Cookie": self.cookie})
        return r

    def data(self, path):
        r = self.call("GET", path)
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]


def fake_tool_dir(test, name, body):
    d = tempfile.mkdtemp(prefix="vorna-tool-")
    test.addCleanup(shutil.rmtree, d, True)
    p = os.path.join(d, name)
    with open(p, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(p, 0o755)
    return d


# A PATH with the usual tools but without any nvidia-smi of the host.
def path_without_nvidia(extra=None):
    dirs = [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(":")
            if d and not os.path.exists(os.path.join(d, "nvidia-smi"))]
    return ":".join(([extra] if extra else []) + dirs)


class Routes(SystemCase):
    def setUp(self):
        self.start({"PATH": path_without_nvidia()})

    def test_paths_and_methods(self):
        for path in ("/system", "/system/overview"):
            d = self.data(path)
            for key in ("generated_at", "system", "hardware", "metrics", "disk_summary", "network_summary"):
                self.assertIn(key, d, path)
            self.assertIsInstance(d["unavailable"], list)
        cases = [
            ("GET", "/system/", 404, NOT_FOUND),
            ("GET", "/system/overview/", 404, NOT_FOUND),
            ("GET", "/system/Overview", 404, NOT_FOUND),
            ("POST", "/system/nothing", 404, NOT_FOUND),
            ("HEAD", "/system/overview", 405, None),
            ("POST", "/system/overview", 405, NOT_ALLOWED),
            ("PUT", "/system/metrics", 405, NOT_ALLOWED),
            ("GET", "/system/processes/terminate", 405, "结束进程接口仅支持 POST 请求"),
            ("GET", "/system/services/action", 405, "服务操作接口仅支持 POST 请求"),
            ("GET", "/system/ports/icons", 405, "method not allowed"),
        ]
        for method, path, status, msg in cases:
            r = self.call(method, path)
            self.assertEqual(r.status, status, f"{method} {path}: {r.text}")
            if msg is not None:
                self.assertEqual(r.json(), {"code": status, "msg": msg}, f"{method} {path}")

    def test_monitor_first_polls(self):
        d = self.data("/system/monitor?state=expanded")
        self.assertEqual(d["regular_interval_ms"], 3000)
        self.assertEqual(len(d["history"]), 1)
        self.assertIs(d["storage_ready"], False)
        self.assertEqual(d["storage"], [])
        self.assertEqual(d["external_storage"], [])
        self.assertIs(d["stale"], False)
        self.assertIsInstance(d["metrics"], dict)
        self.assertEqual(d["device_name"], "")
        self.assertEqual(self.data("/system/monitor?state=collapsed")["regular_interval_ms"], 6000)
        self.assertEqual(self.data("/system/monitor")["state"], "collapsed")
        r = self.call("POST", "/system/monitor")
        self.assertEqual((r.status, r.json()["msg"]), (405, NOT_ALLOWED))

    def test_without_a_session(self):
        r = self.inst.request("GET", "/@admin/api/system/metrics")
        self.assertEqual(r.status, 401)

    def test_caches(self):
        a = self.call("GET", "/system/metrics")
        b = self.call("GET", "/system/metrics")
        self.assertEqual(a.status, 200)
        self.assertEqual(a.body, b.body)
        o1 = self.data("/system/overview")
        time.sleep(1.1)  # the reply's time stamp has whole seconds
        o2 = self.data("/system/overview")
        self.assertNotEqual(o1["generated_at"], o2["generated_at"])
        o1.pop("generated_at")
        o2.pop("generated_at")
        self.assertEqual(o1, o2)

    def test_this_host(self):
        o = self.data("/system/overview")
        s, m = o["system"], o["metrics"]
        self.assertEqual(s["os_name"], "linux")
        if os.uname().machine == "x86_64":
            self.assertEqual(s["architecture"], "amd64")
        self.assertEqual(s["logical_cores"], len(os.sched_getaffinity(0)))
        self.assertEqual(s["build_version"], "2.7.122")
        with open("/proc/stat") as f:
            cores = [l for l in f if l.startswith("cpu") and l[3:4].isdigit()]
        self.assertEqual(len(m["cpu"]["per_core"]), len(cores))
        with open("/proc/meminfo") as f:
            info = {l.split(":")[0]: int(l.split()[1]) for l in f if len(l.split()) >= 2}
        self.assertEqual(m["memory"]["total"], info["MemTotal"] * 1024)
        self.assertTrue(m["load"]["available"])
        with open("/proc/loadavg") as f:
            load1 = float(f.read().split()[0])
        self.assertLess(abs(m["load"]["load1"] - load1), 0.5)
        if info.get("SwapTotal", 0) == 0:
            self.assertEqual(m["swap"]["available"], False)
            self.assertEqual(m["swap"]["reason"], "未检测到 Swap 设备")
        self.assertEqual(m["gpu"]["available"], False)
        self.assertIsNone(m["gpu"]["devices"])
        self.assertEqual(m["gpu"]["reason"], "未检测到 nvidia-smi，无法读取 NVIDIA GPU 指标")
        self.assertIn("GPU 监控", o["unavailable"])

    def test_disks(self):
        d = self.data("/system/disks")
        kinds = [r["kind"] for r in d["disks"]]
        self.assertEqual(kinds, sorted(kinds, key=lambda k: k != "disk"))
        for kind in ("disk", "filesystem"):
            names = [r["name"] for r in d["disks"] if r["kind"] == kind]
            self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        fs = [r for r in d["disks"] if r["kind"] == "filesystem"]
        self.assertTrue(fs, "this host has a mounted root filesystem")
        for r in fs:
            self.assertTrue(r["device"].startswith("/dev/"), r)
            self.assertEqual(r["health_reason"], "文件系统未提供健康判定")
            self.assertNotIn(r["filesystem"], ("proc", "sysfs", "cgroup", "cgroup2", "overlay", "tmpfs"))
        devices = [r["device"] for r in fs]
        self.assertEqual(len(devices), len(set(devices)), "a device listed twice (bind mounts)")
        self.assertIn("/", [m for r in fs for m in r["mountpoints"]])
        self.assertEqual(d["summary"]["count"], len(d["disks"]))

    def test_network(self):
        n = self.data("/system/network")
        lo = [r for r in n["interfaces"] if r["name"] == "lo"]
        self.assertEqual(len(lo), 1)
        self.assertEqual(lo[0]["type"], "回环")
        self.assertTrue(lo[0]["loopback"])
        # Ten requests on a stale cache share one collection.
        time.sleep(3.1)
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            stamps = list(pool.map(lambda _: self.data("/system/network")["generated_at"], range(10)))
        self.assertEqual(len(set(stamps)), 1, stamps)


class FirstMetrics(SystemCase):
    def test_first_metrics_waits_for_a_second_sample(self):
        self.start({"PATH": path_without_nvidia()})
        started = time.monotonic()
        m = self.data("/system/metrics")
        self.assertGreaterEqual(time.monotonic() - started, 0.12)
        self.assertTrue(m["cpu"]["available"], m["cpu"])
        self.assertIsNotNone(m["cpu"]["percent"])


class FakeGPU(SystemCase):
    def test_figures_of_a_fake_nvidia_smi(self):
        tools = fake_tool_dir(self, "nvidia-smi", "echo 'X, N/A, [Not Supported], 8192, 1, 2, 3, 4.5'\n")
        self.start({"PATH": path_without_nvidia(tools)})
        g = self.data("/system/metrics")["gpu"]
        self.assertTrue(g["available"], g)
        dev = g["devices"][0]
        self.assertEqual(dev["name"], "X")
        self.assertIsNone(dev["usage_percent"])
        self.assertIsNone(dev["temperature_c"])
        self.assertEqual(dev["memory_total"], 8589934592)
        self.assertEqual(dev["power_watts"], 4.5)

    def test_a_hanging_nvidia_smi_is_killed(self):
        tools = fake_tool_dir(self, "nvidia-smi", "sleep 60 &\necho $! > \"$0.child\"\nsleep 60\n")
        self.start({"PATH": path_without_nvidia(tools)})
        g = self.data("/system/metrics")["gpu"]
        self.assertFalse(g["available"])
        self.assertEqual(g["reason"], "nvidia-smi 读取超时")
        with open(os.path.join(tools, "nvidia-smi.child")) as f:
            pid = f.read().strip()
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if ") Z" in f.read():
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            self.fail("the fake tool's child still runs")


class FixtureRoot(SystemCase):
    def test_unreadable_parts_of_the_host(self):
        root = tempfile.mkdtemp(prefix="vorna-sysroot-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "proc/self"))
        os.makedirs(os.path.join(root, "sys/block"))
        with open(os.path.join(root, "proc/stat"), "w") as f:
            f.write("cpu  1 1 1 1 0 0 0 0 0 0\ncpu0 1 1 1 1 0 0 0 0 0 0\nbtime 1700000000\n")
        with open(os.path.join(root, "proc/loadavg"), "w") as f:
            f.write("0.10 0.20 0.30 1/2 3\n")
        with open(os.path.join(root, "proc/self/mountinfo"), "w") as f:
            f.write("21 27 0:20 / /proc rw - proc proc rw\n")
        self.start({"VORNA_SYSTEM_ROOT": root, "PATH": path_without_nvidia()})
        o = self.data("/system/overview")
        m = o["metrics"]
        self.assertEqual(m["cpu"]["available"], False)
        self.assertEqual(m["cpu"]["reason"], "CPU 采样间隔内没有可用变化")
        self.assertEqual(m["memory"]["available"], False)
        self.assertIn("/proc/meminfo", m["memory"]["reason"])
        self.assertIn("内存监控", o["unavailable"])
        self.assertEqual(m["load"]["load1"], 0.1)
        d = self.data("/system/disks")
        self.assertEqual(d["disks"], [])
        self.assertEqual(d["smart"]["reason"], "当前平台未提供硬盘信息接口")
        for k in ("filesystem_total", "used", "available", "usage_percent"):
            self.assertIsNone(d["summary"][k], k)


INNER = "VORNA_SYSTEM_NETNS_INNER"


def sh(*args):
    subprocess.run(list(args), check=True, capture_output=True)


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(SystemCase):
    def test_interfaces_of_every_kind(self):
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "veth1")
        sh("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "ens3")
        sh("ip", "link", "add", "wg0", "type", "veth", "peer", "name", "wgpeer")
        sh("ip", "link", "add", "docker0", "type", "bridge")
        sh("ip", "link", "add", "bridge0", "type", "bridge")
        sh("ip", "tuntap", "add", "tun0", "mode", "tun")
        for i in ("eth0", "veth1", "wlan0", "ens3"):
            sh("ip", "link", "set", i, "up")
        sh("ip", "addr", "add", "192.0.2.10/24", "dev", "eth0")
        sh("ip", "route", "add", "default", "via", "192.0.2.1", "dev", "eth0")
        self.start({"PATH": path_without_nvidia()})
        n = self.data("/system/network")
        rows = {r["name"]: r for r in n["interfaces"]}
        want = {"lo": "回环", "eth0": "以太网", "ens3": "以太网", "wlan0": "无线", "docker0": "虚拟 / 桥接",
                "veth1": "虚拟 / 桥接", "wg0": "虚拟 / 桥接", "tun0": "虚拟 / 桥接", "bridge0": "虚拟 / 桥接"}
        for name, kind in want.items():
            self.assertEqual(rows[name]["type"], kind, name)
        self.assertEqual(rows["eth0"]["gateway"], "192.0.2.1")
        servers = []
        with open("/etc/resolv.conf") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "nameserver" and parts[1] not in servers:
                    servers.append(parts[1])
        self.assertEqual(rows["eth0"]["dns"] or [], servers)
        s = n["summary"]
        self.assertTrue(s["connected"])
        self.assertEqual(s["active_interface"], "eth0")
        self.assertEqual(s["gateway"], "192.0.2.1")
        self.assertEqual(s["ipv4"], "192.0.2.10")
        self.assertEqual(self.data("/system/metrics")["network"]["interface"], "eth0")

    def test_loopback_only(self):
        # Only what the namespace starts with: lo (up, for the test's own
        # requests).
        sh("ip", "link", "set", "lo", "up")
        self.start({"PATH": path_without_nvidia()})
        n = self.data("/system/network")
        self.assertFalse(n["summary"]["connected"])
        self.assertEqual(n["summary"]["dns"], [])


class NetworkInNamespace(unittest.TestCase):
    def run_inside(self, test):
        r = run_in_network_namespace(self, INNER, "test_system.InsideNamespace." + test)
        self.assertIn("Ran 1 test", r.stderr)

    def test_interfaces_of_every_kind(self):
        self.run_inside("test_interfaces_of_every_kind")

    def test_loopback_only(self):
        self.run_inside("test_loopback_only")


if __name__ == "__main__":
    unittest.main()
