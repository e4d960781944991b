# Loopback peers for the HTTP client tests. Usage: peer.py MODE DIR
#   record  - a recording TCP peer: connection N follows the steps of
#             DIR/script.json ({"conns": [[step, ...], ...]}) and everything
#             it receives lands in DIR/cN.bin. Steps: ["head"] reads one
#             request (head and Content-Length body), ["read", n] n bytes,
#             ["send", hex], ["trickle", hex] one byte per send, ["drip",
#             hex, ms] one byte every ms milliseconds until the client has
#             gone, ["close"].
#             After its steps (or without any) a connection reads until the
#             client closes.
#   http    - http.server on protocol HTTP/1.1 (keep-alive); every request
#             is logged to DIR/log as "connection path". HEAD answers a
#             Content-Length of 500 and no body.
#   https   - the same over TLS: peer.py https DIR CERT KEY.
#   connect - an HTTP CONNECT proxy that relays to the target.
#   socks5  - a SOCKS5 proxy (no authentication) that relays to the target.
#   socks5auth - a SOCKS5 proxy that asks for user and password (RFC 1929):
#             peer.py socks5auth DIR USER PASSWORD; other credentials, or a
#             client that offers no such method, are refused.
#   ws      - a python3-websockets server that echoes every message:
#             peer.py ws DIR [CERT KEY] (with them over TLS).
#   upgrade - a raw upgrade answer: peer.py upgrade DIR KIND [CERT KEY] reads
#             one request and answers it by KIND: "frame" (101 and a text
#             frame "hello" in one write), "maskedframe" (the same frame
#             masked, which no server may send), "status200", "badaccept",
#             "burst" (101, then 1000 two-byte text frames "00".."99" over
#             again, one write each); then it reads until the client closes
#             and writes DIR/eofN.
#   wsclient - a python3-websockets client: peer.py wsclient DIR URL [CAFILE]
#             echoes texts and binaries of 1, 125, 126 and 4000 bytes and a
#             text holding a NUL, sends a ping of "abcd" and a last "last",
#             prints the list of matches as JSON and closes.
#   wsreceive - a python3-websockets client with a 4 KiB receive buffer:
#             peer.py wsreceive DIR URL CAFILE|- SECONDS sends "go", waits
#             SECONDS without reading, then reads binaries until a text and
#             prints [intact 7800-byte binaries, others] as JSON.
#   wsflood - CLIENTS clients each send FRAMES masked 200-byte frames as fast
#             as they can with at most 16 unanswered (the echo then always
#             fits the server's send ring): peer.py wsflood DIR URL CLIENTS
#             FRAMES; prints the echoed frames counted in order, as JSON.
#   wsburst - a raw WebSocket client that sends COUNT two-byte texts, one
#             send each, before it reads: peer.py wsburst DIR URL COUNT;
#             prints the echoes that came back in order before the
#             connection ended, as JSON.
# The port goes to stdout; DIR/count holds the number of accepted
# connections. The server modes run until they are killed.
import http.server
import json
import os
import re
import socket
import sys
import threading
import time

MODE, DIR = sys.argv[1], sys.argv[2]
lock = threading.Lock()
count = 0


def note_connection():
    global count
    with lock:
        count += 1
        number = count - 1
        with open(os.path.join(DIR, "count.tmp"), "w") as f:
            f.write(str(count))
        os.replace(os.path.join(DIR, "count.tmp"), os.path.join(DIR, "count"))
    return number


class Recorder:
    def __init__(self, conn, number):
        self.conn = conn
        self.buf = b""
        self.out = open(os.path.join(DIR, "c%d.bin" % number), "wb", buffering=0)

    def more(self):
        try:
            data = self.conn.recv(65536)
        except OSError:
            data = b""
        self.out.write(data)
        self.buf += data
        return bool(data)

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if not self.more():
                return False
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        match = re.search(rb"(?i)content-length:\s*(\d+)", head)
        need = int(match.group(1)) if match else 0
        self.buf = rest
        return self.read(need)

    def take(self, n):
        while len(self.buf) < n:
            if not self.more():
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read(self, n):
        return self.take(n) is not None


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    threading.Thread(target=pump, args=(b, a), daemon=True).start()
    pump(a, b)


def serve_record(conn, number):
    with open(os.path.join(DIR, "script.json")) as f:
        conns = json.load(f)["conns"]
    rec = Recorder(conn, number)
    for step in conns[number] if number < len(conns) else []:
        if step[0] == "head" and not rec.head():
            break
        if step[0] == "read" and not rec.read(step[1]):
            break
        if step[0] == "send":
            conn.sendall(bytes.fromhex(step[1]))
        if step[0] == "trickle":
            for byte in bytes.fromhex(step[1]):
                conn.sendall(bytes([byte]))
        if step[0] == "drip":
            try:
                for byte in bytes.fromhex(step[1]):
                    conn.sendall(bytes([byte]))
                    time.sleep(step[2] / 1000)
            except OSError:
                break
        if step[0] == "close":
            conn.close()
            return
    while rec.more():
        pass
    conn.close()


def serve_connect(conn, number):
    rec = Recorder(conn, number)
    if not rec.head():
        conn.close()
        return
    target = re.match(rb"CONNECT ([^ :]+):(\d+) ", open(os.path.join(DIR, "c%d.bin" % number), "rb").read())
    try:
        upstream = socket.create_connection((target.group(1).decode(), int(target.group(2))))
    except (OSError, AttributeError):
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad")
        conn.close()
        return
    conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
    relay(conn, upstream)


def serve_socks5(conn, number, account=None):
    rec = Recorder(conn, number)
    greeting = rec.take(2)
    methods = rec.take(greeting[1]) if greeting is not None else None
    if methods is None:
        return
    if account is None:
        conn.sendall(b"\x05\x00")
    else:
        if 2 not in methods:
            conn.sendall(b"\x05\xff")
            conn.close()
            return
        conn.sendall(b"\x05\x02")
        version = rec.take(2)
        user = rec.take(version[1]) if version is not None else None
        length = rec.take(1) if user is not None else None
        password = rec.take(length[0]) if length is not None else None
        if password is None or (user, password) != account:
            conn.sendall(b"\x01\x01")
            conn.close()
            return
        conn.sendall(b"\x01\x00")
    request = rec.take(5)
    if request is None:
        return
    name = rec.take(request[4] + 2)
    if name is None:
        return
    host, port = name[:-2].decode(), int.from_bytes(name[-2:], "big")
    try:
        upstream = socket.create_connection((host, port))
    except OSError:
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        conn.close()
        return
    conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
    relay(conn, upstream)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this each answer
        # would wait for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.number = note_connection()

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "500")
        self.end_headers()

    def do_GET(self):
        with lock:
            with open(os.path.join(DIR, "log"), "a") as f:
                f.write("%d %s\n" % (self.number, self.path))
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n")
            return
        body = b"ok"
        self.send_response(200)
        if self.path == "/cookies":
            self.send_header("Set-Cookie", "a=1; Path=/")
            self.send_header("Set-Cookie", "b=2")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        # A silent close: no "Connection: close" told the client.
        if self.path == "/drop":
            self.close_connection = True


def tls_server_context(args):
    import ssl
    if len(args) < 2:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args[0], args[1])
    return context


def ws_server():
    import asyncio
    import websockets

    async def echo(ws, *_):
        note_connection()
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    async def run():
        async with websockets.serve(echo, "127.0.0.1", 0, ping_interval=None, max_size=None,
                                    ssl=tls_server_context(sys.argv[3:])) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.Future()

    asyncio.run(run())


def serve_upgrade(conn, number, kind, context):
    import base64
    import hashlib
    if context is not None:
        conn = context.wrap_socket(conn, server_side=True)
    rec = Recorder(conn, number)
    if rec.head():
        key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", open(os.path.join(DIR, "c%d.bin" % number), "rb").read())
        accept = base64.b64encode(hashlib.sha1((key.group(1) if key else b"") +
                                               b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        if kind == "badaccept":
            accept = base64.b64encode(b"0" * 20)
        if kind == "status200":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        else:
            answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            if kind == "frame":
                answer += b"\x81\x05hello"
            if kind == "maskedframe":
                key = b"\x01\x02\x03\x04"
                answer += b"\x81\x85" + key + bytes(c ^ key[i % 4] for i, c in enumerate(b"hello"))
            conn.sendall(answer)
            if kind == "burst":
                for i in range(1000):
                    conn.sendall(b"\x81\x02" + (b"%02d" % (i % 100)))
    while rec.more():
        pass
    open(os.path.join(DIR, "eof%d" % number), "w").close()
    conn.close()


def ws_client(url, cafile):
    import asyncio
    import ssl
    import websockets

    async def run():
        context = ssl.create_default_context(cafile=cafile) if cafile else None
        results = []
        async with websockets.connect(url, ping_interval=None, close_timeout=1, max_size=None,
                                      ssl=context) as ws:
            for n in (1, 125, 126, 4000):
                text = "".join(chr(97 + i % 26) for i in range(n))
                await ws.send(text)
                results.append(await ws.recv() == text)
                data = bytes(i % 256 for i in range(n))
                await ws.send(data)
                results.append(await ws.recv() == data)
            await ws.send("a\0b")
            results.append(await ws.recv() == "a\0b")
            await ws.ping(b"abcd")
            await ws.send("last")
            results.append(await ws.recv() == "last")
        print(json.dumps(results), flush=True)

    asyncio.run(run())


def ws_receive(url, cafile, delay):
    import asyncio
    import ssl
    import websockets

    async def run():
        context = ssl.create_default_context(cafile=cafile) if cafile else None
        # A small receive buffer, so a reader that pauses soon holds the
        # sender back.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", int(url.rsplit(":", 1)[1].split("/")[0])))
        async with websockets.connect(url, sock=sock, ping_interval=None, close_timeout=1, max_size=None,
                                      max_queue=1, read_limit=4096, ssl=context,
                                      server_hostname="localhost" if context else None) as ws:
            await ws.send("go")
            await asyncio.sleep(delay)
            good = bad = 0
            while True:
                message = await ws.recv()
                if isinstance(message, str):
                    break
                if message == bytes(i % 251 for i in range(7800)):
                    good += 1
                else:
                    bad += 1
            print(json.dumps([good, bad]), flush=True)

    asyncio.run(run())


def ws_flood(url, clients, frames):
    import asyncio
    import websockets

    async def one(index):
        # A hundred opening handshakes at once queue for long against the
        # sanitizer builds: the wait for the answer is generous.
        async with websockets.connect(url, ping_interval=None, close_timeout=1, max_size=None,
                                      open_timeout=120) as ws:
            window = asyncio.Semaphore(16)

            async def send():
                for i in range(frames):
                    await window.acquire()
                    await ws.send(("%08d" % i) + "x" * 192)
            sender = asyncio.ensure_future(send())
            good = 0
            for i in range(frames):
                if await ws.recv() == ("%08d" % i) + "x" * 192:
                    good += 1
                window.release()
            await sender
            return good

    async def run():
        return await asyncio.gather(*(one(i) for i in range(clients)))

    print(json.dumps(asyncio.run(run())), flush=True)


def ws_burst(url, count):
    import base64
    host, port = url.split("/")[2].rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    sock.settimeout(60)
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET /" + url.split("/", 3)[3].encode() + b" HTTP/1.1\r\nHost: " + host.encode() +
                 b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        data = sock.recv(4096)
        if not data:
            print("no answer", flush=True)
            return
        got += data
    got = got.partition(b"\r\n\r\n")[2]
    mask = b"\x01\x02\x03\x04"
    sent = 0
    try:
        # One send each: with the sender's coalescing the server's reads
        # take many frames at once.
        for i in range(count):
            text = b"%02d" % (i % 100)
            sock.send(b"\x81\x82" + mask + bytes(c ^ mask[k] for k, c in enumerate(text)))
            sent += 1
    except OSError:
        pass
    good = 0
    try:
        while good < count:
            while len(got) >= 4 and good < count:
                if got[:4] != b"\x81\x02" + b"%02d" % (good % 100):
                    raise OSError
                got = got[4:]
                good += 1
            if good < count:
                data = sock.recv(65536)
                if not data:
                    break
                got += data
    except OSError:
        pass
    print(json.dumps(good), flush=True)


def main():
    if MODE == "wsburst":
        ws_burst(sys.argv[3], int(sys.argv[4]))
        return
    if MODE == "ws":
        ws_server()
        return
    if MODE == "wsclient":
        ws_client(sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
        return
    if MODE == "wsreceive":
        ws_receive(sys.argv[3], sys.argv[4] if sys.argv[4] != "-" else None, float(sys.argv[5]))
        return
    if MODE == "wsflood":
        ws_flood(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if MODE in ("http", "https"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        if MODE == "https":
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[3], sys.argv[4])
            server.socket = context.wrap_socket(server.socket, server_side=True)
        print(server.server_address[1], flush=True)
        server.serve_forever()
        return
    serve = {"record": serve_record, "connect": serve_connect, "socks5": serve_socks5}.get(MODE)
    if MODE == "socks5auth":
        account = (sys.argv[3].encode(), sys.argv[4].encode())
        serve = lambda conn, number: serve_socks5(conn, number, account)
    if MODE == "upgrade":
        kind, context = sys.argv[3], tls_server_context(sys.argv[4:])
        serve = lambda conn, number: serve_upgrade(conn, number, kind, context)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(30)
        threading.Thread(target=serve, args=(conn, note_connection()), daemon=True).start()


main()
