"""The terminal against the real binary: the polling channel, preferences, and
the WebSocket with its tickets and origin check, over a real shell."""

import base64
import hashlib
import json
import os
import socket
import struct
import time
import unittest

from harness import Instance, wait_server_closed_all


class WebSocketClient:
    """Just enough of a WebSocket client: masked text frames out, frames in."""

    def __init__(self, port, path, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0
        self.head = head.decode(errors="replace")
        self.body = self.buf if self.status != 101 else b""
        if self.status == 101:
            want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            assert f"Sec-WebSocket-Accept: {want.decode()}" in self.head, self.head

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def message(self):
        """The next text message as JSON (pings answered)."""
        while True:
            op, data = self.frame()
            if op == 9:
                self.send_frame(10, data)
                continue
            if op == 8:
                raise ConnectionError("close frame")
            return json.loads(data)

    def send_frame(self, op, payload):
        mask = os.urandom(4)
        head = bytes([0x80 | op])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def send(self, obj):
        self.send_frame(1, json.dumps(obj).encode())

    def read_until(self, text, limit=10):
        """Output until `text` appeared; returns all of it."""
        seen = ""
        deadline = time.time() + limit
        while text not in seen:
            if time.time() > deadline:
                raise AssertionError(f"{text!r} not in {seen!r}")
            m = self.message()
            if m["type"] == "output":
                seen += m.get("data", "")
        return seen

    def close(self):
        try:
            self.send_frame(8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.sock.close()


class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance(env={"TERMINAL_SHELL": "/bin/sh"}).start()
        self.origin = f"http://127.0.0.1:{self.inst.port}"
        r = self.inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd"})
        self.assertEqual(r.status, 200, r.text)
        self.cookie = r.session_cookie()
        self.auth = {"Cookie": self.cookie}
        self.sockets = []

    def tearDown(self):
        for ws in self.sockets:
            ws.sock.close()
        self.inst.cleanup()

    def api(self, method, path, body=None, headers=None):
        r = self.inst.request(method, "/@admin/api/terminal" + path, body, {**self.auth, **(headers or {})})
        return r.status, (r.json() if r.body else None)

    def ticket(self):
        status, body = self.api("POST", "/ws-ticket", headers={"Origin": self.origin})
        self.assertEqual(status, 200)
        return body["data"]["ticket"]

    def connect(self, query, headers=None):
        ws = WebSocketClient(self.inst.port, "/@admin/api/terminal/ws" + query, headers)
        self.sockets.append(ws)
        return ws

    def test_socket_runs_a_shell_and_reattaches(self):
        ws = self.connect(f"?ticket={self.ticket()}&cols=100&rows=30", {"Origin": self.origin})
        self.assertEqual(ws.status, 101, ws.head)
        first = ws.message()
        self.assertEqual(first["type"], "sid")
        sid = first["data"]
        ws.send({"type": "input", "data": "echo hel''lo-$((6*7))\r"})
        ws.read_until("hello-42")
        ws.close()

        # The shell outlives the socket; a new one gets the screen, then only new output.
        wait_server_closed_all(self.inst.port)
        status, body = self.api("GET", "/http/list")
        self.assertEqual([s["sid"] for s in body["data"]["sessions"]], [sid])
        again = self.connect(f"?ticket={self.ticket()}&sid={sid}&cols=100&rows=30", {"Origin": self.origin})
        self.assertEqual(again.status, 101)
        self.assertEqual(again.message(), {"type": "sid", "data": sid, "seq": first["seq"]})
        snap = again.message()
        self.assertTrue(snap["snap"])
        self.assertTrue(snap["data"].startswith("\x1b[2J\x1b[3J\x1b[H"))
        self.assertIn("hello-42", snap["data"])
        again.send({"type": "input", "data": "echo again-$((1+1))\r"})
        out = again.read_until("again-2")
        self.assertNotIn("hello-42", out)

        unknown = self.connect(f"?ticket={self.ticket()}&sid=000000000000000000000000", {"Origin": self.origin})
        self.assertEqual(unknown.message(), {"type": "invalid"})

    def test_handshakes_that_are_refused(self):
        ticket = self.ticket()
        foreign = self.connect(f"?ticket={ticket}", {"Origin": "http://evil.example", **self.auth})
        self.assertEqual(foreign.status, 403)
        nothing = self.connect("", {"Origin": self.origin})
        self.assertEqual(nothing.status, 401)
        self.assertEqual(json.loads(nothing.body)["msg"], "unauthorized")
        ok = self.connect(f"?ticket={ticket}", {"Origin": self.origin})
        self.assertEqual(ok.status, 101)
        reused = self.connect(f"?ticket={ticket}", {"Origin": self.origin})
        self.assertEqual(reused.status, 401)
        # The cookie alone is enough, and leaves a ticket unused.
        spare = self.ticket()
        with_cookie = self.connect(f"?ticket={spare}", {"Origin": self.origin, **self.auth})
        self.assertEqual(with_cookie.status, 101)
        self.assertEqual(self.connect(f"?ticket={spare}").status, 101)
        # A session token in the query is not a session.
        token = self.cookie.split("=", 1)[1]
        self.assertEqual(self.connect(f"?token={token}").status, 401)
        # After logout, the tickets of that session are worthless.
        late = self.ticket()
        self.inst.request("POST", "/@admin/api/logout", None, {**self.auth, "Origin": self.origin})
        self.assertEqual(self.connect(f"?ticket={late}").status, 401)

    def test_oversized_message_ends_the_socket_only(self):
        ws = self.connect(f"?ticket={self.ticket()}", {"Origin": self.origin})
        sid = ws.message()["data"]
        # The server may hang up while the frame is still on its way.
        with self.assertRaises((ConnectionError, OSError)):
            ws.send_frame(1, b"{" + b" " * (2 << 20) + b"}")
            while True:
                ws.message()
        status, body = self.api("GET", f"/http/poll?sid={sid}&since=0")
        self.assertEqual(status, 200)

    def test_polling_channel_with_a_real_shell(self):
        status, body = self.api("POST", "/http/open", {"cols": 90, "rows": 20}, {"Origin": self.origin})
        self.assertEqual(status, 200)
        sid, offset = body["data"]["sid"], body["data"]["offset"]
        self.assertEqual(offset, 0)
        status, _ = self.api("POST", "/http/input", {"sid": sid, "data": "echo po''ll-$((2*3))\r"}, {"Origin": self.origin})
        self.assertEqual(status, 200)
        seen = ""
        deadline = time.time() + 10
        while "poll-6" not in seen and time.time() < deadline:
            status, body = self.api("GET", f"/http/poll?sid={sid}&since={offset}")
            seen += body["data"]["data"]
            offset = body["data"]["offset"]
            time.sleep(0.05)
        self.assertIn("poll-6", seen)
        status, body = self.api("POST", "/http/close", {"sid": sid}, {"Origin": self.origin})
        self.assertEqual(status, 200)
        status, body = self.api("GET", f"/http/poll?sid={sid}&since=0")
        self.assertEqual((status, body["msg"]), (404, "会话不存在或已关闭"))

    def test_preferences_survive_a_restart(self):
        status, _ = self.api("POST", "/favorites", {"favorites": [{"name": "tmp", "path": "/tmp"}]}, {"Origin": self.origin})
        self.assertEqual(status, 200)
        self.inst.stop()
        self.inst.start()
        r = self.inst.request("POST", "/@admin/api/login", {"password": "Passw0rd"})
        self.auth = {"Cookie": [v for v in r.all("Set-Cookie") if "session_http=" in v][0].split(";")[0]}
        status, body = self.api("GET", "/prefs")
        self.assertEqual(body["data"]["favorites"], [{"name": "tmp", "path": "/tmp"}])
        self.assertEqual(body["data"]["clearInput"], "\x15")


class TerminalBeforeSetupTest(unittest.TestCase):
    def test_no_password_no_terminal(self):
        inst = Instance().start()
        try:
            ws = WebSocketClient(inst.port, "/@admin/api/terminal/ws")
            self.assertEqual(ws.status, 403)
            self.assertEqual(json.loads(ws.body)["msg"], "admin password is not initialized")
            ws.sock.close()
        finally:
            inst.cleanup()


if __name__ == "__main__":
    unittest.main()
