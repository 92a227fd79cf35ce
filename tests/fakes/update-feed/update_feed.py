"""A release feed on 127.0.0.1 for the update check: it answers every GET
with the status, body and delay a test sets, and keeps the request heads it
saw. Start it with FakeFeed().start(); its `url` ends in
/releases/latest.json; stop() ends it (a request still sleeping is left to
its daemon thread)."""

import http.server
import threading
import time


class FakeFeed:
    def __init__(self, status=200, body=b"{}", delay=0.0, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.delay = delay
        self.content_type = content_type
        self.requests = []  # (method, path, {header: value}) in arrival order
        self.lock = threading.Lock()
        self.server = None

    def start(self):
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with feed.lock:
                    feed.requests.append((self.command, self.path, {k: v for k, v in self.headers.items()}))
                if feed.delay:
                    time.sleep(feed.delay)
                try:
                    self.send_response(feed.status)
                    self.send_header("Content-Type", feed.content_type)
                    self.send_header("Content-Length", str(len(feed.body)))
                    self.end_headers()
                    if feed.status not in (204, 304):
                        self.wfile.write(feed.body)
                except OSError:
                    pass  # the client gave up first

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/releases/latest.json"

    def seen(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
