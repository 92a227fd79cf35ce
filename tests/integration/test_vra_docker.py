"""A docker VRA package through the real binary against a real engine: the
package tool builds a Compose package, the admin API installs it with start,
the application answers on the port the manager chose and reports running,
and the uninstall takes its containers and folders away. The test dockerd
(the one of the Docker port tests) and Vorna run inside a network namespace
the test creates. Skipped with the reason where the machine cannot run such a
daemon or has no Compose command."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from harness import Instance, run_in_network_namespace
from test_system_ports_docker import IMAGE, TestDaemon, program
from test_vra import TOOL, multipart

INNER = "VORNA_VRA_DOCKER_NETNS_INNER"
APP_ID = "docker-echo"
PROJECT = "vra-docker-echo"

COMPOSE = """version: "2.4"
services:
  web:
    image: %s
    # busybox httpd as PID 1 ignores SIGTERM; the engine kills it after this.
    stop_grace_period: 1s
    command: ["/bin/sh", "-c", "/bin/busybox mkdir -p /www && echo ok > /www/health && exec /bin/busybox httpd -f -p 8080 -h /www"]
    ports:
      - "127.0.0.1:${VORNA_PORT}:8080"
""" % IMAGE


def compose_installed(daemon):
    if daemon.docker("compose", "version", check=False).returncode == 0:
        return True
    return program("docker-compose") is not None


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if TOOL is None:
            raise unittest.SkipTest("the package tool (vra-bench-driver) is not built")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.daemon = TestDaemon()
        reason = cls.daemon.start()
        if not reason and not compose_installed(cls.daemon):
            reason = "neither docker compose nor docker-compose is installed"
        if reason:
            cls.daemon.stop()
            raise unittest.SkipTest(reason)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorna-vra-docker-it-")
        self.inst = Instance(env={"TZ": "UTC", "DOCKER_HOST": "unix://" + self.daemon.socket}).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd1"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        self.inst.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def api(self, method, path, body=None, headers=None):
        h = {"Cookie": self.cookie}
        h.update(headers or {})
        # Compose pulls nothing (the image is local) but starts and stops
        # containers; the manager's readiness wait is bounded well below this.
        r = self.inst.request(method, "/@admin/api/vra-apps" + path, body, h, timeout=120)
        return r.status, r.json()

    def package(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(src)
        with open(os.path.join(src, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump({"schema": 1, "id": APP_ID, "version": "1.0.0", "name": "Docker Echo", "runtime": "docker",
                       "web": {"listen": "port", "healthPath": "/health"},
                       "docker": {"compose": "docker-compose.yml"}}, f)
        with open(os.path.join(src, "docker-compose.yml"), "w", encoding="utf-8") as f:
            f.write(COMPOSE)
        out = os.path.join(self.tmp, "app.vra")
        subprocess.run([TOOL, "build", src, out], check=True, capture_output=True, timeout=60)
        return out

    def containers(self):
        r = self.daemon.docker("ps", "-aq", "--filter", "label=com.docker.compose.project=" + PROJECT)
        return r.stdout.decode().split()

    def test_install_run_and_uninstall(self):
        with open(self.package(), "rb") as f:
            body, ctype = multipart([("package", "app.vra", f.read())])
        status, reply = self.api("POST", "/install?start=true", body, {"Content-Type": ctype})
        self.assertEqual(status, 200, reply)
        state = reply["data"]
        self.assertEqual((state["id"], state["runtime"], state["status"]), (APP_ID, "docker", "running"),
                         state)
        self.assertGreater(state["port"], 0)
        self.assertEqual(len(self.containers()), 1)

        status, reply = self.api("GET", "/" + APP_ID)
        self.assertEqual((status, reply["data"]["status"]), (200, "running"), reply)
        with urllib.request.urlopen(f"http://127.0.0.1:{state['port']}/health", timeout=10) as r:
            self.assertEqual((r.status, r.read()), (200, b"ok\n"))

        self.assertEqual(self.api("POST", f"/{APP_ID}/uninstall", {"removeData": True}),
                         (200, {"code": 0, "data": {"removed": True}}))
        self.assertEqual(self.containers(), [])
        self.assertFalse(os.path.exists(os.path.join(self.inst.data, "vra", "apps", APP_ID)))
        self.assertEqual(self.api("GET", "/" + APP_ID)[0], 404)


class VRADockerInNamespace(unittest.TestCase):
    def test_docker_package_in_a_network_namespace(self):
        r = run_in_network_namespace(self, INNER, "test_vra_docker.InsideNamespace", inner_may_skip=True)
        self.assertIn("Ran 1 test", r.stderr)


if __name__ == "__main__":
    unittest.main()
