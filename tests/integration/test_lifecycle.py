"""Shutdown under load: SIGTERM while clients use the admin API and the
proxy ends the process within two seconds, with every background task
stopped and a normal exit (a sanitizer build reports nothing)."""

import http.client
import http.server
import json
import threading
import time
import unittest

from harness import Instance

PASSWORD = "Passw0rd1"


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"backend says hello" * 64
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def call(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        hdrs = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body)
            hdrs["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.getheader("Set-Cookie")
    finally:
        conn.close()


class ShutdownUnderLoad(unittest.TestCase):
    def setUp(self):
        self.backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
        self.backend.daemon_threads = True
        threading.Thread(target=self.backend.serve_forever, daemon=True).start()
        self.inst = Instance().start()

    def tearDown(self):
        self.inst.cleanup()
        self.backend.shutdown()
        self.backend.server_close()

    def test_sigterm_during_load_ends_within_two_seconds(self):
        port = self.inst.port
        status, cookie = call(port, "POST", "/@admin/api/setup", {"password": PASSWORD})
        self.assertEqual(status, 200)
        session = {"Cookie": cookie.split(";")[0]}
        backend = {"id": "app", "type": "tcp", "address": f"127.0.0.1:{self.backend.server_address[1]}"}
        self.assertEqual(call(port, "POST", "/@admin/api/backends", backend, session)[0], 200)

        stop = threading.Event()
        served = {"proxy": 0, "saves": 0}
        lock = threading.Lock()

        def proxy_client():
            while not stop.is_set():
                try:
                    if call(port, "GET", "/")[0] == 200:
                        with lock:
                            served["proxy"] += 1
                except OSError:
                    pass

        def admin_client(i):
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    if call(port, "POST", "/@admin/api/allow-switch-entry", {"enabled": n % 2 == 0}, session)[0] == 200:
                        with lock:
                            served["saves"] += 1
                    call(port, "GET", "/@admin/api/backends", None, session)
                except OSError:
                    pass

        threads = [threading.Thread(target=proxy_client) for _ in range(8)]
        threads += [threading.Thread(target=admin_client, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        deadline = time.time() + 30
        while time.time() < deadline:
            with lock:
                if served["proxy"] > 50 and served["saves"] > 10:
                    break
            time.sleep(0.05)
        with lock:
            self.assertGreater(served["proxy"], 50)
            self.assertGreater(served["saves"], 10)

        start = time.time()
        self.inst.proc.send_signal(15)
        rc = self.inst.proc.wait(timeout=10)
        elapsed = time.time() - start
        stop.set()
        for t in threads:
            t.join()
        _, err = self.inst.proc.communicate()
        err = err.decode(errors="replace")

        self.assertEqual(rc, 0, err)
        self.assertLess(elapsed, 2.0)
        log = self.inst.log_text()
        self.assertRegex(log, r"\[stop\] background tasks stopped \(\d+\):.*docker-update-scheduler")
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("LeakSanitizer", err)
        self.assertNotIn("runtime error", err)


if __name__ == "__main__":
    unittest.main()
