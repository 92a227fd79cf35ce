"""A loopback HTTP/1.1 backend on asyncio for the integration tests: it holds
no thread per connection, so tests can open thousands of them."""

import asyncio
import socket
import struct
import threading


class AsyncBackend:
    """HTTP/1.1 keep-alive backend: "/" answers 100 bytes, "/cut" announces
    100000 bytes and resets after 5000, "/big?mb=N" streams N MiB, "/ws"
    upgrades and echoes WebSocket frames."""

    def __init__(self):
        self.heads = []  # the request headers received (lower-case names)
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._conn, "127.0.0.1", 0, backlog=4096))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def stop(self):
        def _stop():
            self.server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(_stop)
        self.thread.join(10)
        self.loop.close()

    async def _conn(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                line, *fields = head.decode("latin-1").split("\r\n")
                headers = {}
                for f in fields:
                    if ":" in f:
                        k, v = f.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                n = int(headers.get("content-length", "0"))
                if n:
                    await reader.readexactly(n)
                path = line.split(" ")[1]
                self.heads.append(headers)
                if headers.get("upgrade", "").lower() == "websocket":
                    return await self._websocket(reader, writer)
                if path == "/cut":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000)
                    await writer.drain()
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                if path.startswith("/big"):
                    mb = int(path.split("mb=")[1])
                    writer.write(f"HTTP/1.1 200 OK\r\nContent-Length: {mb << 20}\r\n\r\n".encode())
                    chunk = b"b" * (1 << 20)
                    for _ in range(mb):
                        writer.write(chunk)
                        await writer.drain()
                    continue
                body = b"o" * 100
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def _websocket(self, reader, writer):
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: x\r\n\r\n")
        await writer.drain()
        while True:
            head = await reader.readexactly(2)
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", await reader.readexactly(2))[0]
            key = await reader.readexactly(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(await reader.readexactly(n)))
            out = b"echo:" + payload
            writer.write(bytes([0x81, len(out)]) + out if len(out) < 126
                         else bytes([0x81, 126]) + struct.pack(">H", len(out)) + out)
            await writer.drain()


def read_until_closed(sock):
    """Everything the peer sends until it closes or resets the connection."""
    data = b""
    while True:
        try:
            part = sock.recv(65536)
        except ConnectionResetError:
            break
        if not part:
            break
        data += part
    sock.close()
    return data
