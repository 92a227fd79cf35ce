"""The listening-port snapshot of the real binary, inside a network namespace
the test creates (`unshare --net`, loopback up), so /proc/net holds exactly the
sockets of the test: Vorna itself on 127.0.0.1:80 and the listeners each test
starts. Skipped where namespaces cannot be made."""

import os
import socket
import subprocess
import sys
import time
import unittest

from harness import Instance, run_in_network_namespace

INNER = "VORNA_PORTS_NETNS_INNER"


def listener(host, family=socket.AF_INET, v6only=False):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0) if family == socket.AF_INET else (host, 0, 0, 0))
    s.listen(4)
    return s


@unittest.skipUnless(os.environ.get(INNER) == "1", "runs inside its own network namespace")
class InsideNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def setUp(self):
        self.sockets = []
        self.inst = Instance(port=80, env={"TZ": "UTC"}).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.inst.cleanup()

    def api(self, method, path, body=None):
        r = self.inst.request(method, "/@admin/api" + path, body, {"Cookie": self.cookie})
        self.assertEqual(r.status, 200, r.text)
        return r.json()["data"]

    def ports(self, force=True):
        return self.api("GET", "/system/ports" + ("?force=1" if force else ""))

    def row(self, data, rid):
        return next((p for p in data["ports"] if p["id"] == rid), None)

    def test_only_vorna_listens(self):
        # A connection held open to Vorna: its client end is no listener.
        client = socket.create_connection(("127.0.0.1", 80))
        self.sockets.append(client)
        local_port = client.getsockname()[1]
        data = self.ports()
        self.assertEqual(data["platform"], "linux")
        own = self.row(data, "tcp:127.0.0.1:80")
        self.assertIsNotNone(own, data["ports"])
        self.assertEqual(own["state"], "listen")
        self.assertEqual(own["binding_label"], "仅本机回环")
        self.assertEqual(own["pid"], self.inst.proc.pid)
        self.assertEqual(own["service_name"], "vorna")
        client_row = self.row(data, f"tcp:127.0.0.1:{local_port}")
        self.assertIsNotNone(client_row)
        self.assertEqual((client_row["state"], client_row["state_label"]), ("established", "已建立连接"))
        self.assertNotIn("routes", client_row)
        self.assertEqual(data["summary"]["tcp_listeners"], 1)
        self.assertEqual(data["unobserved_ranges"], [
            {"protocol": "tcp", "from": 1, "to": 79}, {"protocol": "tcp", "from": 81, "to": 65535},
            {"protocol": "udp", "from": 1, "to": 65535}])
        self.assertEqual(data["summary"]["unobserved_ports"], 65534 + 65535)
        # No engine: Docker evidence is reported missing, the rows stay.
        self.assertFalse(data["docker"]["available"])
        self.assertTrue(any(r.startswith("Docker 端口映射关联不可用：") for r in data["partial_reasons"]),
                        data["partial_reasons"])

    def test_wildcard_listeners_cache_and_routes(self):
        v4 = listener("0.0.0.0")
        port = v4.getsockname()[1]
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::", port, 0, 0))
        v6.listen(4)
        lo = listener("127.0.0.1")
        lo_port = lo.getsockname()[1]
        self.sockets += [v4, v6, lo]
        data = self.ports()
        for rid in (f"tcp:0.0.0.0:{port}", f"tcp::::{port}"):
            r = self.row(data, rid)
            self.assertIsNotNone(r, rid)
            self.assertEqual(r["binding_label"], "所有网络接口")
            self.assertEqual(r["risk_level"], "medium")
            self.assertEqual(r["pid"], os.getpid())
        self.assertEqual(self.row(data, f"tcp::::{port}")["family"], "ipv6")

        # Cached for 10 s unless forced.
        again = self.ports(force=False)
        self.assertEqual(again["generated_at"], data["generated_at"])
        forced = self.ports(force=True)
        self.assertNotEqual(forced["generated_at"], data["generated_at"])

        for bid, address in [("zoff", f"127.0.0.1:{port}"), ("wild", f"127.0.0.1:{port}"),
                             ("loop", f"127.0.0.1:{lo_port}")]:
            self.api("POST", "/backends", {"id": bid, "type": "tcp", "address": address, "allow_iframe": True})
        self.api("POST", "/backends/zoff/toggle", {"enabled": False})
        data = self.ports(force=False)  # routes are attached on every request, cache or not
        wild = self.row(data, f"tcp:0.0.0.0:{port}")
        self.assertEqual([(x["id"], x["port_match"], x["route_status"]) for x in wild["routes"]],
                         [("wild", "compatible", "active"), ("zoff", "compatible", "disabled")])
        self.assertEqual(self.row(data, f"tcp::::{port}")["routes"], wild["routes"])
        loop = self.row(data, f"tcp:127.0.0.1:{lo_port}")
        self.assertEqual([(x["id"], x["port_match"]) for x in loop["routes"]], [("loop", "exact")])


class PortsInNamespace(unittest.TestCase):
    def test_ports_in_a_network_namespace(self):
        r = run_in_network_namespace(self, INNER, "test_system_ports.InsideNamespace")
        self.assertIn("Ran 2 tests", r.stderr)


if __name__ == "__main__":
    unittest.main()
