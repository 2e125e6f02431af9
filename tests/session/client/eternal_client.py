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
  raw       Send --hex bytes as one binary message after Hello and report what comes back, on
            each of --count connections (one by default).
  closed-input  Exec the command, send "x" as input, wait for the output "got x", send more
            input and its end, then open the FIFO --gate for writing and collect until Exit.
  fill      Start resumable sessions of the command, each left at once, until one is refused
            or --count have started; reports their tokens and the refusal.
  leave     Exec the command resumably, read until its Exit and leave without acknowledging it.
  stall     Exec the command resumably and never read again, acknowledging nothing every 0.1 s
            so that the client is never silent while the server can read it; runs until killed.
  takeover  As stall, then after 2 s resume the session on a second connection, take its
            Started and drop that connection; runs until killed.
  drop-resume  Exec the command resumably, read and acknowledge its first output record, drop
            the connection without a close, wait for a line on the FIFO --gate, resume from the
            last record seen and read to Exit, acknowledging every record; reports the SHA-256
            of the whole standard output in order, its length, and the exit.
  stop-resume  As drop-resume over a large receive window, but the client stops reading after
            the first record and drops the connection only once the line on the FIFO --gate has
            come: the output the server sent meanwhile is lost with the connection, unread.
  ahead     Resume the session --hex claiming to have seen its first --count records, then
            collect what comes until the server ends the connection.
  burst     Exec the command, collect standard output until --count bytes have come, with no
            input sent yet; then send --stdin and end of input and collect until Exit,
            acknowledging it. Reports the SHA-256 and length of the output before the input,
            whether every record's number followed the one before, the later output and the
            exit.
  ack-ahead  Exec the command resumably over a small receive window and answer every output
            record with an Ack far past anything sent until --count bytes of standard output have
            come; then send a line of input and its end, and collect until Exit, acknowledging it.
            Reports the length of the standard output, whether every record's number followed
            the one before, and the exit code, or the record or close that ended the session.
  reset     Exec the command (not resumable), wait for a line on the FIFO --gate (the server
            writes it while it handles the request), reset the connection and then write a line
            to the FIFO --go, so that the server's first reply meets the reset.

A client waits for the server as long as it takes: the test's own limits decide when it has
waited too long.
"""
import argparse, asyncio, hashlib, json, socket, ssl, struct, sys, time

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
    def __init__(self, args, window=None):
        self.args = args
        # A small receive buffer keeps what the server has sent but this client has not read
        # small, as on a slow link.
        self.window = window

    async def open(self):
        ctx = None
        if self.args.url.startswith("wss:"):
            ctx = ssl.create_default_context(cafile=self.args.ca)
        extra = {}
        if self.window:
            host, port = self.args.url.split("//")[1].rsplit(":", 1)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.window)
            sock.connect((host, int(port)))
            sock.setblocking(False)
            extra["sock"] = sock
        self.ws = await websockets.connect(self.args.url, ssl=ctx, **extra,
                                           server_hostname="quillmore-transport" if ctx else None,
                                           max_size=None, ping_interval=None, close_timeout=1)
        await self.ws.send(hello(self.args.token))
        w = Reader(await self.ws.recv())
        return {"user": w.text(), "version": w.text()}

    async def recv(self):
        return decode(await self.ws.recv())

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
        extra = decode(await c.ws.recv())
    except websockets.ConnectionClosed:
        extra = None
    return {"welcome": welcome, "messages": seen, "closed_after_ack": extra is None}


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
            await d.ws.recv()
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
        data = await c.ws.recv()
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


async def scenario_leave(args):
    # Starts a resumable session, reads it to its exit and leaves without acknowledging it, so
    # that the finished session stays with its result; prints its resume token.
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    started = await c.recv()
    await until_exit(c, [])
    await c.drop()
    return {"token": started["token"]}


async def scenario_burst(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, False))
    started = await c.recv()
    burst = bytearray()
    seq = 0
    in_order = True
    while len(burst) < args.count:
        m = await c.recv()
        if m["type"] != "Stdout":
            return {"started": started, "unexpected": m}
        in_order = in_order and m["seq"] == seq + 1
        seq = m["seq"]
        burst += m["data"].encode()
    await c.ws.send(stdin_msg(1, args.stdin.encode()))
    await c.ws.send(eof_msg(2))
    seen = []
    last = await until_exit(c, seen)
    after = ""
    for m in seen:
        if m["type"] == "Stdout":
            in_order = in_order and m["seq"] == seq + 1
            seq = m["seq"]
            after += m["data"]
    if last["type"] == "Exit":
        in_order = in_order and last["seq"] == seq + 1
        await c.ws.send(ack_msg(last["seq"]))
    return {"started": started, "bytes": len(burst), "sha256": hashlib.sha256(burst).hexdigest(),
            "in_order": in_order, "after": after, "last": last}


async def scenario_reset(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, False))
    with open(args.gate) as gate:
        gate.readline()
    # Closing with a zero linger resets the connection instead of ending it.
    sock = c.ws.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.ws.transport.abort()
    while sock.fileno() != -1:
        await asyncio.sleep(0)
    with open(args.go, "w") as go:
        go.write("go\n")
    return {"reset": True}


async def scenario_start(args):
    started, first = await start_and_drop(args)
    return {"token": started["token"], "first": first}


async def scenario_fill(args):
    # Starts resumable sessions of the command, leaving each at once, until one is refused or
    # --count have started.
    tokens = []
    for _ in range(args.count):
        c = Conn(args)
        await c.open()
        await c.ws.send(exec_req(args.command, True))
        reply = await c.recv()
        await c.drop()
        if reply["type"] != "Started":
            return {"tokens": tokens, "refused": reply}
        tokens.append(reply["token"])
    return {"tokens": tokens}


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


async def scenario_ahead(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(resume_req(args.hex, args.count))
    restarted = await c.recv()
    seen = []
    try:
        while True:
            seen.append(await c.recv())
    except websockets.ConnectionClosed:
        pass
    return {"restarted": restarted, "messages": seen}


async def scenario_silent(args):
    # Opens the WebSocket and sends nothing: the server must drop it. The time is counted from
    # before the connection is made, so it is never shorter than the server's own wait.
    ctx = ssl.create_default_context(cafile=args.ca)
    t0 = time.monotonic()
    ws = await websockets.connect(args.url, ssl=ctx, server_hostname="quillmore-transport", ping_interval=None,
                                  close_timeout=1)
    try:
        await ws.recv()
        return {"dropped": False}
    except websockets.ConnectionClosed:
        return {"dropped": True, "after_ms": int((time.monotonic() - t0) * 1000)}


async def scenario_closed_input(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, False))
    seen = [await c.recv()]
    await c.ws.send(stdin_msg(1, b"x\n"))
    out = ""
    while "got x\n" not in out:
        m = await c.recv()
        seen.append(m)
        if m["type"] == "Stdout":
            out += m["data"]
    # The command has closed its input: this goes nowhere, and nothing after it counts.
    await c.ws.send(stdin_msg(2, b"more\n"))
    await c.ws.send(eof_msg(3))
    with open(args.gate, "w") as gate:
        gate.write("go\n")
    await until_exit(c, seen)
    return {"messages": seen}


async def keep_acknowledging(conn):
    # Acknowledges nothing new: the server hears from this client while it reads it at all.
    while True:
        await conn.ws.send(ack_msg(0))
        await asyncio.sleep(0.1)


async def stalled(args):
    c = Conn(args)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    started = await c.recv()
    asyncio.ensure_future(keep_acknowledging(c))
    return c, started


async def scenario_stall(args):
    await stalled(args)
    await asyncio.Event().wait()


async def scenario_takeover(args):
    c, started = await stalled(args)
    await asyncio.sleep(2)  # lets the first connection's buffers fill up
    # Claims to have seen everything, so that no replay is owed however much output the log
    # has dropped meanwhile.
    d = Conn(args)
    await d.open()
    await d.ws.send(resume_req(started["token"], 1 << 62))
    await d.recv()
    await d.drop()
    await asyncio.Event().wait()


async def scenario_hello(args):
    c = Conn(args)
    try:
        welcome = await c.open()
        return {"welcome": welcome}
    except websockets.ConnectionClosed:
        return {"welcome": None}


async def scenario_raw(args):
    # The record given in hex after Hello, on each of --count connections.
    replies = []
    for _ in range(args.count):
        c = Conn(args)
        await c.open()
        await c.ws.send(bytes.fromhex(args.hex))
        try:
            replies.append(await c.recv())
        except websockets.ConnectionClosed:
            replies.append(None)
        await c.ws.close()
    return {"reply": replies[0], "replies": replies}


async def scenario_drop_resume(args, stop_first=False):
    # Stopping first leaves all the server could send in the connection's buffers, as on a slow
    # link that goes away.
    c = Conn(args, window=4 << 20 if stop_first else 16384)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    started = await c.recv()
    data = await c.ws.recv()
    if data[0] != 4:
        return {"first": decode(data)}
    r = Reader(data)
    r.varint()
    last = r.varint()
    chunk = r.bytes()
    out = hashlib.sha256(chunk)
    size = len(chunk)
    await c.ws.send(ack_msg(last))
    if not stop_first:
        await c.drop()
    # The command tells when it can write no more (or has written everything).
    with open(args.gate) as gate:
        said = gate.readline().strip()
    if stop_first:
        await c.drop()
    d = Conn(args)
    await d.open()
    await d.ws.send(resume_req(started["token"], last))
    restarted = decode(await d.ws.recv())
    if restarted["type"] != "Started":
        return {"said": said, "restarted": restarted}
    while True:
        data = await d.ws.recv()
        kind = data[0]
        r = Reader(data)
        r.varint()
        if kind in (4, 5):
            seq = r.varint()
            if seq != last + 1:
                return {"said": said, "gap": [last, seq]}
            last = seq
            chunk = r.bytes()
            if kind == 4:
                out.update(chunk)
                size += len(chunk)
            await d.ws.send(ack_msg(seq))
        elif kind == 6:
            seq = r.varint()
            z = r.varint()
            await d.ws.send(ack_msg(seq))
            return {"said": said, "restarted": restarted, "sha256": out.hexdigest(), "bytes": size,
                    "code": (z >> 1) ^ -(z & 1)}


async def scenario_ack_ahead(args):
    c = Conn(args, window=16384)
    await c.open()
    await c.ws.send(exec_req(args.command, True))
    await c.recv()
    size, last, in_order, asked = 0, 0, True, False
    try:
        while True:
            data = await c.ws.recv()
            kind = data[0]
            r = Reader(data)
            r.varint()
            if kind == 7:
                continue  # the input's acknowledgement
            if kind not in (4, 5, 6):
                return {"bytes": size, "in_order": in_order, "ended": decode(data)}
            seq = r.varint()
            in_order = in_order and seq == last + 1
            last = seq
            if kind == 6:
                z = r.varint()
                await c.ws.send(ack_msg(seq))
                return {"bytes": size, "in_order": in_order, "code": (z >> 1) ^ -(z & 1)}
            if kind == 4:
                size += len(r.bytes())
            if size < args.count:
                await c.ws.send(ack_msg(1 << 62))
            elif not asked:
                asked = True
                await c.ws.send(stdin_msg(1, b"\n"))
                await c.ws.send(eof_msg(2))
    except websockets.ConnectionClosed:
        return {"bytes": size, "in_order": in_order, "ended": "closed"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    p.add_argument("--url", required=True)
    p.add_argument("--ca")
    p.add_argument("--token", default="")
    p.add_argument("--command", default="")
    p.add_argument("--stdin")
    p.add_argument("--hex", default="")
    p.add_argument("--gate")
    p.add_argument("--go")
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    fn = {"resume-token": scenario_resume_token, "ahead": scenario_ahead, "silent": scenario_silent,
          "agent": scenario_agent, "bench": scenario_bench, "run": scenario_run, "resume": scenario_resume, "hello": scenario_hello, "raw": scenario_raw,
          "start": scenario_start, "fill": scenario_fill, "finish": scenario_finish, "closed-input": scenario_closed_input,
          "stall": scenario_stall, "takeover": scenario_takeover, "leave": scenario_leave,
          "drop-resume": scenario_drop_resume, "stop-resume": lambda a: scenario_drop_resume(a, True),
          "ack-ahead": scenario_ack_ahead, "burst": scenario_burst,
          "reset": scenario_reset}[args.scenario]
    print(json.dumps(asyncio.run(fn(args))))


if __name__ == "__main__":
    main()
