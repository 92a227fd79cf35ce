"""The app store of the real program over the own-format catalogue fake: the
official source from -vra-catalog-url, a subscribed source added through
/app-sources, the merged list with one source down, icons and installs; and
the 1Panel source over a loopback TLS fake of its official host: list,
install with its credentials, a second install refused, uninstall."""

import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Instance, SignedInCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes", "catalogue"))

import catalogue_server as cs  # noqa: E402

BUILD = os.path.join(HERE, "..", "..", "build")
TOOL = next((t for t in (os.environ.get("VORNA_VRA_TOOL", ""),
                         os.path.join(BUILD, "src", "vra", "vra-bench-driver"))
             if t and os.path.exists(t)), None)


class StoreTest(SignedInCase):
    @classmethod
    def setUpClass(cls):
        if not TOOL:
            raise unittest.SkipTest("the package tool is not built")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vorna-store-")
        cls.root = cs.build_fixture(os.path.join(cls.tmp.name, "site"), tool=TOOL)
        cls.server = cs.CatalogueServer(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def instance_args(self):
        return ["-vra-catalog-url", self.server.base]

    def api(self, method, path, body=None, headers=None, raw=True):
        return super().api(method, path, body, headers, raw)

    def test_merged_list_sources_and_a_source_down(self):
        r = self.api("GET", "/casaos/apps")
        self.assertEqual(r.status, 200, r.text)
        data = r.json()["data"]
        self.assertEqual(data["source"], "Online application source")
        self.assertNotIn("refreshWarning", data)
        self.assertEqual([a["sourceId"] for a in data["apps"]], ["vorna.alpha", "vorna.beta", "vorna.gamma"])
        self.assertEqual([a["compatible"] for a in data["apps"]], [True, True, False])

        # A subscribed source over the same catalogue folder, and one whose host is down.
        sources = [{"key": "MySrc", "name": "我的源", "url": self.server.base + "VRA/", "enabled": True},
                   {"key": "down", "name": "Down", "url": "http://127.0.0.1:9/", "enabled": True}]
        r = self.api("POST", "/app-sources", {"sources": sources})
        self.assertEqual(r.status, 200, r.text)
        rows = r.json()["data"]["sources"]
        self.assertEqual([(s["key"], s["status"], s["appCount"]) for s in rows],
                         [("mysrc", "unreachable", 0), ("down", "unreachable", 0)])

        r = self.api("POST", "/casaos/refresh")
        self.assertEqual(r.status, 200, r.text)
        data = r.json()["data"]
        self.assertEqual(data["refreshWarning"], "部分在线应用来源暂时不可用，已显示其余来源。")
        ids = [a["sourceId"] for a in data["apps"]]
        self.assertEqual(ids, ["mysrc.alpha", "vorna.alpha", "mysrc.beta", "vorna.beta",
                               "mysrc.gamma", "vorna.gamma"])
        own = [a for a in data["apps"] if a["sourceId"].startswith("mysrc.")]
        self.assertTrue(all(a["sourceKey"] == "mysrc" and a["sourceName"] == "我的源" for a in own))

        rows = self.api("GET", "/app-sources").json()["data"]["sources"]
        self.assertEqual((rows[0]["status"], rows[0]["appCount"]), ("ok", 3))
        self.assertEqual(rows[1]["status"], "unreachable")

        detail = self.api("GET", "/casaos/apps/mysrc.beta").json()["data"]
        self.assertEqual((detail["sourceKey"], detail["name"]), ("mysrc", "beta"))

        # The list survives a restart of the program.
        self.inst.stop()
        self.inst.start()
        r = self.inst.request("POST", "/@admin/api/login", {"password": "Passw0rd"})
        self.cookie = r.session_cookie()
        rows = self.api("GET", "/app-sources").json()["data"]["sources"]
        self.assertEqual([s["key"] for s in rows], ["mysrc", "down"])

    def test_icons_and_installs(self):
        svg = self.api("GET", "/casaos/apps/vorna.gamma/icon")
        self.assertEqual(svg.status, 200, svg.text)
        self.assertEqual(svg.header("Content-Type"), "image/svg+xml")
        self.assertEqual(svg.header("Content-Security-Policy"),
                         "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:")
        self.assertEqual(svg.header("Cache-Control"), "no-store")
        png = self.api("GET", "/casaos/apps/vorna.alpha/icon")
        self.assertEqual(png.status, 200)
        self.assertEqual(png.header("Content-Type"), "image/png")
        self.assertEqual(self.api("GET", "/casaos/apps/vorna.none/icon").status, 404)

        r = self.api("POST", "/casaos/apps/vorna.alpha/install")
        self.assertEqual(r.status, 200, r.text)
        data = r.json()["data"]
        self.assertEqual(data["app"]["internalId"], "cat-alpha")
        self.assertTrue(data["app"]["installed"])
        self.assertEqual(data["state"]["id"], "cat-alpha")
        # The fixture's program exits at once.
        self.assertEqual(data["warning"],
                         "Application files were installed, but startup failed. "
                         "Check the application and runtime status.")
        r = self.api("POST", "/casaos/apps/vorna.alpha/install")
        self.assertEqual(r.status, 409, r.text)
        self.assertEqual(r.json()["msg"], "应用标识已经存在，请先删除原应用再安装")
        r = self.api("POST", "/casaos/apps/vorna.gamma/install")
        self.assertEqual(r.status, 422, r.text)


ONEPANEL_HOST = "onepanel-official.test"
ONEPANEL_FIXTURES = os.path.join(HERE, "..", "fakes", "onepanel", "make_fixtures.py")
ONEPANEL_COMPOSE = (b"services:\n  web:\n    image: example/web:1.0\n"
                    b"    ports: [\"${PANEL_APP_PORT_HTTP}:80\"]\n"
                    b"    environment:\n      DB_PASSWORD: ${DB_PASSWORD}\n")
# Fails "compose up" as an engine without the image would; everything else succeeds.
FAKE_DOCKER = """#!/bin/sh
case "$*" in *' up '*) echo 'no such image'; exit 1;; esac
exit 0
"""


class OnePanelHost:
    """The official 1Panel host on 127.0.0.1 behind TLS, with a certificate
    made for its name at test time; it serves the "service" catalogue of the
    fixtures and the Compose file of its web application."""

    def __init__(self, folder):
        fixtures = os.path.join(folder, "fixtures")
        subprocess.run([sys.executable, ONEPANEL_FIXTURES, fixtures], check=True, timeout=120)
        with open(os.path.join(fixtures, "catalog", "service.zip"), "rb") as f:
            files = {"/stable/1panel.json.zip": f.read(),
                     "/stable/1panel/web/1.0/docker-compose.yml": ONEPANEL_COMPOSE}
        self.cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=" + ONEPANEL_HOST, "-addext", "subjectAltName=DNS:" + ONEPANEL_HOST,
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True, timeout=60)

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = files.get(self.path.split("?")[0])
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def connect_to(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class OnePanelStoreTest(SignedInCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vorna-onepanel-")
        cls.host = OnePanelHost(cls.tmp.name)
        cls.bin = os.path.join(cls.tmp.name, "bin")
        os.mkdir(cls.bin)
        with open(os.path.join(cls.bin, "docker"), "w") as f:
            f.write(FAKE_DOCKER)
        os.chmod(os.path.join(cls.bin, "docker"), 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix=self.home_prefix)
        env = {"HOME": self.home, "TZ": "UTC", "PATH": self.bin + os.pathsep + os.environ.get("PATH", ""),
               "VORNA_ONEPANEL_CONNECT": self.host.connect_to, "VORNA_ONEPANEL_CA": self.host.cert}
        self.inst = Instance(args=["-onepanel-host", ONEPANEL_HOST], env=env).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def listed(self):
        status, body = self.api("GET", "/casaos/apps")
        self.assertEqual(status, 200, body)
        return {a["sourceId"]: a for a in body["data"]["apps"]}

    def test_list_install_refuse_again_and_uninstall(self):
        apps = self.listed()
        self.assertIn("1panel.web", apps)
        self.assertNotIn("1panel.armonly", apps)
        self.assertFalse(apps["1panel.web"]["installed"])

        status, body = self.api("POST", "/casaos/apps/1panel.web/install")
        self.assertEqual(status, 200, body)
        data = body["data"]
        self.assertEqual(data["warning"], "Application files were installed, but startup failed. "
                                          "Check Docker status and application configuration.")
        self.assertEqual(data["state"]["lastError"],
                         "Application startup failed. Check Docker status and application configuration.")
        self.assertTrue(data["app"]["managedByStore"])
        self.assertEqual(list(data["credentials"]), ["DB_PASSWORD"])
        secret = data["credentials"]["DB_PASSWORD"]
        self.assertEqual(len(secret), 22)

        status, body = self.api("POST", "/casaos/apps/1panel.web/install")
        self.assertEqual(status, 409, body)
        self.assertEqual(body["msg"], "应用标识已经存在，请先删除原应用再安装")
        self.assertNotIn(secret, str(body))

        status, body = self.api("POST", "/vra-apps/%s/uninstall" % data["app"]["internalId"])
        self.assertEqual(status, 200, body)
        apps = self.listed()
        self.assertFalse(apps["1panel.web"]["installed"])
        self.assertFalse(apps["1panel.web"]["managedByStore"])
        self.assertNotIn(secret, self.inst.log_text())


if __name__ == "__main__":
    unittest.main()
