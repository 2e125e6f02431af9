#!/usr/bin/env python3
"""A stand-in for the `mulvo` multiplexer in tests, run through the `mulvo` script beside it.

    mulvo [--session NAME] server [--socket PATH] [--script FILE] [--log FILE]
    mulvo [--session NAME] remote-api-bridge [--socket PATH]

`server` binds the session's Unix socket (or --socket), prints "ready" on standard output once
it listens, and answers every connection's request line from a script of canned replies. Every
request line received is appended, byte for byte, to the log file.

`remote-api-bridge` carries bytes between its standard input/output and the session's socket,
as the real bridge does at the far end of an SSH relay (the `mulvo` script runs socat for it
when socat is installed; this one is the fallback).

The session's socket is <config home>/mulvo/mulvo.sock (no session or "default") or
<config home>/mulvo/sessions/NAME/mulvo.sock, where the config home is
$QUILLMORE_MULVO_CONFIG_HOME, else $HOME/.config/quillmore.

Options fall back to the environment: FAKE_MULVO_SCRIPT, FAKE_MULVO_LOG.

Script (JSON): {"methods": {METHOD: REPLY or [REPLY, ...]}}. A list is used one reply per
request, the last one repeating. A REPLY is an object with any of:
  "result": V        reply {"id": <request id>, "result": V}
  "error": V         reply {"id": <request id>, "error": V}
  "line": V          reply V as it is (compact JSON), whatever it holds
  "raw": TEXT        write TEXT exactly (no line feed added)
  "oversize": N      write one valid JSON reply line of exactly N bytes, its line feed included
  "delay": SECONDS   wait before replying
  "stall": true      never reply; keep the connection open until the client goes
  "close": true      close without replying
  "events": [E...]   after the reply, write each E: a JSON value as one compact line,
                     {"raw": TEXT} written exactly, or {"sleep": SECONDS} to wait
  "after": "hold"    keep the connection open after the events until the client goes
                     (default: close)
Methods missing from the script: "ping" answers {"version": "fake-1.0", "protocol": 22};
"events.subscribe" starts a subscription and holds it; every other method gets the error
{"code": "method_not_found", "message": "unknown method METHOD"}.

    mulvo [--session NAME] machine list --json
    mulvo [--session NAME] machine add TARGET --label LABEL [--remote-session S] [--catalog-only]
    mulvo [--session NAME] machine enable ID

The machine catalogue lives in $FAKE_MULVO_CATALOG (a JSON array of machine records; a missing
file is an empty catalogue). `add` appends an enabled record with the id "m<N>" and the session S
(or "default"); `enable` sets a record's "enabled". Every `machine` command line is appended to
$FAKE_MULVO_COMMANDS (one line, words separated by a blank) when that is set. With
$FAKE_MULVO_MACHINE_FAIL set, `machine` commands print it on standard error and exit 1.

More subcommands go in COMMANDS at the bottom.
"""
import json
import os
import socket
import sys
import threading
import time


def config_home():
    explicit = os.environ.get("QUILLMORE_MULVO_CONFIG_HOME")
    if explicit:
        return explicit
    return os.path.join(os.environ.get("HOME", ""), ".config/quillmore")


def session_socket(session):
    base = os.path.join(config_home(), "mulvo")
    if session in (None, "default"):
        return os.path.join(base, "mulvo.sock")
    return os.path.join(base, "sessions", session, "mulvo.sock")


def option(args, name, env=None):
    """Takes `name VALUE` out of args; falls back to the environment variable `env`."""
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i : i + 2]
        return value
    return os.environ.get(env) if env else None


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Script:
    def __init__(self, path):
        self.methods = {}
        if path:
            with open(path, encoding="utf-8") as f:
                self.methods = json.load(f).get("methods", {})
        self.used = {}
        self.lock = threading.Lock()

    def reply_for(self, method):
        with self.lock:
            replies = self.methods.get(method)
            if replies is None:
                if method == "ping":
                    return {"result": {"version": "fake-1.0", "protocol": 22}}
                if method == "events.subscribe":
                    return {"result": {"type": "subscription_started"}, "after": "hold"}
                return {"error": {"code": "method_not_found", "message": "unknown method " + method}}
            if isinstance(replies, dict):
                return replies
            n = self.used.get(method, 0)
            self.used[method] = n + 1
            return replies[min(n, len(replies) - 1)]


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, line):
        if not self.path:
            return
        with self.lock, open(self.path, "ab") as f:
            f.write(line)


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def wait_for_client(conn):
    """Blocks until the client closes or shuts down its side."""
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def answer(conn, script, log):
    try:
        line = read_line(conn)
        if not line:
            return
        log.add(line)
        try:
            request = json.loads(line)
            method, request_id = request.get("method", ""), request.get("id")
        except ValueError:
            method, request_id = "", None
        reply = script.reply_for(method)
        if "delay" in reply:
            time.sleep(reply["delay"])
        if reply.get("stall"):
            wait_for_client(conn)
            return
        if reply.get("close"):
            return
        out = None
        if "result" in reply:
            out = compact({"id": request_id, "result": reply["result"]}) + "\n"
        elif "error" in reply:
            out = compact({"id": request_id, "error": reply["error"]}) + "\n"
        elif "line" in reply:
            out = compact(reply["line"]) + "\n"
        elif "raw" in reply:
            out = reply["raw"]
        elif "oversize" in reply:
            frame = '{"result":""}\n'
            out = '{"result":"' + "x" * (reply["oversize"] - len(frame)) + '"}\n'
        if out is not None:
            conn.sendall(out.encode("utf-8"))
        for event in reply.get("events", []):
            if isinstance(event, dict) and set(event) == {"raw"}:
                conn.sendall(event["raw"].encode("utf-8"))
            elif isinstance(event, dict) and set(event) == {"sleep"}:
                time.sleep(event["sleep"])
            else:
                conn.sendall((compact(event) + "\n").encode("utf-8"))
        if reply.get("after") == "hold":
            wait_for_client(conn)
    except OSError:
        pass
    finally:
        conn.close()


def serve(session, args):
    path = option(args, "--socket") or session_socket(session)
    script = Script(option(args, "--script", "FAKE_MULVO_SCRIPT"))
    log = Log(option(args, "--log", "FAKE_MULVO_LOG"))
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn, script, log), daemon=True).start()


def bridge(session, args):
    path = option(args, "--socket") or session_socket(session)
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(path)
    except OSError as e:
        print("mulvo: remote-api-bridge: cannot reach the session server", file=sys.stderr)
        print(f"connect {path}: {e.strerror}", file=sys.stderr)
        return 1

    def pump_in():
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            upstream.sendall(data)
        upstream.shutdown(socket.SHUT_WR)

    threading.Thread(target=pump_in, daemon=True).start()
    while True:
        data = upstream.recv(65536)
        if not data:
            return 0
        os.write(1, data)


def catalogue_path():
    return os.environ.get("FAKE_MULVO_CATALOG") or os.path.join(config_home(), "mulvo", "machines.json")


def load_catalogue():
    try:
        with open(catalogue_path(), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return []


def save_catalogue(machines):
    path = catalogue_path()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(machines, f, indent=2)
    os.replace(path + ".tmp", path)


def machine_command(words):
    def handler(session, args):
        record = os.environ.get("FAKE_MULVO_COMMANDS")
        if record:
            with open(record, "a", encoding="utf-8") as f:
                f.write(" ".join(["machine", *words, *args]) + "\n")
        failure = os.environ.get("FAKE_MULVO_MACHINE_FAIL")
        if failure:
            print(failure, file=sys.stderr)
            return 1
        machines = load_catalogue()
        if words == ["list"]:
            print(json.dumps(machines, indent=2))
            return 0
        if words == ["add"]:
            target = args.pop(0)
            label = option(args, "--label")
            remote = option(args, "--remote-session") or "default"
            ids = {m["id"] for m in machines}
            n = 1
            while "m%d" % n in ids:
                n += 1
            machines.append({"id": "m%d" % n, "label": label, "target": target, "session": remote,
                             "enabled": True, "selected": False})
            save_catalogue(machines)
            return 0
        if words == ["enable"]:
            for m in machines:
                if m["id"] == args[0]:
                    m["enabled"] = True
                    save_catalogue(machines)
                    return 0
            print("mulvo: no such machine " + args[0], file=sys.stderr)
            return 1
        return 2

    return handler


COMMANDS = {
    ("server",): serve,
    ("remote-api-bridge",): bridge,
    ("machine", "list"): machine_command(["list"]),
    ("machine", "add"): machine_command(["add"]),
    ("machine", "enable"): machine_command(["enable"]),
}


def main(argv):
    args = list(argv)
    session = option(args, "--session")
    for words, handler in sorted(COMMANDS.items(), key=lambda item: -len(item[0])):
        if tuple(args[: len(words)]) == words:
            return handler(session, args[len(words) :]) or 0
    print("mulvo (fake): unknown command: " + " ".join(args), file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
