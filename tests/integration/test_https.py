"""HTTPS with the self-signed certificate kept in the data directory."""

import os
import shutil
import ssl
import stat
import subprocess
import unittest

from harness import Instance


def handshake(port, version_flag):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", version_flag, "-brief"],
                       input=b"", capture_output=True, timeout=20)
    return p.returncode


class HTTPS(unittest.TestCase):
    def test_certificate_files_protocols_and_reuse(self):
        inst = Instance(args=["-scheme", "https"]).start()
        tls = os.path.join(inst.data, "tls")
        try:
            self.assertEqual(stat.S_IMODE(os.stat(tls).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(tls, "cert.pem")).st_mode), 0o644)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(tls, "key.pem")).st_mode), 0o600)
            with open(os.path.join(tls, "key.pem")) as f:
                self.assertIn("BEGIN RSA PRIVATE KEY", f.read())
            self.assertNotEqual(handshake(inst.port, "-tls1_1"), 0)
            self.assertEqual(handshake(inst.port, "-tls1_2"), 0)
            ctx = ssl.create_default_context(cafile=os.path.join(tls, "cert.pem"))
            ctx.check_hostname = False
            import http.client
            conn = http.client.HTTPSConnection("127.0.0.1", inst.port, context=ctx, timeout=10)
            conn.request("GET", "/@admin/api/session")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            inst.stop()
        with open(os.path.join(tls, "cert.pem"), "rb") as f:
            first = f.read()
        inst = Instance(args=["-scheme", "https"], data_dir=inst.data, port=inst.port).start()
        inst.stop()
        with open(os.path.join(tls, "cert.pem"), "rb") as f:
            self.assertEqual(f.read(), first, "a restart keeps the certificate")
        # A key that does not match the certificate makes both regenerate.
        other = Instance(args=["-scheme", "https"]).start()
        other.stop()
        shutil.copy(os.path.join(other.data, "tls", "key.pem"), os.path.join(tls, "key.pem"))
        inst = Instance(args=["-scheme", "https"], data_dir=inst.data, port=inst.port).start()
        try:
            with open(os.path.join(tls, "cert.pem"), "rb") as f:
                self.assertNotEqual(f.read(), first)
            self.assertEqual(handshake(inst.port, "-tls1_2"), 0)
        finally:
            inst.cleanup()
            other.cleanup()


if __name__ == "__main__":
    unittest.main()
