"""Docker port evidence of the real binary against a real engine: a test
dockerd (root, no default bridge, no iptables, its own data root, exec root
and socket in a temporary folder) started inside a network namespace the test
creates, where Vorna runs too. A user-defined bridge network and published
ports on 127.0.0.1 (served by docker-proxy) stay inside the namespace. Skipped
with the reason where the machine cannot run such a daemon."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Instance, run_in_network_namespace

INNER = "VORNA_PORTS_DOCKER_NETNS_INNER"
IMAGE = "vorna-test/busybox:1"
# Inside a fresh namespace every port is free.
CONFIRMED_PORT = 18080
CONFLICT_PORT = 18081


def program(name, extra=("/usr/sbin", "/sbin", "/usr/bin", "/bin")):
    return shutil.which(name) or next((os.path.join(d, name) for d in extra
                                       if os.access(os.path.join(d, name), os.X_OK)), None)


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout} s")
        time.sleep(0.1)


class TestDaemon:
    """dockerd as a child of the test, in the test's network namespace."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorna-it-dockerd-")
        self.socket = os.path.join(self.dir, "docker.sock")
        self.proc = None

    def docker(self, *args, input=None, check=True):
        r = subprocess.run(["docker", "-H", "unix://" + self.socket, *args], input=input,
                           capture_output=True, timeout=120)
        if check and r.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)}: {r.stdout.decode()} {r.stderr.decode()}")
        return r

    def start(self):
        """Starts the daemon; returns why it cannot run, or None."""
        if os.geteuid() != 0:
            return "dockerd needs root"
        dockerd, busybox = program("dockerd"), program("busybox")
        if not dockerd or not busybox or not program("docker") or not program("docker-proxy"):
            return "dockerd, docker-proxy, docker or busybox is not installed"
        with open(os.path.join(self.dir, "daemon.json"), "w") as f:
            f.write("{}\n")
        # The daemon starts docker-proxy, containerd and runc through PATH.
        env = dict(os.environ, PATH=os.pathsep.join([os.environ.get("PATH", ""), os.path.dirname(dockerd),
                                                     os.path.dirname(program("docker-proxy")),
                                                     "/usr/sbin", "/sbin", "/usr/bin", "/bin"]))
        log = open(os.path.join(self.dir, "dockerd.log"), "wb")
        self.proc = subprocess.Popen(
            [dockerd, f"--config-file={self.dir}/daemon.json", "--bridge=none", "--iptables=false",
             "--ip6tables=false", "--userland-proxy=true", "--shutdown-timeout=1", f"--data-root={self.dir}/data",
             f"--exec-root={self.dir}/exec", f"--pidfile={self.dir}/dockerd.pid", f"--host=unix://{self.socket}"],
            stdout=log, stderr=log, env=env, start_new_session=True)
        log.close()
        deadline = time.monotonic() + 60
        while self.docker("version", check=False).returncode != 0:
            if self.proc.poll() is not None:
                return f"dockerd exited at start: {self.log_tail()}"
            if time.monotonic() > deadline:
                return "dockerd did not answer within 60 s"
            time.sleep(0.2)
        root = os.path.join(self.dir, "rootfs")
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
        for name in ("sh", "sleep"):
            os.symlink("busybox", os.path.join(root, "bin", name))
        tar = subprocess.run(["tar", "-C", root, "-c", "."], capture_output=True, check=True).stdout
        imported = self.docker("import", "--change",
                               'CMD ["/bin/sh", "-c", "trap \'exit 0\' TERM; while :; do sleep 1; done"]',
                               "-", IMAGE, input=tar, check=False)
        if imported.returncode != 0:
            return "docker import failed: " + imported.stderr.decode(errors="replace")
        return None

    def log_tail(self):
        try:
            with open(os.path.join(self.dir, "dockerd.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def proxy_pid(self, host_port):
        """The docker-proxy this daemon started for `host_port`."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{entry}/status") as f:
                    ppid = next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
            except (OSError, StopIteration):
                continue
            if (ppid == self.proc.pid and argv and argv[0].endswith(b"docker-proxy")
                    and b"-host-port" in argv and argv[argv.index(b"-host-port") + 1] == str(host_port).encode()):
                return int(entry)
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            ids = self.docker("ps", "-aq", check=False).stdout.decode().split()
            if ids:
                self.docker("rm", "-f", *ids, check=False)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.daemon = TestDaemon()
        reason = cls.daemon.start()
        if reason:
            cls.daemon.stop()
            raise unittest.SkipTest(reason)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.sockets = []
        self.inst = Instance(port=80, env={"TZ": "UTC", "DOCKER_HOST": "unix://" + self.daemon.socket}).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.inst.cleanup()

    def ports(self):
        r = self.inst.request("GET", "/@admin/api/system/ports?force=1", None, {"Cookie": self.cookie})
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]

    def test_published_ports(self):
        d = self.daemon
        d.docker("network", "create", "vorna-ports")
        d.docker("run", "-d", "--name", "web", "--network", "vorna-ports",
                 "-p", f"127.0.0.1:{CONFIRMED_PORT}:8080", IMAGE)
        d.docker("run", "-d", "--name", "taken", "--network", "vorna-ports",
                 "-p", f"127.0.0.1:{CONFLICT_PORT}:8081", IMAGE)
        # The second mapping's proxy ends and an ordinary process takes its
        # port, while the engine still reports the mapping.
        proxy = wait_for(lambda: d.proxy_pid(CONFLICT_PORT), 30, "no docker-proxy for the second mapping")
        os.kill(proxy, signal.SIGKILL)  # the engine does not reap it: its port frees, the zombie stays

        def take():
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", CONFLICT_PORT))
            except OSError:
                s.close()
                return None
            s.listen(4)
            return s
        self.sockets.append(wait_for(take, 30, f"port {CONFLICT_PORT} stayed taken"))

        data = self.ports()
        self.assertTrue(data["docker"]["available"], data["docker"])
        self.assertFalse(any(r.startswith("Docker 端口映射关联不可用") for r in data["partial_reasons"]),
                         data["partial_reasons"])
        rows = {p["id"]: p for p in data["ports"]}

        web = rows.get(f"tcp:127.0.0.1:{CONFIRMED_PORT}")
        self.assertIsNotNone(web, list(rows))
        self.assertIn("docker-proxy", web["owner_names"])
        self.assertEqual(web["association_state"], "confirmed", web)
        self.assertEqual(web["association_confidence"], "high")
        self.assertEqual(web["service_source"], "docker")
        self.assertTrue(web["service_detail"].startswith(f"Docker 容器端口映射：{CONFIRMED_PORT} → 8080/"),
                        web["service_detail"])
        self.assertFalse(web["ownership_conflict"])
        self.assertEqual(web["docker"]["container_name"], "web")
        self.assertEqual(web["docker"]["host_ip_match"], "exact")
        self.assertTrue(web["docker"]["owner_is_docker_proxy"])

        taken = rows.get(f"tcp:127.0.0.1:{CONFLICT_PORT}")
        self.assertIsNotNone(taken, list(rows))
        self.assertEqual(taken["pid"], os.getpid())
        self.assertEqual(taken["association_state"], "ambiguous", taken)
        self.assertTrue(taken["ownership_conflict"])
        self.assertEqual(taken["risk_level"], "high")
        self.assertNotIn("docker", taken)
        self.assertEqual([a["container_name"] for a in taken["associations"]], ["taken"])


class PortsWithDockerInNamespace(unittest.TestCase):
    def test_docker_ports_in_a_network_namespace(self):
        r = run_in_network_namespace(self, INNER, "test_system_ports_docker.InsideNamespace", inner_may_skip=True)
        self.assertIn("Ran 1 test", r.stderr)


if __name__ == "__main__":
    unittest.main()
