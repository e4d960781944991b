# python3-websockets peers of the WebSocketModule script tests.
# Usage: ws_peer.py MODE URL [GUARD]
#   echo  - sends the text "a\0b" and the binary 00..04, reads an answer to
#           each and prints [text echoed whole, binary echoed whole] as JSON.
#   hold  - sends the text "dropped", then prints the first message it gets
#           (as JSON) and closes.
#   stop  - sends the text "stop" and waits for the server to end the
#           connection (which may end before the send); prints "ended".
# Every wait is bounded by GUARD seconds (default 60), a guard against a hang
# only: a peer that waits that long prints "timeout".
import asyncio
import json
import sys

import websockets


async def run(mode, url, guard):
    async with websockets.connect(url, ping_interval=None, close_timeout=1, max_size=None,
                                  open_timeout=guard, extra_headers={"X-Tag": "peer"}) as ws:
        if mode == "echo":
            await ws.send("a\0b")
            text = await ws.recv()
            await ws.send(bytes(range(5)))
            binary = await ws.recv()
            print(json.dumps([text == "a\0b", binary == bytes(range(5))]), flush=True)
        elif mode == "hold":
            await ws.send("dropped")
            print(json.dumps(await ws.recv()), flush=True)
        elif mode == "stop":
            try:
                await ws.send("stop")
                while True:
                    await ws.recv()
            except websockets.ConnectionClosed:
                print("ended", flush=True)


async def bounded(mode, url, guard):
    try:
        await asyncio.wait_for(run(mode, url, guard), guard)
    except asyncio.TimeoutError:
        print("timeout", flush=True)


asyncio.run(bounded(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 60))
