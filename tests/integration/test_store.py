"""The app store of the real program over the own-format catalogue fake: the
official source from -vra-catalog-url, a subscribed source added through
/app-sources, the merged list with one source down, icons and installs."""

import os
import sys
import tempfile
import unittest

from harness import SignedInCase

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


if __name__ == "__main__":
    unittest.main()
