"""A fake own-format application catalogue host on loopback.

It serves a fixture folder as it lies on disk: GET /<path> answers the file
<root>/<path>. `build_fixture` makes one: /VRA/index.json with three
applications (one for arm64 only), a detail document each, their packages
(the detail's size and sha256 are computed from the built files) and three
icons (a PNG, an SVG that begins with a byte-order mark, a PNG named .jpg).

Faults, per path (`CatalogueServer.faults[path] = kind`):
  "html"        the right body as text/html
  "two-json"    a second JSON value after the document
  "301"         301 Moved Permanently to the same path under /moved
  "long-length" a Content-Length one byte more than the body (the body as is)
  "cut"         the full Content-Length, half the body, then the connection closes
  "slow"        the body in 64 KiB pieces with a pause (`slow_pause`) after each
Every request is counted per path (`hits`). Loopback only; HTTP/1.1 with
keep-alive, bodies sent with sendfile.

As a command:
  catalogue_server.py build ROOT [--package-file FILE]
  catalogue_server.py serve ROOT [--port-file FILE] [--fault PATH=KIND ...]"""

import argparse
import collections
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The smallest PNG signature-and-header a sniffer takes for a PNG.
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\rIHDR" + b"\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00\x00\x00" + b"pixels"
# XML namespace names below are identifiers only: never fetched or resolved.
SVG_BOM = b"\xef\xbb\xbf" + b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16"/></svg>\n'

APPS = [
    # name, display name, architectures, icon
    ("alpha", "Alpha", [], "icons/App.PNG"),
    ("beta", "beta", [], "icons/photo.jpg"),
    ("gamma", "Gamma", ["arm64"], "icons/logo.svg"),
]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def build_package(tool, app_id, version, out):
    """A native package whose program exits at once, built with the package tool."""
    with tempfile.TemporaryDirectory() as src:
        os.mkdir(os.path.join(src, "bin"))
        with open(os.path.join(src, "bin", "app"), "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(os.path.join(src, "bin", "app"), 0o755)
        with open(os.path.join(src, "manifest.json"), "w") as f:
            json.dump({"schema": 1, "id": app_id, "version": version, "name": app_id,
                       "runtime": "native", "web": {"listen": "socket"},
                       "native": {"executable": "bin/app"}}, f)
        subprocess.run([tool, "build", src, out], check=True, stdout=subprocess.DEVNULL)


def build_fixture(root, tool=None, package_file=None):
    """Writes the catalogue under root/VRA. Packages come from the package
    tool (VORNA_VRA_TOOL), or all from `package_file` when given."""
    tool = tool or os.environ.get("VORNA_VRA_TOOL", "")
    vra = os.path.join(root, "VRA")
    for d in ("apps", "packages", "icons"):
        os.makedirs(os.path.join(vra, d), exist_ok=True)
    with open(os.path.join(vra, "icons", "App.PNG"), "wb") as f:
        f.write(PNG)
    with open(os.path.join(vra, "icons", "photo.jpg"), "wb") as f:
        f.write(PNG)
    with open(os.path.join(vra, "icons", "logo.svg"), "wb") as f:
        f.write(SVG_BOM)
    entries = []
    for name, display, archs, icon in APPS:
        entry = {"schema": 1, "id": "vorna." + name, "packageId": "cat-" + name, "name": display,
                 "summary": f"The {display} application", "version": "1.0.0"}
        if archs:
            entry["architectures"] = archs
        entry["icon"] = icon
        entry["detail"] = f"apps/{name}.json"
        pkg = f"packages/cat-{name}-1.0.0.vra"
        target = os.path.join(vra, pkg)
        if package_file:
            if os.path.exists(target):
                os.unlink(target)
            os.link(package_file, target) if os.stat(package_file).st_dev == os.stat(vra).st_dev \
                else shutil.copyfile(package_file, target)
        else:
            build_package(tool, "cat-" + name, "1.0.0", target)
        detail = dict(entry, package={"path": pkg, "sha256": sha256_file(target),
                                      "size": os.path.getsize(target)})
        with open(os.path.join(vra, "apps", f"{name}.json"), "w") as f:
            json.dump(detail, f)
        entries.append(dict(entry, package={"path": "", "sha256": "", "size": 0}))
    with open(os.path.join(vra, "index.json"), "w") as f:
        json.dump({"schema": 1, "name": "Fake catalogue", "apps": entries}, f)
    return root


TYPES = {".json": "application/json", ".vra": "application/octet-stream", ".png": "image/png",
         ".jpg": "image/jpeg", ".svg": "image/svg+xml"}


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up on a refused answer is what the faults are for.
        pass


class CatalogueServer:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.faults = {}
        self.hits = collections.Counter()
        self.slow_pause = 0.05
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with server.lock:
                    server.hits[path] += 1
                    fault = server.faults.get(path)
                if fault == "301":
                    self.send_response(301)
                    self.send_header("Location", "/moved" + path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                file = os.path.realpath(os.path.join(server.root, path.lstrip("/")))
                if not file.startswith(server.root + os.sep) or not os.path.isfile(file):
                    self.send_error(404)
                    return
                ctype = TYPES.get(os.path.splitext(file)[1].lower(), "application/octet-stream")
                extra = b"\n{}\n" if fault == "two-json" else b""
                size = os.path.getsize(file) + len(extra)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8" if fault == "html" else ctype)
                self.send_header("Content-Length", str(size + 1 if fault == "long-length" else size))
                if fault in ("cut", "long-length"):
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                self.wfile.flush()
                with open(file, "rb") as f:
                    if fault == "cut":
                        self.connection.sendfile(f, 0, size // 2)
                    elif fault == "slow":
                        while True:
                            piece = f.read(64 << 10)
                            if not piece:
                                break
                            self.wfile.write(piece)
                            self.wfile.flush()
                            time.sleep(server.slow_pause)
                    else:
                        self.connection.sendfile(f)
                if extra:
                    self.wfile.write(extra)

        self.httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("root")
    b.add_argument("--package-file")
    s = sub.add_parser("serve")
    s.add_argument("root")
    s.add_argument("--port-file")
    s.add_argument("--fault", action="append", default=[])
    a = ap.parse_args()
    if a.cmd == "build":
        build_fixture(a.root, package_file=a.package_file)
        return
    srv = CatalogueServer(a.root)
    for f in a.fault:
        path, kind = f.split("=", 1)
        srv.faults[path] = kind
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(srv.port))
        os.rename(tmp, a.port_file)
    print(srv.base, flush=True)
    srv.httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
