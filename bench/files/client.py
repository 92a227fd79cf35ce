"""Upload benchmark client: sends one file through the chunked upload routes
in 5 MiB parts with N parallel workers (part 0 first: it opens the session),
finishes it, and prints one JSON line: bytes, seconds, MB/s."""

import http.client
import json
import os
import sys
import threading
import time
import uuid

PART = 5 << 20


def post(port, path, body, ctype, cookie):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    pieces = body if isinstance(body, tuple) else (body,)
    c.putrequest("POST", path)
    c.putheader("Content-Type", ctype)
    c.putheader("Cookie", cookie)
    c.putheader("Content-Length", str(sum(len(p) for p in pieces)))
    c.endheaders()
    for p in pieces:
        c.send(p)
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status} {data[:200]!r}")
    return json.loads(data)


def part_body(fields, data):
    b = uuid.uuid4().hex
    head = "".join(f'--{b}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields.items())
    head += (f'--{b}\r\nContent-Disposition: form-data; name="part"; filename="blob"\r\n'
             "Content-Type: application/octet-stream\r\n\r\n")
    return (head.encode(), data, f"\r\n--{b}--\r\n".encode()), f"multipart/form-data; boundary={b}"


def main():
    port, cookie, src, dest_dir, name, workers = sys.argv[1:7]
    port, workers = int(port), int(workers)
    size = os.path.getsize(src)
    parts = max(1, (size + PART - 1) // PART)
    api = "/@admin/api"

    def read_part(n):
        with open(src, "rb") as f:
            f.seek(n * PART)
            return f.read(PART)

    start = time.monotonic()
    body, ctype = part_body({"part_no": 0, "dir": dest_dir, "name": name, "total_size": size}, read_part(0))
    uid = post(port, api + "/files/upload", body, ctype, cookie)["data"]["upload_id"]
    next_part = [1]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                n = next_part[0]
                next_part[0] += 1
            if n >= parts:
                return
            b, t = part_body({"upload_id": uid, "part_no": n}, read_part(n))
            post(port, api + "/files/upload", b, t, cookie)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    post(port, api + "/files/upload/finish", json.dumps({"upload_id": uid, "action": "replace"}).encode(),
         "application/json", cookie)
    secs = time.monotonic() - start
    print(json.dumps({"bytes": size, "seconds": secs, "mbps": size / secs / 1e6}), flush=True)


if __name__ == "__main__":
    main()
