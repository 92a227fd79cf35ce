#!/usr/bin/env python3
"""Builds an fnOS application tree for the tests: python3 build_tree.py DIR.

The tree holds every kind of application the registry tells apart and the
entries it must refuse. Nothing listens: the test starts photos_server.py on
DIR/photos/target/photos.sock itself when it needs the socket application."""

import json
import os
import stat
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

MINE_SCRIPT = r"""#!/usr/bin/env python3
# A CGI/1.1 script whose answer the request chooses through PATH_INFO.
import os, sys, time
path = os.environ.get("PATH_INFO", "")
out = sys.stdout.buffer
def head(lines):
    out.write(("\r\n".join(lines) + "\r\n\r\n").encode())
    out.flush()
if path.endswith("/env"):
    head(["Content-Type: text/plain"])
    out.write("\n".join(f"{k}={v}" for k, v in sorted(os.environ.items())).encode())
elif path.endswith("/echo"):
    body = sys.stdin.buffer.read()
    head(["Content-Type: application/octet-stream", "X-Length: %d" % len(body)])
    out.write(body)
elif path.endswith("/status404"):
    head(["Content-Type: text/plain", "Status: 404 Not Found"])
    out.write(b"missing")
elif path.endswith("/status1000"):
    head(["Status: 1000"])
elif path.endswith("/location"):
    head(["Location: /login"])
elif path.endswith("/folded"):
    out.write(b"X-Note: a\n\tb\n\nfolded")
elif path.endswith("/longheader"):
    out.write(b"X-Long: " + b"a" * 65537 + b"\n\n")
elif path.endswith("/hang"):
    with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "mine-hang.pid"), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(3600)
elif path.endswith("/child"):
    import subprocess
    child = subprocess.Popen(["sleep", "3600"])
    head(["Content-Type: text/event-stream"])
    out.write(f"data: {os.getpid()} {child.pid}\n\n".encode())
    out.flush()
    while True:
        out.write(b"data: tick\n\n")
        out.flush()
        time.sleep(0.2)
else:
    head(["Content-Type: text/html; charset=utf-8"])
    out.write(b"<h1>mine</h1>")
"""


def write(root, rel, text, mode=0o644):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    os.chmod(path, mode)
    return path


def config(root, app, value):
    write(root, f"{app}/target/ui/config", value if isinstance(value, str) else json.dumps(value))


def one_pixel_png():
    """A real 1×1 PNG (icon checks decode what they store)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00\xff")) + chunk(b"IEND", b""))


def build(root):
    os.makedirs(root, exist_ok=True)
    # Socket application: the server is started by the test.
    config(root, "photos", {".url": {"main": {"title": "Photos", "gatewaySocket": "photos.sock"}}})
    write(root, "photos/manifest", "version=1.2.0\n")
    write(root, "photos/ICON.PNG", b"\x89PNG\r\n\x1a\nfake")
    # CGI application.
    config(root, "mine", {".url": {"main": {"title": "Mine", "url": "/cgi/ThirdParty/mine/index.cgi?a=b"}}})
    write(root, "mine/target/ui/index.cgi", MINE_SCRIPT, 0o755)
    # A CGI application whose script lost its execute bit.
    config(root, "noexec", {".url": {"main": {"url": "/cgi/ThirdParty/noexec/index.cgi"}}})
    write(root, "noexec/target/ui/index.cgi", "#!/bin/sh\n", 0o644)
    # A CGI script linked outside target/ui.
    write(root, "../outside/evil.cgi", "#!/bin/sh\necho\n", 0o755)
    config(root, "linked", {".url": {"main": {"url": "/cgi/ThirdParty/linked/index.cgi"}}})
    os.symlink(os.path.join(root, "..", "outside", "evil.cgi"), os.path.join(root, "linked/target/ui/index.cgi"))
    # An encoded slash in the script name.
    config(root, "encoded", {".url": {"main": {"url": "/cgi/ThirdParty/encoded/a%2fb.cgi"}}})
    # Port applications: from the wizard, and one out of range.
    config(root, "jelly", {".url": {"main": {"title": "Jelly", "port": "${web_port}"}}})
    write(root, "jelly/wizard/install", json.dumps([{"items": [{"field": "web_port", "initValue": "8096"}]}]))
    write(root, "jelly/ICON.PNG", one_pixel_png())
    config(root, "bigport", {".url": {"main": {"port": 70000}}})
    # The music application without a socket name (the fixed socket).
    config(root, "trim.music", {".url": {"main": {"title": "Music"}}})
    # Trailing commas are tolerated; a comment is not.
    config(root, "commas", '{".url":{"main":{"port":8081,},},}')
    config(root, "comment", '{/* no */ ".url":{}}')
    # A socket name that climbs.
    config(root, "climb", {"gatewaySocket": "../x"})
    # A config one byte over the limit.
    config(root, "huge", "{}" + " " * (1048577 - 2))
    # Unsupported: nothing to open.
    config(root, "plain", {".url": {"main": {"title": "Plain"}}})
    # Names the scan skips: hidden silently, invalid with a warning.
    config(root, ".cache", {"port": 1})
    config(root, "-x", {"port": 1})
    config(root, "a" * 129, {"port": 1})
    # An application with a name that is markup.
    config(root, "markup", {".url": {"main": {"title": "<b>x</b>", "port": 8082}}})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: build_tree.py DIR")
    build(sys.argv[1])
