#!/usr/bin/env python3
"""The socket application "photos" of the fnOS fixture tree: a small HTTP
server on a unix socket. python3 photos_server.py SOCKET

  /app/photos/echo…     JSON of the request line and headers it received
                        (also /music/echo…, as the music application)
  /app/photos/cookie    Set-Cookie with Domain and SameSite=None
  /app/photos/redirect  Location: http://127.0.0.1:8080/login
  /app/photos/denied    401 {"code":401,"msg":"expired"}
  /app/photos/events    an event stream: "one", then "two" once the client
                        asks /app/photos/release
  /app/photos/ws        a WebSocket echo
  /app/photos/silent    no answer for 30 s
It prints "ready" once it listens."""

import base64
import hashlib
import json
import os
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler

RELEASE = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "unix"

    def send(self, status, body, ctype="text/plain", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        p = self.path.split("?")[0]
        if p.startswith("/app/photos/echo") or p.startswith("/music/echo"):
            self.send(200, json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                       "all_cookies": self.headers.get_all("Cookie") or []}), "application/json")
        elif p == "/app/photos/cookie":
            self.send(200, "ok", extra=[("Set-Cookie", "sid=1; Domain=photos.test; Path=/; SameSite=None; Secure")])
        elif p == "/app/photos/redirect":
            self.send(302, "", extra=[("Location", "http://127.0.0.1:8080/login")])
        elif p == "/app/photos/denied":
            self.send(401, json.dumps({"code": 401, "msg": "expired"}), "application/json")
        elif p == "/app/photos/silent":
            threading.Event().wait(30)  # no answer head for the proxy's time-out to meet
        elif p == "/app/photos/release":
            RELEASE.set()
            self.send(200, "released")
        elif p == "/app/photos/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"data: one\n\n")
            RELEASE.wait(30)
            self.chunk(b"data: two\n\n")
            self.chunk(b"")
        elif p == "/app/photos/ws":
            self.websocket()
        else:
            self.send(200, "<html><body>photos</body></html>", "text/html")

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            op, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 8:
                return
            frame = bytes([0x80 | op]) + (bytes([len(data)]) if len(data) < 126 else b"\x7e" + struct.pack(">H", len(data)))
            self.wfile.write(frame + data)
            self.wfile.flush()


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main():
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    srv = Server(path, Handler)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
