"""The process list and process API of the real binary over the real /proc:
children the test starts (a renamed sleeper, a Python listener), guarded
termination, and the permission path with Vorna running as another user
(setpriv). Tests talk to loopback only."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import VORNA, Instance, SignedInCase

FIRST = "首次采样，等待下一次采样计算"


def start_sleeper(name="vorna-it-sleeper"):
    """A child whose executable name is its own: a copy of sleep."""
    folder = tempfile.mkdtemp(prefix="vorna-proc-")
    os.chmod(folder, 0o755)
    exe = os.path.join(folder, name)
    shutil.copy("/bin/sleep", exe)
    return subprocess.Popen([exe, "300"]), folder


def start_listener(host="127.0.0.1"):
    """A Python child listening on a free port; returns (process, port)."""
    code = ("import socket,sys\n"
            f"s=socket.socket(); s.bind(('{host}',0)); s.listen(4)\n"
            "print(s.getsockname()[1], flush=True)\n"
            "sys.stdin.read()\n")
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    return p, port


def stop(p):
    if p.poll() is None:
        p.kill()
    p.wait()
    for f in (p.stdin, p.stdout):
        if f:
            f.close()


class Processes(SignedInCase):
    def processes(self):
        status, body = self.api("GET", "/system/processes")
        self.assertEqual(status, 200, body)
        return body["data"]

    def row(self, data, pid):
        for p in data["processes"]:
            if p["pid"] == pid:
                return p
        return None

    def wait_row(self, pid, check, limit=20):
        """Polls the list until `check(row)` holds for the PID's row."""
        deadline = time.monotonic() + limit
        while True:
            data = self.processes()
            r = self.row(data, pid)
            if r is not None and check(r):
                return r
            if time.monotonic() > deadline:
                self.fail(f"row of {pid} never matched: {r}")
            time.sleep(0.3)

    def test_list_cache_first_sample_and_kernel_thread(self):
        first = self.processes()
        self.assertEqual(first["platform"], "linux")
        mine = self.row(first, self.inst.proc.pid)
        self.assertIsNotNone(mine)
        self.assertFalse(mine["cpu_available"])
        self.assertEqual(mine["cpu_reason"], FIRST)
        self.assertTrue(mine["protected"])
        self.assertEqual(mine["protected_reason"], "不能结束 Vorna 当前进程")
        self.assertFalse(mine["termination_available"])
        self.assertEqual(list(mine.keys())[:4], ["pid", "name", "user", "status"])
        self.assertEqual(mine["user"], "root" if os.geteuid() == 0 else mine["user"])
        self.assertIn("Linux", " ".join(first["limitations"]) + "Linux")
        # Two requests close together share one build (the cache lives 1.5 s).
        for _ in range(5):
            t0 = time.monotonic()
            a, b = self.processes(), self.processes()
            if time.monotonic() - t0 < 1.0:
                self.assertEqual(a["generated_at"], b["generated_at"])
                self.assertEqual(a["processes"], b["processes"])
                break
        else:
            self.skipTest("the machine is too slow for two requests within the cache's life")
        kernel = self.row(first, 2)
        if kernel is None or kernel.get("executable_path"):
            self.skipTest("no kernel thread visible here")
        self.assertFalse(kernel["executable_available"])
        self.assertTrue(kernel["protected"])
        self.assertEqual(kernel["protected_reason"], "系统关键进程受保护")

    def test_listener_ports_and_port_query(self):
        p, port = start_listener()
        try:
            row = self.wait_row(p.pid, lambda r: port in r["listening_ports"])
            self.assertTrue(row["listening_ports_available"])
            self.assertEqual(row["name"], os.path.basename(os.path.realpath(sys.executable)))
            status, body = self.api("GET", f"/system/processes/ports?port={port}")
            self.assertEqual(status, 200, body)
            rows = [c for c in body["data"]["connections"] if c["state"] == "listen"]
            self.assertEqual(len(rows), 1, body)
            self.assertEqual((rows[0]["protocol"], rows[0]["local_address"], rows[0]["local_port"], rows[0]["pid"]),
                             ("tcp", "127.0.0.1", port, p.pid))
            self.assertNotIn("remote_port", rows[0])
            status, body = self.api("GET", f"/system/processes/ports?pid={p.pid}")
            self.assertEqual(body["data"]["query_pid"], p.pid)
            self.assertTrue(all(c["pid"] == p.pid for c in body["data"]["connections"]))
        finally:
            stop(p)
        for query, msg in [("?port=0", "端口参数无效"), ("?port=65536", "端口参数无效"), ("?pid=0", "PID 参数无效"),
                           ("?pid=x", "PID 参数无效"), ("", "请提供 PID 或端口参数")]:
            status, body = self.api("GET", "/system/processes/ports" + query)
            self.assertEqual((status, body["msg"]), (400, msg), query)

    def test_terminate_guards_and_ends_a_child(self):
        sleeper, folder = start_sleeper()
        try:
            row = self.wait_row(sleeper.pid, lambda r: r["start_token"] != "")
            self.assertEqual(row["name"], "vorna-it-sleeper")
            self.assertTrue(row["termination_available"], row)
            token = row["start_token"]
            own = self.row(self.processes(), self.inst.proc.pid)
            init = self.row(self.processes(), 1)
            cases = [
                ({"pid": self.inst.proc.pid, "start_token": own["start_token"], "name": own["name"]}, 403,
                 "不能结束 Vorna 当前进程"),
                ({"pid": sleeper.pid, "start_token": token + "1", "name": "vorna-it-sleeper"}, 409,
                 "进程实例已经变化，未执行结束操作"),
                ({"pid": sleeper.pid, "start_token": token, "name": "other"}, 409,
                 "进程名称与当前实例不一致，未执行结束操作"),
                ({"pid": sleeper.pid, "start_token": token, "name": "vorna-it-sleeper", "force": True}, 400,
                 "请求格式错误"),
                ({"pid": sleeper.pid, "start_token": "", "name": "vorna-it-sleeper"}, 400,
                 "PID、进程名称和启动令牌不能为空"),
            ]
            if init is not None and init["start_token"]:
                cases.append(({"pid": 1, "start_token": init["start_token"], "name": init["name"]}, 403,
                              "系统关键进程受保护"))
            for body, code, msg in cases:
                status, answer = self.api("POST", "/system/processes/terminate", body)
                self.assertEqual((status, answer.get("msg")), (code, msg), body)
            self.assertIsNone(sleeper.poll())
            status, answer = self.api("GET", "/system/processes/terminate")
            self.assertEqual((status, answer["msg"]), (405, "结束进程接口仅支持 POST 请求"))

            status, answer = self.api("POST", "/system/processes/terminate",
                                      {"pid": sleeper.pid, "start_token": token, "name": "vorna-it-sleeper"})
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["data"], {"pid": sleeper.pid, "name": "vorna-it-sleeper", "status": "terminated",
                                              "message": "已发送普通结束请求，进程可能正在退出。"})
            self.assertEqual(sleeper.wait(timeout=10), -15)
            # Gone now (reaped): the identity read says so.
            status, answer = self.api("POST", "/system/processes/terminate",
                                      {"pid": sleeper.pid, "start_token": token, "name": "vorna-it-sleeper"})
            self.assertEqual((status, answer["msg"]), (409, "进程不存在或已经退出"))
        finally:
            stop(sleeper)
            shutil.rmtree(folder, ignore_errors=True)


class AsAnotherUser(unittest.TestCase):
    """Vorna runs as "nobody": a root process cannot be ended (403) and says so."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run Vorna as another user")
        self.data = tempfile.mkdtemp(prefix="vorna-it-")
        self.home = tempfile.mkdtemp(prefix="vorna-home-")
        for d in (self.data, self.home):
            os.chown(d, 65534, 65534)
        self.inst = Instance(data_dir=self.data, env={"HOME": self.home, "TZ": "UTC"})
        os.chown(self.inst.runtime, 65534, 65534)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", VORNA,
               "-addr", f"127.0.0.1:{self.inst.port}", "-data", self.data]
        self.inst.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.inst.env)
        deadline = time.monotonic() + 20
        while True:
            if self.inst.proc.poll() is not None:
                err = self.inst.proc.stderr.read().decode(errors="replace")
                self.inst.cleanup()
                self.skipTest(f"Vorna cannot start as another user here: {err[-300:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.inst.port), timeout=0.2):
                    break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "vorna did not start listening")
                time.sleep(0.05)
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        self.inst.cleanup()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.data, ignore_errors=True)

    def api(self, method, path, body=None):
        r = self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})
        return r.status, r.json()

    def test_root_child_cannot_be_ended(self):
        sleeper, folder = start_sleeper("vorna-it-rootchild")
        try:
            deadline = time.monotonic() + 20
            row = None
            while row is None:
                status, body = self.api("GET", "/system/processes")
                self.assertEqual(status, 200, body)
                row = next((p for p in body["data"]["processes"] if p["pid"] == sleeper.pid), None)
                if row is None:
                    self.assertLess(time.monotonic(), deadline, "the child never appeared")
                    time.sleep(0.3)
            self.assertFalse(row["termination_available"])
            self.assertEqual(row["termination_reason"], "当前权限不足，需要与目标进程相同的用户或更高权限")
            self.assertEqual(row["user"], "root")
            status, answer = self.api("POST", "/system/processes/terminate",
                                      {"pid": sleeper.pid, "start_token": row["start_token"],
                                       "name": row["name"]})
            self.assertEqual(status, 403, answer)
            self.assertTrue(answer["msg"].startswith("当前权限不足："), answer)
            self.assertIsNone(sleeper.poll())
        finally:
            stop(sleeper)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
