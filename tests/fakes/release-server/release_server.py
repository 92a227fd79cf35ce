"""A fake code-hosting release service on loopback, for the tunnel tool tests.

One origin serves release documents under /api/repos/<repo>/releases/...,
release assets and checksum files under /<repo>/releases/download/<tag>/<name>,
answers "Range: bytes=0-0" probes with 206, and can misbehave per path
(wrong bytes, a body longer than the release's size, a cut body, a
trickle, a stall, a slow probe, 404, a redirect). The same class on another port plays a download
accelerator: a prefix form (/<full address>) and a "{url}" template form
(/get?u=<address>); it serves the origin's files, with altered release documents and checksum files when asked.
Every request lands in one shared log (port, method, path, headers).

Loopback only; optional TLS from a certificate and key the test made."""

import gzip
import hashlib
import io
import json
import os
import platform
import ssl
import tarfile
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TRAILER = b"\nVORNA-FAKE-TOOL %s %s\n"

ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
EASYTIER_ARCH = {"amd64": "x86_64", "arm64": "aarch64"}.get(ARCH, ARCH)


def tool_bytes(version, mode="run"):
    """The fake tool's ELF image with its version and mode appended."""
    with open(os.environ["VORNA_FAKE_TOOL"], "rb") as f:
        return f.read() + TRAILER % (version.encode(), mode.encode())


def frp_asset_name(version):
    return f"frp_{version.lstrip('v')}_linux_{ARCH}.tar.gz"


def easytier_asset_name(version):
    return f"easytier-linux-{EASYTIER_ARCH}-{version}.zip"


def cloudflared_asset_name():
    return f"cloudflared-linux-{ARCH}"


def tar_gz(entries):
    """entries: list of (name, bytes, mode)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as t:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = 0
            t.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue(), mtime=0)


def zip_bytes(entries):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o100000 | mode) << 16
            z.writestr(info, data)
    return raw.getvalue()


def frp_archive(version, tool):
    folder = f"frp_{version.lstrip('v')}_linux_{ARCH}"
    return tar_gz([(f"{folder}/frpc", tool, 0o755), (f"{folder}/frpc.toml", b"# sample\n", 0o644)])


def easytier_archive(tool):
    return zip_bytes([(f"easytier-linux-{EASYTIER_ARCH}/easytier-core", tool, 0o755)])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []

    def add(self, row):
        with self.lock:
            self.rows.append(row)

    def all(self):
        with self.lock:
            return list(self.rows)

    def clear(self):
        with self.lock:
            self.rows.clear()


class ReleaseServer:
    """role "origin" or "accelerator" (then `origin` is the server whose files it carries)."""

    def __init__(self, role="origin", origin=None, log=None, certfile=None, keyfile=None):
        self.role = role
        self.origin = origin
        self.log = log or (origin.log if origin else Log())
        self.files = {}     # path -> bytes
        self.faults = {}    # path -> mode or ("redirect", url)
        self.tamper = False  # accelerator: release documents and checksum files altered
        self.stop_event = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    outer.handle(self)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that hangs up after a one-byte probe is normal

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def base(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self.stop_event.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    # ---- content ----

    def add_release(self, repo, tag, assets, digests=False, checksums=None, latest=True):
        """assets: name -> bytes. checksums: name of a checksum file listing every asset."""
        rows = []
        for name, data in assets.items():
            self.files[f"/{repo}/releases/download/{tag}/{name}"] = data
        if checksums:
            text = "".join(f"{sha256(d)}  {n}\n" for n, d in assets.items())
            assets = dict(assets, **{checksums: text.encode()})
            self.files[f"/{repo}/releases/download/{tag}/{checksums}"] = text.encode()
        for name, data in assets.items():
            row = {"name": name, "size": len(data),
                   "browser_download_url": f"{self.base}/{repo}/releases/download/{tag}/{name}"}
            if digests:
                row["digest"] = "sha256:" + sha256(data)
            rows.append(row)
        doc = json.dumps({"tag_name": tag, "name": tag, "assets": rows}).encode()
        self.files[f"/api/repos/{repo}/releases/tags/{tag}"] = doc
        if latest:
            self.files[f"/api/repos/{repo}/releases/latest"] = doc
        return doc

    def asset_url(self, repo, tag, name):
        return f"{self.base}/{repo}/releases/download/{tag}/{name}"

    # ---- serving ----

    def lookup(self, path):
        if self.role == "origin":
            return self.files.get(path), self.faults.get(path), path
        # Accelerator: the carried address is in the path or the "u" query.
        parsed = urllib.parse.urlsplit(path)
        if parsed.path == "/get":
            target = urllib.parse.parse_qs(parsed.query).get("u", [""])[0]
        else:
            target = path[1:]
        inner = urllib.parse.urlsplit(target).path
        data = self.origin.files.get(inner)
        if data is not None and self.tamper and (inner.startswith("/api/") or "checksum" in inner):
            data = b"X" * len(data)
        return data, self.faults.get(inner), inner

    def handle(self, h):
        self.log.add({"port": self.port, "role": self.role, "method": h.command, "path": h.path,
                      "headers": {k.lower(): v for k, v in h.headers.items()}})
        data, fault, inner = self.lookup(h.path)
        if isinstance(fault, tuple) and fault[0] == "redirect":
            h.send_response(302)
            h.send_header("Location", fault[1])
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        if data is None or fault == "404":
            body = b'{"message": "Not Found"}'
            h.send_response(404)
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)
            return
        if h.headers.get("Range") == "bytes=0-0":
            if fault == "slowprobe":
                self.stop_event.wait(0.5)
            h.send_response(206)
            h.send_header("Content-Range", f"bytes 0-0/{len(data)}")
            h.send_header("Content-Length", "1")
            h.end_headers()
            h.wfile.write(data[:1])
            return
        if fault == "wrong":
            data = bytes((b ^ 0x5A) for b in data)
        if fault == "long":
            data = data + b"\0" * 1024
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        try:
            if fault == "cut":
                h.wfile.write(data[: len(data) // 2])
                h.wfile.flush()
                h.close_connection = True
                return
            if fault in ("trickle", "stall"):
                step = 1024
                h.wfile.write(data[:step])
                h.wfile.flush()
                if fault == "stall":
                    self.stop_event.wait(120)
                    h.close_connection = True
                    return
                for i in range(step, len(data), step):
                    if self.stop_event.wait(0.2):
                        return
                    h.wfile.write(data[i:i + step])
                    h.wfile.flush()
                return
            h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            h.close_connection = True
