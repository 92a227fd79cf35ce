"""The own-format catalogue client against the catalogue fake: the client
command (list, fetch, install, icon) runs the real service over a fresh data
folder, and the fake serves the built fixture with one fault at a time."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes", "catalogue"))

import catalogue_server as cs  # noqa: E402

BUILD = os.path.join(HERE, "..", "..", "build")
TOOL = next((t for t in (os.environ.get("VORNA_VRA_TOOL", ""),
                         os.path.join(BUILD, "src", "vra", "vra-bench-driver"))
             if t and os.path.exists(t)), None)
DRIVER = next((t for t in (os.environ.get("VORNA_CATALOG_DRIVER", ""),
                           os.path.join(BUILD, "bench", "catalog", "catalog-fetch-driver"))
               if t and os.path.exists(t)), None)


class CatalogueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not TOOL or not DRIVER:
            raise unittest.SkipTest("the package tool or the catalogue client command is not built")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vorna-catalogue-")
        cls.root = cs.build_fixture(os.path.join(cls.tmp.name, "site"), tool=TOOL)
        cls.server = cs.CatalogueServer(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.server.faults.clear()
        self.server.hits.clear()
        self.data = tempfile.mkdtemp(dir=self.tmp.name)

    def run_client(self, *args, ok=True):
        p = subprocess.run([DRIVER, self.server.base, self.data, *args], capture_output=True, text=True,
                           timeout=120)
        self.assertIn(p.returncode, (0, 1), p.stderr)
        out = json.loads(p.stdout)
        if ok:
            self.assertEqual(p.returncode, 0, out)
        else:
            self.assertEqual(p.returncode, 1, out)
        return out

    def downloads(self):
        d = os.path.join(self.data, "vornaapps", "downloads")
        return [n for n in os.listdir(d)] if os.path.isdir(d) else []

    def test_list_sorted_cached_and_marked_by_architecture(self):
        out = self.run_client("list")
        self.assertEqual([a["name"] for a in out["apps"]], ["Alpha", "beta", "Gamma"])
        self.assertFalse(out["fromCache"])
        self.assertEqual(self.server.hits["/VRA/index.json"], 1)
        cache = os.path.join(self.data, "vornaapps", "catalog-cache.json")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o600)
        # The host refuses now: the cached list comes back with the warning.
        self.server.faults["/VRA/index.json"] = "html"
        out = self.run_client("list")
        self.assertEqual(len(out["apps"]), 3)
        self.assertEqual(out["refreshWarning"],
                         "The Vorna application source could not be refreshed. Showing the last cached catalog.")

    def test_index_faults(self):
        cases = [
            ("html", 'unexpected JSON content type "text/html'),
            ("two-json", "JSON response contains more than one value"),
            ("301", "GET /VRA/index.json: unexpected HTTP status 301 Moved Permanently"),
            ("cut", ""),
        ]
        for fault, text in cases:
            with self.subTest(fault=fault):
                self.server.faults["/VRA/index.json"] = fault
                out = self.run_client("list", ok=False)
                self.assertIn(text, out["error"])
                self.assertFalse(os.path.exists(os.path.join(self.data, "vornaapps", "catalog-cache.json")))

    def test_fetch_checks_size_and_digest(self):
        self.assertIn("seconds", self.run_client("fetch", "vorna.alpha"))
        self.assertEqual(self.downloads(), [])
        pkg = "/VRA/packages/cat-alpha-1.0.0.vra"
        cases = [
            ("long-length", "The package size does not match the Vorna application catalog"),
            ("cut", ""),
            ("301", "unexpected HTTP status 301 Moved Permanently"),
        ]
        for fault, text in cases:
            with self.subTest(fault=fault):
                self.server.faults[pkg] = fault
                out = self.run_client("fetch", "vorna.alpha", ok=False)
                self.assertIn(text, out["error"])
                self.assertEqual(self.downloads(), [])
        # A slow body still arrives whole and checks out.
        self.server.faults[pkg] = "slow"
        self.server.slow_pause = 0.01
        self.assertIn("seconds", self.run_client("fetch", "vorna.alpha"))

    def test_install_arm64_only_and_start_failure(self):
        out = self.run_client("install", "vorna.gamma", ok=False)
        self.assertIn("arm64", out["error"])
        self.assertEqual(self.server.hits["/VRA/packages/cat-gamma-1.0.0.vra"], 0)
        # The package's program exits at once: installed, with the warning.
        out = self.run_client("install", "vorna.alpha")
        self.assertEqual(out["warning"], "Application files were installed, but startup failed. "
                                         "Check the application and runtime status.")
        self.assertEqual(self.server.hits["/VRA/packages/cat-alpha-1.0.0.vra"], 1)
        self.assertEqual(self.downloads(), [])
        self.run_client("install", "vorna.alpha", ok=False)
        self.assertEqual(self.server.hits["/VRA/packages/cat-alpha-1.0.0.vra"], 1)

    def test_icons(self):
        out = self.run_client("icon", "vorna.alpha")
        self.assertRegex(os.path.basename(out["path"]), r"^[0-9a-f]{64}\.png$")
        self.assertEqual(out["contentType"], "image/png")
        out = self.run_client("icon", "vorna.gamma")
        self.assertTrue(out["path"].endswith(".svg"))
        out = self.run_client("icon", "vorna.beta", ok=False)
        self.assertEqual(out["error"], "application icon extension does not match its content")


if __name__ == "__main__":
    unittest.main()
