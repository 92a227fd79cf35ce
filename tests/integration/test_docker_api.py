"""Docker management answers through the real binary on a host without a
Docker engine: every route says why the engine is unusable, behind the
administrator's session."""

import json
import os
import shutil
import tempfile
import unittest

from harness import Instance


class DockerWithoutEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorna-docker-it-")
        self.socket = os.path.join(self.tmp, "absent.sock")
        self.daemon_json = os.path.join(self.tmp, "etc", "daemon.json")
        self.inst = Instance(env={"DOCKER_SOCKET": self.socket, "DOCKER_HOST": "",
                                  "DOCKER_DAEMON_CONFIG": self.daemon_json}).start()

    def tearDown(self):
        self.inst.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def login(self):
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        for v in r.all("Set-Cookie"):
            name, _, rest = v.partition("=")
            if name.endswith("proxy_admin_session_http"):
                return {"Cookie": f"{name}={rest.split(';')[0]}"}
        self.fail("no session cookie")

    def test_status_and_routes_without_engine(self):
        auth = self.login()
        r = self.inst.request("GET", "/@admin/api/docker/status", headers=auth)
        self.assertEqual(r.status, 200, r.text)
        d = r.json()["data"]
        self.assertEqual(d, {
            "available": False,
            "state": "missing_socket",
            "message": "当前宿主机未检测到 Docker Socket，请确认 Docker 服务已安装并启动。",
            "socket": self.socket,
        })
        # Engine routes refuse with the environment's message.
        r = self.inst.request("GET", "/@admin/api/docker/containers", headers=auth)
        self.assertEqual((r.status, r.json()["msg"]), (503, d["message"]))
        # Paths of the family that no route takes are answered by Docker management itself.
        for path in ("/@admin/api/docker", "/@admin/api/docker/", "/@admin/api/docker/no-such-route"):
            r = self.inst.request("GET", path, headers=auth)
            self.assertEqual((r.status, r.json()["msg"]), (404, "Docker 接口不存在"), path)
        # A path that only begins with the family's name is not part of it.
        r = self.inst.request("GET", "/@admin/api/dockerx/status", headers=auth)
        self.assertEqual((r.status, r.json()["msg"]), (404, "接口不存在"))

    def test_daemon_settings_without_engine(self):
        # The host's settings need no engine; a proxy password never comes back.
        auth = self.login()
        r = self.inst.request("GET", "/@admin/api/docker/daemon/config", headers=auth)
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json()["data"], {"path": self.daemon_json, "mirrors": [], "http_proxy": "",
                                            "https_proxy": "", "no_proxy": "", "exists": False})
        body = {"mirrors": ["https://mirror.example"], "https_proxy": "http://bob:pa55word@proxy.example:3128"}
        r = self.inst.request("POST", "/@admin/api/docker/daemon/config", body, headers=auth)
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.json()["data"]["https_proxy"], "http://bob:******@proxy.example:3128")
        with open(self.daemon_json) as f:
            self.assertEqual(json.load(f), {"proxies": {"https-proxy": "http://bob:pa55word@proxy.example:3128"},
                                            "registry-mirrors": ["https://mirror.example"]})
        r = self.inst.request("POST", "/@admin/api/docker/daemon/restart", headers=auth)
        self.assertEqual(r.status, 503)
        self.inst.stop()
        self.assertNotIn("pa55word", self.inst.log_text() + self.inst.stderr.decode(errors="replace"))

    def test_refused_without_session(self):
        self.login()
        for method, path in (("GET", "/@admin/api/docker/status"), ("GET", "/@admin/api/docker/overview"),
                             ("POST", "/@admin/api/docker/images/pull")):
            r = self.inst.request(method, path, {} if method == "POST" else None)
            self.assertEqual(r.status, 401, (path, r.text))
            self.assertNotIn("Docker", r.text)

    def test_stops_promptly(self):
        # The start-up overview rebuild and the engine's clients end with the
        # program.
        self.login()
        self.assertEqual(self.inst.stop(timeout=8), 0)


if __name__ == "__main__":
    unittest.main()
