#!/usr/bin/env python3
"""An independent session client over TLS WebSocket, written from the wire description alone.

Runs one scenario against a session server and prints one JSON object with what it saw.
  eternal_client.py SCENARIO --url wss://127.0.0.1:PORT --ca cert.pem --token TOKEN [--command CMD]
Scenarios:
  run       Exec (not resumable) the command, send --stdin as input and end of input, collect
            output until Exit, acknowledge it.
  resume    Exec the command resumably, take the first output, drop the connection without a
            close, resume with last_seq_seen 0 (replay), send --stdin, collect until Exit,
            acknowledge it, then try to resume again.
  hello     Send Hello with the token and report whether Welcome came back.
  raw       Send --hex bytes as one binary message after Hello and report what comes back.
"""
import argparse, asyncio, json, ssl, sys, time

import websockets


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


def blob(b):
    return varint(len(b)) + bytes(b)


class Reader:
    def __init__(self, data):
        self.d, self.i = data, 0

    def varint(self):
        shift = n = 0
        while True:
            b = self.d[self.i]
            self.i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    def bytes(self):
        n = self.varint()
        v = self.d[self.i:self.i + n]
        self.i += n
        return v

    def text(self):
        return self.bytes().decode()


def hello(token):
    return text(token) + text("eternal-client") + text("")


def exec_req(command, resumable, forward_agent=False):
    return varint(0) + text(command) + bytes([1 if resumable else 0, 1 if forward_agent else 0])


def agent_channel_req(token):
    return varint(2) + text(token)


def agent_data(stream, data):
    return varint(9) + varint(stream) + blob(data)


def agent_close(stream):
    return varint(10) + varint(stream)


def resume_req(token, last):
    return varint(1) + text(token) + varint(last)


def stdin_msg(seq, data):
    return varint(2) + varint(seq) + blob(data)


def eof_msg(seq):
    return varint(3) + varint(seq)


def ack_msg(seq):
    return varint(7) + varint(seq)


NAMES = ["Started", "Denied", "Stdin", "StdinEof", "Stdout", "Stderr", "Exit", "Ack",
         "AgentOpen", "AgentData", "AgentClose", "Cancel"]


def decode(data):
    r = Reader(data)
    kind = r.varint()
    m = {"type": NAMES[kind]}
    if kind == 0:
        m["token"] = r.text() if r.d[r.i] == 1 and r.varint() == 1 else None
    elif kind == 1:
        m["reason"] = r.text()
    elif kind in (2, 4, 5):
        m["seq"] = r.varint()
        m["data"] = r.bytes().decode(errors="replace")
    elif kind == 6:
        m["seq"] = r.varint()
        z = r.varint()
        m["code"] = (z >> 1) ^ -(z & 1)
    elif kind == 9:
        m["id"] = r.varint()
        m["data"] = r.bytes().decode(errors="replace")
    elif kind in (3, 7, 8, 10):
        m["seq" if kind in (3, 7) else "id"] = r.varint()
    return m


class Conn:
    def __init__(self, args):
        self.args = args

    async def open(self):
        ctx = None
        if self.args.url.startswith("wss:"):
            ctx = ssl.create_default_context(cafile=self.args.ca)
        self.ws = await websockets.connect(self.args.url, ssl=ctx,
                                           server_hostname="quillmore-transport" if ctx else None,
                                           max_size=None, ping_interval=None, close_timeout=1)
        await self.ws.send(hello(self.args.token))
        w = Reader(await asyncio.wait_for(self.ws.recv(), 10))
        return {"user": w.text(), "version": w.text()}

    async def recv(self, timeout=10):
        return decode(await asyncio.wait_for(self.ws.recv(), timeout))

    async def drop(self):
        # Leave without a close handshake, as a phone losing its network does.
        self.ws.transport.abort()


async def until_exit(conn, seen):
    while True:
        m = await conn.recv()
        seen.append(m)
        if m["type"] in ("Exit", "Denied"):
            return m


async def scenario_run(args):
    c = Conn(args)
    welcome = await c.open()
    await c.ws.send(exec_req(args.command, False))
    seen = [await c.recv()]
    seq = 0
    if args.stdin is not None:
        seq += 1
        await c.ws.send(stdin_msg(seq, args.stdin.encode()))
    seq += 1
    await c.ws.send(eof_msg(seq))
    last = await until_exit(c, seen)
    if last["type"] == "Exit":
        await c.ws.send(ack_msg(last["seq"]))
    try:
        await asyncio.wait_for(c.ws.recv(), 5)
        closed = False
    except websockets.ConnectionClosed:
        closed = True
    return {"welcome": welcome, "messages": seen, "closed_after_ack": closed}


async def start_and_drop(args):
    # Starts a resumable session, waits for its first output and leaves without a word.
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    started = await c.recv()
    first = await c.recv()
    await c.drop()
    return started, first


async def scenario_resume(args):
    started, first = await start_and_drop(args)
    d = Conn(args)
    await d.open()
    t0 = time.monotonic()
    await d.ws.send(resume_req(started["token"], 0))
    restarted = await d.recv()
    replay = await d.recv()
    resume_ms = (time.monotonic() - t0) * 1000
    await d.ws.send(stdin_msg(1, args.stdin.encode()))
    seen = []
    last = await until_exit(d, seen)
    await d.ws.send(ack_msg(last["seq"]))
    try:
        while True:
            await asyncio.wait_for(d.ws.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    e = Conn(args)
    await e.open()
    await e.ws.send(resume_req(started["token"], 0))
    again = await e.recv()
    return {"started": started, "first": first, "restarted": restarted, "replay": replay,
            "rest": seen, "again": again, "resume_ms": resume_ms}


async def scenario_bench(args):
    c = Conn(args)
    await c.open()
    t0 = time.monotonic()
    await c.ws.send(exec_req(args.command, False))
    total = 0
    while True:
        data = await asyncio.wait_for(c.ws.recv(), 60)
        kind = data[0]
        if kind in (4, 5):
            r = Reader(data)
            r.varint(); r.varint()
            total += len(r.bytes())
        elif kind == 6:
            r = Reader(data)
            r.varint()
            await c.ws.send(ack_msg(r.varint()))
            break
    secs = time.monotonic() - t0
    await c.ws.close()
    return {"bytes": total, "seconds": secs}


async def scenario_agent(args):
    # The command talks to $SSH_AUTH_SOCK; this client plays the agent on a second connection.
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, True, True))
    started = await c.recv()
    a = Conn(args)
    await a.open()
    await a.ws.send(agent_channel_req(started["token"]))
    agent_seen = [await a.recv(), await a.recv()]
    stream = agent_seen[0]["id"]
    await a.ws.send(agent_data(stream, b"pong"))
    await a.ws.send(agent_close(stream))
    agent_seen.append(await a.recv())
    seen = []
    await until_exit(c, seen)
    out = "".join(m["data"] for m in seen if m["type"] == "Stdout")
    return {"agent": agent_seen, "out": out, "exit": seen[-1]}


async def scenario_detach(args):
    # Starts a resumable session and leaves without a word; prints its resume token.
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    started = await c.recv()
    await c.drop()
    return {"token": started["token"]}


async def scenario_start(args):
    started, first = await start_and_drop(args)
    return {"token": started["token"], "first": first}


async def scenario_finish(args):
    # Resumes the session --hex from the start, gives it --stdin (when given) and reads it to its
    # exit, which it acknowledges.
    c = Conn(args)
    await c.open()
    await c.ws.send(resume_req(args.hex, 0))
    restarted = await c.recv()
    if restarted["type"] != "Started":
        return {"restarted": restarted, "messages": []}
    if args.stdin is not None:
        await c.ws.send(stdin_msg(1, args.stdin.encode()))
    seen = []
    last = await until_exit(c, seen)
    if last["type"] == "Exit":
        await c.ws.send(ack_msg(last["seq"]))
    return {"restarted": restarted, "messages": seen}


async def scenario_resume_token(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(resume_req(args.hex, 0))
    return {"reply": await c.recv()}


async def scenario_silent(args):
    # Opens the WebSocket and sends nothing: the server must drop it.
    ctx = ssl.create_default_context(cafile=args.ca)
    ws = await websockets.connect(args.url, ssl=ctx, server_hostname="quillmore-transport", ping_interval=None,
                                  close_timeout=1)
    t0 = time.monotonic()
    try:
        await asyncio.wait_for(ws.recv(), 30)
        return {"dropped": False}
    except websockets.ConnectionClosed:
        return {"dropped": True, "after_s": round(time.monotonic() - t0)}


async def scenario_hello(args):
    c = Conn(args)
    try:
        welcome = await c.open()
        return {"welcome": welcome}
    except websockets.ConnectionClosed:
        return {"welcome": None}


async def scenario_raw(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(bytes.fromhex(args.hex))
    try:
        return {"reply": await c.recv()}
    except websockets.ConnectionClosed:
        return {"reply": None}
    except asyncio.TimeoutError:
        return {"reply": "timeout"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    p.add_argument("--url", required=True)
    p.add_argument("--ca")
    p.add_argument("--token", default="")
    p.add_argument("--command", default="")
    p.add_argument("--stdin")
    p.add_argument("--hex", default="")
    args = p.parse_args()
    fn = {"detach": scenario_detach, "resume-token": scenario_resume_token, "silent": scenario_silent,
          "agent": scenario_agent, "bench": scenario_bench, "run": scenario_run, "resume": scenario_resume, "hello": scenario_hello, "raw": scenario_raw,
          "start": scenario_start, "finish": scenario_finish}[args.scenario]
    print(json.dumps(asyncio.run(fn(args))))


if __name__ == "__main__":
    main()
