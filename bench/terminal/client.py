"""Terminal benchmark client: logs in, opens a terminal WebSocket, has the shell
print N bytes and reads them as fast as it can. Prints one JSON line per round."""

import base64
import http.client
import json
import os
import socket
import struct
import sys
import time

MARK = "__BENCH_DONE__"


def request(port, method, path, body=None, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    c.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = c.getresponse()
    data = r.read()
    return r, data


class Socket:
    def __init__(self, port, path):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                        f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit(f"handshake refused: {head!r}")
        self.buf = bytearray(rest)
        self.pos = 0

    def _need(self, n):
        while len(self.buf) - self.pos < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            if self.pos > (1 << 20):
                del self.buf[:self.pos]
                self.pos = 0
            self.buf += chunk

    def message(self):
        while True:
            self._need(2)
            b0, b1 = self.buf[self.pos], self.buf[self.pos + 1]
            n, head = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, head = struct.unpack_from(">H", self.buf, self.pos + 2)[0], 4
            elif n == 127:
                self._need(10)
                n, head = struct.unpack_from(">Q", self.buf, self.pos + 2)[0], 10
            self._need(head + n)
            payload = bytes(self.buf[self.pos + head:self.pos + head + n])
            self.pos += head + n
            op = b0 & 0x0F
            if op == 9:
                self.send(payload, 10)
                continue
            if op == 1:
                return json.loads(payload)

    def send(self, payload, op=1):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | op]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        self.s.sendall(head + mask + data)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    port, pid, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    r, _ = request(port, "POST", "/@admin/api/login", {"password": "Passw0rd1"})
    cookie = [v for k, v in r.getheaders() if k.lower() == "set-cookie" and "session_http=" in v][0].split(";")[0]
    r, data = request(port, "POST", "/@admin/api/terminal/ws-ticket", None, cookie)
    ticket = json.loads(data)["data"]["ticket"]
    ws = Socket(port, f"/@admin/api/terminal/ws?ticket={ticket}&cols=120&rows=40")
    sid = ws.message()["data"]
    ws.send(json.dumps({"type": "input", "data": "stty -echo; clear\r"}).encode())
    time.sleep(0.5)
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    cmd = f"yes | head -c {size}; printf '__BENCH_%s__' DONE\r"
    ws.send(json.dumps({"type": "input", "data": cmd}).encode())
    got = 0
    tail = ""
    while True:
        m = ws.message()
        if m.get("type") != "output":
            continue
        d = m.get("data", "")
        got += len(d)
        tail = (tail + d)[-64:]
        if MARK in tail:
            break
    secs = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0

    # Hostile sizes change nothing but the clamp: a huge scroll and a huge resize, then a re-attach.
    ws.send(json.dumps({"type": "input", "data": "printf '\\033[2000000000S'; echo ok\r"}).encode())
    ws.send(json.dumps({"type": "resize", "cols": 100000000, "rows": 100000000}).encode())
    t1 = time.monotonic()
    r, data = request(port, "POST", "/@admin/api/terminal/http/open", {"sid": sid}, cookie)
    reattach_ms = (time.monotonic() - t1) * 1000
    snap = len(json.loads(data)["data"]["snapshot"])
    request(port, "POST", "/@admin/api/terminal/http/close", {"sid": sid}, cookie)
    print(json.dumps({"bytes": got, "seconds": secs, "mbps": got / secs / 1e6, "cpu": cpu,
                      "reattach_ms": reattach_ms, "snapshot_chars": snap}))


if __name__ == "__main__":
    main()
