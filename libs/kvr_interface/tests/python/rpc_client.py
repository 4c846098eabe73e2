#!/usr/bin/python3
"""An independent client of the RPC endpoint, written against the wire format only.

Usage: rpc_client.py PORT

The server under test registers "echo" (replies with its argument bytes), "empty", and
the parameter commands over one group "NTRIP_PARAMS" with the members "enabled"
(Bool false, no extra text) and "port" (Uint16 2101, extra text "tcp").
Prints "all checks passed" and exits 0, or prints the first failed check and exits 1.
"""

import asyncio
import socket
import struct
import sys

import websockets


def typed_text(text):
    data = text.encode()
    return b"\x09" + struct.pack("<H", len(data)) + data


def request(name, req_id, args=b""):
    return b"\x02" + typed_text(name) + b"\x01" + struct.pack("<H", req_id) + args


def reply(payload, req_id, status):
    return b"\x01" + payload + struct.pack("<HH", req_id, status)


class Failed(Exception):
    pass


def check(what, got, want):
    if got != want:
        raise Failed(f"{what}: got {got!r}, want {want!r}")


def raw_http(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(text)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return out
            out += chunk


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), timeout=5)


async def run(port):
    check("404 reply",
          raw_http(port, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"),
          b"HTTP/1.1 404 Not Found\r\nContent-Type:text/html\r\nContent-Length: 9\r\n\r\nNot found")
    check("400 reply",
          raw_http(port, b"GET /device/rpc HTTP/1.1\r\nHost: x\r\n\r\n"),
          b"HTTP/1.1 400 Bad Request\r\nContent-Type:text/html\r\nContent-Length: 17\r\n\r\nNo upgrade header")

    # The library checks the 101 reply and its accept key during connect.
    async with websockets.connect(f"ws://127.0.0.1:{port}/device/rpc", ping_interval=None,
                                  compression=None, open_timeout=5) as ws:
        pong = await ws.ping(b"ASDF")
        await asyncio.wait_for(pong, timeout=5)

        await ws.send(request("echo", 0x0102, b"\x0a\x05\x08\x01"))
        check("echo", await recv(ws), reply(b"\x0a\x05\x08\x01", 0x0102, 0))

        await ws.send(request("empty", 0xBEEF))
        check("empty success", await recv(ws), b"\x01\xef\xbe\x00\x00")

        await ws.send(request("nope", 0x1234))
        check("unknown command", await recv(ws), reply(typed_text("Unknown command: nope"), 0x1234, 2))

        await ws.send(b"\x02\x09\x0a\x00ab")
        check("name past the end", await recv(ws), b"\x01\x00\x00\x01\x00")

        await ws.send(b"\x02" + typed_text("echo") + b"\x03\x34\x12")
        check("id with tag 3", await recv(ws), b"\x01\x00\x00\x01\x00")

        # No reply to an unsupported header or a text message: the next reply is the
        # one to the next request.
        await ws.send(b"\x03")
        await ws.send("a text message")
        await ws.send(request("empty", 7))
        check("after ignored messages", await recv(ws), b"\x01\x07\x00\x00\x00")

        listing = (b"\x0b" + typed_text("NTRIP_PARAMS") + typed_text("NTRIP caster") + b"\x0a\x02"
                   + b"\x0b" + typed_text("enabled") + typed_text("Corrections on") + b"\x08\x00"
                   + b"\x0a\x00" + b"\x0c"
                   + b"\x0b" + typed_text("port") + typed_text("Caster port") + b"\x01\x35\x08"
                   + b"\x0a\x00" + typed_text("tcp") + b"\x0c"
                   + b"\x0c")
        await ws.send(b"\x02\x09\x0e\x00get_parameters\x01\x34\x12")
        check("get_parameters", await recv(ws), reply(listing, 0x1234, 0))

        await ws.send(request("get_parameters", 3, b"\x08\x01"))
        check("get_parameters with an argument", await recv(ws), reply(b"", 3, 0))

        await ws.send(request("set_parameters", 4, typed_text("NTRIP_PARAMS")))
        check("set_parameters unpaired", await recv(ws),
              reply(typed_text("Wrong number of paired arguments"), 4, 1))

        await ws.send(request("apply_parameters", 5, b"\x08\x01"))
        check("apply_parameters", await recv(ws), reply(b"", 5, 0))

        # A large payload crosses several TCP segments and the 126/127 length forms.
        big = typed_text("x" * 60000)
        await ws.send(request("echo", 6, big))
        check("large echo", await recv(ws), reply(big, 6, 0))

    # The server survived all of it. This client offers compression, which the server
    # declines by not answering the offer.
    async with websockets.connect(f"ws://127.0.0.1:{port}/device/default", open_timeout=5) as ws:
        await ws.send(request("empty", 8))
        check("second connection", await recv(ws), b"\x01\x08\x00\x00\x00")


def main():
    port = int(sys.argv[1])
    try:
        asyncio.run(run(port))
    except Failed as e:
        print(f"check failed: {e}")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
