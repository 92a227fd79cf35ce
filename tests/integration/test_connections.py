"""Connections against the real binary: thousands of idle keep-alive
connections, slow and stalled clients, a client that never reads, many
WebSockets through the proxy, backends that cut their answers, and shutdown
with thousands of connections open. The fake backend runs on asyncio so that
it, too, holds no thread per connection."""

import base64
import json
import os
import re
import resource
import shutil
import socket
import tempfile
import threading
import time
import unittest

from async_backend import AsyncBackend, read_until_closed
from harness import Instance, wait_server_read_all

PASSWORD = "Passw0rd"


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+)", f.read(), re.M)
    return int(m.group(1))


def ws_frame(payload):
    key = os.urandom(4)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + key + masked


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return data
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        part = sock.recv(65536)
        if not part:
            break
        rest += part
    return head + b"\r\n\r\n" + rest


class Connections(unittest.TestCase):
    def setUp(self):
        self.backend = AsyncBackend()
        self.data = tempfile.mkdtemp(prefix="vorna-conn-")
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"backends": [{"id": "a", "name": "a", "type": "tcp", "scheme": "http",
                                     "address": f"127.0.0.1:{self.backend.port}", "base_path": "",
                                     "strip_prefix": False, "auth_cookies": None, "is_default": True,
                                     "enabled": True}]}, f)
        self.inst = Instance(data_dir=self.data).start()
        r = self.inst.request("POST", "/@admin/api/setup", {"password": PASSWORD})
        self.assertEqual(r.status, 200, r.text)
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.inst.stop()
        self.backend.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.inst.port), timeout=20)
        self.socks.append(s)
        return s

    def threads(self):
        return proc_status(self.inst.proc.pid, "Threads")

    def rss_mib(self):
        return proc_status(self.inst.proc.pid, "VmRSS") / 1024

    def assert_answers_at_once(self):
        # Not a speed figure: a client stuck behind the stalled ones would wait
        # for their 120 s limit; a loaded machine may still take a few seconds.
        start = time.monotonic()
        r = self.inst.request("GET", "/", timeout=30.0)
        self.assertEqual(r.status, 200)
        self.assertLess(time.monotonic() - start, 30.0)

    def test_thousands_of_idle_connections_cost_no_threads_and_shutdown_is_prompt(self):
        n = min(4000, raise_fd_limit(4400) - 300)
        for _ in range(n):
            s = self.connect()
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b" 200 ", read_response(s)[:20])
        wait_server_read_all(self.inst.port, n)
        self.assertLess(self.threads(), 50)
        self.assert_answers_at_once()
        # SIGTERM with every connection still open.
        start = time.monotonic()
        self.assertEqual(self.inst.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - start, 2.0)

    def test_slow_heads_stalled_bodies_and_readers_that_never_read(self):
        raise_fd_limit(2000)
        for _ in range(200):
            self.connect().sendall(b"GET / HTTP/1.1\r\nHo")  # the rest never comes
        for _ in range(500):
            self.connect().sendall(b"POST /@admin/api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n")
        rss = self.rss_mib()
        for _ in range(20):
            s = self.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big?mb=200 HTTP/1.1\r\nHost: x\r\n\r\n")  # and never read
        wait_server_read_all(self.inst.port, 720)
        self.assertLess(self.threads(), 50)
        self.assertLess(self.rss_mib() - rss, 64)
        self.assert_answers_at_once()

    def test_a_thousand_websockets_through_the_proxy(self):
        raise_fd_limit(2600)
        key = base64.b64encode(os.urandom(16)).decode()
        socks = []
        for _ in range(1000):
            s = self.connect()
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            socks.append(s)
        for s in socks:
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            self.assertIn(b" 101 ", head)
        for i, s in enumerate(socks):
            msg = f"m{i}".encode()
            s.sendall(ws_frame(msg))
        for i, s in enumerate(socks):
            want = b"echo:" + f"m{i}".encode()
            got = b""
            while len(got) < 2 + len(want):
                got += s.recv(64)
            self.assertEqual(got[2:], want)
        if os.environ.get("VORNA_SANITIZED") != "1":
            self.assertLess(self.rss_mib(), 100)
        self.assertLess(self.threads(), 50)

    def test_backends_cutting_answers_many_at_once(self):
        results = []

        def client():
            for _ in range(13):
                s = socket.create_connection(("127.0.0.1", self.inst.port), timeout=20)
                s.sendall(b"GET /cut HTTP/1.1\r\nHost: x\r\n\r\n")
                _, _, body = read_until_closed(s).partition(b"\r\n\r\n")
                results.append(len(body))

        workers = [threading.Thread(target=client) for _ in range(16)]
        for t in workers:
            t.start()
        for t in workers:
            t.join(120)
        self.assertEqual(len(results), 16 * 13)
        self.assertTrue(all(n < 100000 for n in results), "a cut answer looked complete")
        self.assertIsNone(self.inst.proc.poll(), "the process went down")
        self.assert_answers_at_once()


if __name__ == "__main__":
    unittest.main()
