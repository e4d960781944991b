#!/usr/bin/env python3
"""The debugger client against the command-line runner over TCP.

usage: debug_client_test.py PATH_TO_QUILLMAR_RUNNER

Each case starts `quillmar --debug-port PORT script.qm` and drives it with
tools/qmdebug.py; the runner must end with its normal output every time,
however the client behaves. Time limits are generous and only catch hangs.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qmdebug  # noqa: E402

RUNNER = None

SCRIPT = """function add(a, b) {
    var s = a + b;
    return s;
}
function main() {
    var m = {"k": 1};
    var l = [1, "two"];
    var r = add(2, 3);
    print "r=" + r;
}
"""


# Every wait ends on the event it waits for; this only catches a hang, so it
# is long enough for a loaded machine running the sanitizer builds.
HANG_GUARD = 240


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RunnerSession:
    def __init__(self, folder):
        self.path = os.path.join(folder, "t.qm")
        with open(self.path, "w") as out:
            out.write(SCRIPT)
        self.port = free_port()
        self.process = subprocess.Popen([RUNNER, "--debug-port", str(self.port), self.path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def connect(self):
        limit = time.monotonic() + HANG_GUARD
        while True:
            try:
                return qmdebug.DebugClient(self.port, timeout=HANG_GUARD)
            except OSError:
                if time.monotonic() > limit:
                    raise
                time.sleep(0.05)

    def finish(self):
        out, err = self.process.communicate(timeout=HANG_GUARD)
        return self.process.returncode, out, err


class DebugClientTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.session = RunnerSession(os.path.realpath(self.folder.name))

    def tearDown(self):
        if self.session.process.poll() is None:
            self.session.process.kill()
            self.session.process.wait()
        self.folder.cleanup()

    def test_break_stack_values_and_run_to_the_end(self):
        client = self.session.connect()
        version, root = client.handshake()
        self.assertEqual(version, "0.3")
        self.assertEqual(root, os.path.dirname(self.session.path) + "/")
        client.add_break_point(self.session.path, 3)
        client.go()  # the initial stop: linking waits for it
        stop = client.wait_break()
        self.assertEqual((stop["function"], stop["line"], stop["file"], stop["path"]),
                         ("add", 3, "t.qm", self.session.path))
        frames = client.stack()
        self.assertEqual([(f["function"], f["line"]) for f in frames], [("add", 3), ("main", 8)])
        self.assertEqual(client.evaluate("s")["value"], 5)
        self.assertEqual(client.evaluate("a", path=False)["value"], 2)
        outer = client.evaluate("m", frame=1)
        self.assertEqual((outer["class"], outer["count"]), ("Map", 1))
        self.assertEqual(client.evaluate('m["k"]', frame=1)["value"], 1)
        listed = client.evaluate("l", frame=1)
        self.assertEqual([e["value"] for e in listed["elements"]], [1, "two"])
        self.assertEqual(client.evaluate("l[1]", frame=1)["value"], "two")
        self.assertIsNone(client.evaluate("nope"))
        self.assertIn('"two"', qmdebug.format_value(listed))
        client.step_out()
        self.assertEqual(client.wait_break()["function"], "main")
        client.go()
        status, out, err = self.session.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("r=5", out)
        client.close()

    def test_a_client_that_sends_garbage_or_leaves_lets_the_script_run(self):
        cases = [
            ("a frame longer than the receive buffer", qmdebug.frame_bytes(qmdebug.ADD_BREAK_POINT, b"x" * 2000)),
            ("a negative length", b"\xfd\xff\xff\xff\x03\x00\x00\x00"),
            ("a truncated frame, then gone", qmdebug.frame_bytes(qmdebug.ADD_BREAK_POINT, b"x" * 40)[:20]),
            ("gone", b""),
        ]
        for what, garbage in cases:
            with self.subTest(what):
                if self.session.process.poll() is not None:
                    self.session = RunnerSession(os.path.realpath(self.folder.name))
                client = self.session.connect()
                client.handshake()
                client.add_break_point(self.session.path, 3)
                client.go()
                self.assertEqual(client.wait_break()["line"], 3)
                client.sock.sendall(garbage)
                client.close()
                status, out, err = self.session.finish()
                self.assertEqual(status, 0, err)
                self.assertIn("r=5", out)


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main()
