#!/usr/bin/env python3
"""A phone-like peer: bootstraps the helper through `quillmore resumable` (challenge, Ed25519 proof,
bootstrap), then runs a transport command over the helper's TLS WebSocket, loses the connection,
resumes with replay, and asks for the descriptor again. Prints one JSON object.
  phone.py --quillmore PATH --fp FINGERPRINT --seed HEX32 --workdir DIR
"""
import argparse, asyncio, base64, json, os, subprocess, sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eternal_client as ec  # noqa: E402


def run(cmd, stdin=None):
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def provision(args):
    code, out, err = run([args.quillmore, "resumable", "challenge", "--device", args.fp])
    if code != 0:
        return None, "challenge: " + err
    nonce = json.loads(out)["nonce"]
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args.seed))
    sig = key.sign(("quillmore-resumable-v1\n%s\n%s" % (args.fp, nonce)).encode())
    proof = json.dumps({"nonce": nonce, "signature": base64.b64encode(sig).decode()})
    code, out, err = run([args.quillmore, "resumable", "bootstrap", "--device", args.fp], proof.encode())
    if code != 0:
        return None, "bootstrap: " + err
    return json.loads(out), None


async def session(desc, ca_path):
    class A:
        pass
    a = A()
    a.url = "wss://%s:%d" % (desc["host"], desc["wssPort"])
    a.ca = ca_path
    a.token = desc["token"]
    command = json.dumps(["--session", "quillmore", "transport", "remote-api-bridge"])
    c = ec.Conn(a)
    await c.open()
    await c.ws.send(ec.exec_req(command, True))
    started = await c.recv()
    first = await c.recv()
    await c.drop()
    d = ec.Conn(a)
    await d.open()
    await d.ws.send(ec.resume_req(started["token"], 0))
    restarted = await d.recv()
    replay = await d.recv()
    await d.ws.send(ec.stdin_msg(1, b"ping\n"))
    rest = []
    last = await ec.until_exit(d, rest)
    await d.ws.send(ec.ack_msg(last["seq"]))
    await d.ws.close()
    refused = ec.Conn(a)
    await refused.open()
    await refused.ws.send(ec.exec_req(json.dumps(["--session", "quillmore", "transport", "rm", "-rf"]), False))
    denied = await refused.recv()
    return {"started": started, "first": first, "restarted": restarted, "replay": replay, "rest": rest,
            "denied": denied}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quillmore", required=True)
    p.add_argument("--fp", required=True)
    p.add_argument("--seed", required=True)
    p.add_argument("--workdir", required=True)
    args = p.parse_args()
    desc, err = provision(args)
    if err:
        print(json.dumps({"error": err}))
        return
    ca_path = os.path.join(args.workdir, "pinned.pem")
    with open(ca_path, "w") as f:
        f.write(desc["caPem"])
    result = asyncio.run(session(desc, ca_path))
    again, err = provision(args)
    result["descriptor"] = desc
    result["again"] = again if again else {"error": err}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
