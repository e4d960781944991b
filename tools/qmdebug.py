#!/usr/bin/env python3
"""qmdebug: a small client for the quillmar debugger (standard library only).

As a program it attaches to an engine that listens on a debug port and
reads commands from standard input:

    python3 tools/qmdebug.py [--host 127.0.0.1] PORT

    b PATH LINE      add a break point (PATH: the script's absolute path)
    cb [PATH]        clear the break points of PATH (none given: all)
    c | n | s | o    continue, step over, step into, step out
    p EXPR [FRAME]   evaluate a path expression (list[2].name, this.x, m<12>)
    v NAME [FRAME]   evaluate a plain name (locals, then members of this)
    bt               the stopped thread's call stack
    q                leave (the engine lets the program run on)

Break frames are printed as they arrive. As a library (tests import it)
`DebugClient` speaks the whole protocol: the handshake, break points, run
commands, evaluate and stack requests, with frames decoded into Python
values.

A frame is an int32 payload length, an int32 kind and the payload, all
little-endian; strings are an int32 length (text + NUL), the text and a NUL.
"""

import argparse
import select
import socket
import struct
import sys

# Frame kinds.
HELLO, ROOT = 1, 2
ADD_BREAK_POINT, CLEAR_BREAK_POINT = 3, 4
GO, NEXT, STEP, STEP_OUT = 5, 6, 7, 8
EVALUATE, STACK_REQUEST = 9, 10
BREAK, ERROR, VALUE, STACK = 12, 13, 14, 15
END = -1

KIND_NAMES = {HELLO: "hello", ROOT: "root", BREAK: "break", ERROR: "error", VALUE: "value", STACK: "stack"}


class ConnectionClosed(Exception):
    """The engine closed the connection (or nothing came in time)."""


class Reader:
    """Reads the fields of one payload; a missing field raises ValueError."""

    def __init__(self, payload):
        self.data = payload
        self.at = 0

    def _take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("payload too short")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def int32(self):
        return struct.unpack("<i", self._take(4))[0]

    def float32(self):
        return struct.unpack("<f", self._take(4))[0]

    def int64(self):
        return struct.unpack("<q", self._take(8))[0]

    def string(self):
        n = self.int32()
        text = self._take(n)
        return text[:-1].decode("utf-8", "replace") if n > 0 else ""

    def block(self):
        return self._take(self.int32())

    def done(self):
        return self.at == len(self.data)


def pack_string(text):
    raw = text.encode("utf-8") + b"\0"
    return struct.pack("<i", len(raw)) + raw


def frame_bytes(kind, payload=b""):
    return struct.pack("<ii", len(payload), kind) + payload


# ---- value records --------------------------------------------------------------------

def read_value(reader):
    """One value record as a dict: tag, expand, and the value's fields."""
    tag = reader.int32()
    expand = reader.int32()
    record = {"tag": tag, "expand": expand}
    if tag == 1 or tag == 7:
        record["value"] = reader.int32() if tag == 1 else reader.int32() & 0xFFFFFFFF
    elif tag == 2:
        record["value"] = reader.float32()
    elif tag == 3:
        record["value"] = reader.int32() != 0
    elif tag == 4:
        record["value"] = reader.string()
    elif tag == 6:
        record["function"] = reader.string()
    elif tag == 8:
        record["value"] = reader.int64()
    elif tag == 5:
        record["class"] = reader.string()
        contents = reader.block()
        record["raw"] = contents
        record.update(read_contents(record["class"], contents, expand != 0))
    elif tag != 0:
        raise ValueError("unknown value tag %d" % tag)
    return record


def read_contents(class_name, contents, expand):
    """The decoded contents of a class object (empty when the block is)."""
    if not contents:
        return {}
    reader = Reader(contents)
    if class_name == "Map":
        count = reader.int32()
        entries = [(reader.int64(), read_value(reader), read_value(reader)) for _ in range(count)] if expand else None
        return {"count": count, "entries": entries}
    if class_name in ("List", "Array"):
        count = reader.int32()
        return {"count": count, "elements": [read_value(reader) for _ in range(count)] if expand else None}
    if class_name == "Json":
        return {"json": reader.string()}
    if class_name == "ByteArray":
        fields = {"capacity": reader.int32(), "write": reader.int32(), "read": reader.int32(),
                  "little_endian": reader.int32() != 0}
        if expand:
            fields["bytes"] = reader.block()
        return fields
    if not expand:
        return {}
    count = reader.int32()
    pairs = [(reader.string(), reader.int32()) for _ in range(count)]
    if count and not reader.done() and _looks_native(reader, count):
        fields = {}
        for name, _ in pairs:
            code = reader.int32()
            reader.int32()
            fields[name] = reader.string() if code in (4, 100) else _native_number(code, reader)
        return {"fields": fields}
    values = [read_value(reader) for _ in range(count)]
    members = {name: values[index] for name, index in pairs if 0 <= index < count}
    return {"members": members}


def _looks_native(reader, count):
    # A native hook's field values start with a type code and the value 1;
    # a script object's with a value tag and the expand flag 0.
    at = reader.at
    reader.int32()
    flag = reader.int32()
    reader.at = at
    return flag == 1


def _native_number(code, reader):
    if code == 2:
        return reader.float32()
    value = reader.int32()
    if code == 3:
        return value != 0
    if code == 7:
        return value & 0xFFFFFFFF
    return value


def format_value(record, indent=""):
    """A readable, multi-line rendering of a value record."""
    tag = record["tag"]
    if tag == 0:
        return "null"
    if tag in (1, 2, 7, 8):
        return repr(record["value"])
    if tag == 3:
        return "true" if record["value"] else "false"
    if tag == 4:
        return '"%s"' % record["value"]
    if tag == 6:
        return "function %s" % record["function"]
    name = record["class"]
    inner = indent + "  "
    if "entries" in record:
        if record["entries"] is None:
            return "%s (%d entries)" % (name, record["count"])
        lines = ["%s%s => %s" % (inner, format_value(k, inner), format_value(v, inner))
                 for _, k, v in record["entries"]]
        return "%s {\n%s\n%s}" % (name, "\n".join(lines), indent) if lines else name + " {}"
    if "elements" in record:
        if record["elements"] is None:
            return "%s (%d elements)" % (name, record["count"])
        return "%s [%s]" % (name, ", ".join(format_value(e, inner) for e in record["elements"]))
    if "json" in record:
        return "%s %s" % (name, record["json"])
    if "capacity" in record:
        shown = record.get("bytes", b"")[:64].hex(" ")
        return "%s capacity %d write %d read %d%s%s" % (
            name, record["capacity"], record["write"], record["read"],
            " little-endian" if record["little_endian"] else "", (" [" + shown + "]") if shown else "")
    if "members" in record:
        lines = ["%s%s = %s" % (inner, k, format_value(v, inner)) for k, v in record["members"].items()]
        return "%s {\n%s\n%s}" % (name, "\n".join(lines), indent) if lines else name + " {}"
    if "fields" in record:
        lines = ["%s%s = %r" % (inner, k, v) for k, v in record["fields"].items()]
        return "%s {\n%s\n%s}" % (name, "\n".join(lines), indent) if lines else name + " {}"
    return name


# ---- the connection -------------------------------------------------------------------

class DebugClient:
    """One connection to an engine's debugger."""

    def __init__(self, port, host="127.0.0.1", timeout=20.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.root = None
        # Break frames that arrived while a reply was awaited, oldest first.
        self.breaks = []

    def close(self):
        self.sock.close()

    # -- frames --
    def send(self, kind, payload=b""):
        self.sock.sendall(frame_bytes(kind, payload))

    def _read(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout as error:
                raise ConnectionClosed("nothing came in time") from error
            if not chunk:
                raise ConnectionClosed("the engine closed the connection")
            data += chunk
        return data

    def recv(self):
        """The next frame as (kind, payload)."""
        length, kind = struct.unpack("<ii", self._read(8))
        return kind, self._read(length)

    def expect(self, kind):
        got, payload = self.recv()
        if got != kind:
            raise ValueError("expected a %s frame, got kind %d" % (KIND_NAMES.get(kind, kind), got))
        return payload

    # -- the protocol --
    def handshake(self):
        """hello, the reply, root: the protocol version and the engine's root."""
        version = Reader(self.expect(HELLO)).string()
        self.send(HELLO)
        self.root = Reader(self.expect(ROOT)).string()
        return version, self.root

    def add_break_point(self, path, line):
        self.send(ADD_BREAK_POINT, pack_string(path) + struct.pack("<i", line))

    def clear_break_points(self, path=""):
        self.send(CLEAR_BREAK_POINT, pack_string(path))

    def go(self):
        self.send(GO)

    def next(self):
        self.send(NEXT)

    def step(self):
        self.send(STEP)

    def step_out(self):
        self.send(STEP_OUT)

    @staticmethod
    def _break(payload):
        reader = Reader(payload)
        return {"file": reader.string(), "function": reader.string(), "line": reader.int32(),
                "path": reader.string(), "thread": reader.int32()}

    def wait_break(self):
        """The next break frame as a dict."""
        if self.breaks:
            return self.breaks.pop(0)
        return self._break(self.expect(BREAK))

    def _reply(self):
        # Another thread may stop while a request is on its way: its break
        # frame comes first and is kept for wait_break.
        while True:
            kind, payload = self.recv()
            if kind != BREAK:
                return kind, payload
            self.breaks.append(self._break(payload))

    def evaluate(self, expression, frame=0, path=True):
        """A value record, or None when the engine answered with the error frame."""
        self.send(EVALUATE, pack_string(expression) + struct.pack("<iii", frame, 1 if path else 0, 0))
        kind, payload = self._reply()
        if kind == ERROR:
            return None
        if kind != VALUE:
            raise ValueError("expected a value frame, got kind %d" % kind)
        return read_value(Reader(payload))

    def stack(self):
        """The stopped thread's frames, innermost first, or None (error frame)."""
        self.send(STACK_REQUEST)
        kind, payload = self._reply()
        if kind == ERROR:
            return None
        if kind != STACK:
            raise ValueError("expected a stack frame, got kind %d" % kind)
        reader = Reader(payload)
        return [{"file": reader.string(), "function": reader.string(), "line": reader.int32(),
                 "path": reader.string()} for _ in range(reader.int32())]


# ---- the interactive program ----------------------------------------------------------

def describe_break(stop):
    return "stopped in %s at %s:%d (thread %d)" % (stop["function"], stop["file"], stop["line"], stop["thread"])


def main(argv=None):
    parser = argparse.ArgumentParser(description="Attach to a quillmar debug port.")
    parser.add_argument("port", type=int)
    parser.add_argument("--host", default="127.0.0.1")
    options = parser.parse_args(argv)
    client = DebugClient(options.port, options.host, timeout=None)
    version, root = client.handshake()
    print("attached (protocol %s, root %s)" % (version, root))
    commands = {"c": client.go, "n": client.next, "s": client.step, "o": client.step_out}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        # Break frames that arrived while the user was typing.
        while select.select([client.sock], [], [], 0)[0]:
            kind, payload = client.recv()
            if kind == BREAK:
                client.breaks.append(client._break(payload))
        while client.breaks:
            print(describe_break(client.breaks.pop(0)))
        command = words[0]
        if command == "q":
            break
        if command in commands:
            commands[command]()
        elif command == "b" and len(words) == 3:
            client.add_break_point(words[1], int(words[2]))
        elif command == "cb":
            client.clear_break_points(words[1] if len(words) > 1 else "")
        elif command in ("p", "v") and len(words) >= 2:
            frame = int(words[2]) if len(words) > 2 else 0
            record = client.evaluate(words[1], frame, command == "p")
            print("error" if record is None else format_value(record))
        elif command == "bt":
            frames = client.stack()
            if frames is None:
                print("error")
            else:
                for depth, frame in enumerate(frames):
                    print("#%d %s at %s:%d" % (depth, frame["function"], frame["file"], frame["line"]))
        else:
            print("unknown command: %s" % line.strip())
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
