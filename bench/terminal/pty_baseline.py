"""The ceiling of the terminal benchmark: the same command on a bare
pseudo-terminal, read as fast as possible without Vorna. Prints MB/s."""

import os
import pty
import sys
import time

n = int(sys.argv[1])
t0 = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execlp("sh", "sh", "-c", f"yes | head -c {n}")
got = 0
while True:
    try:
        d = os.read(fd, 65536)
    except OSError:
        break
    if not d:
        break
    got += len(d)
os.waitpid(pid, 0)
print(got / (time.monotonic() - t0) / 1e6)
