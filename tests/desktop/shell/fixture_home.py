#!/usr/bin/env python3
"""Writes a fixture home for the desktop page tests and screenshots: two weeks of Claude Code
transcripts and Codex session logs (dated relative to now, so every range shows data), and a
quota cache with fresh windows for the live logins it also writes.
  fixture_home.py HOME [DATA_DIR]      DATA_DIR defaults to HOME/data
"""
import json
import os
import random
import sys
import time
import uuid
from datetime import datetime, timedelta, timezone


def iso(ts):
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def write(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def claude_logs(home, now, rng):
    projects = {"quillmore": "/home/dev/src/quillmore", "website": "/home/dev/src/website",
                "notes": "/home/dev/notes"}
    models = ["claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"]
    for day in range(14):
        for n in range(rng.randint(1, 3)):
            name = rng.choice(list(projects))
            cwd = projects[name]
            sid = str(uuid.UUID(int=rng.getrandbits(128)))
            start = now - day * 86400 - rng.randint(1, 10) * 3600 - rng.randint(0, 3599)
            lines = []
            t = start
            lines.append({"timestamp": iso(t), "cwd": cwd, "sessionId": sid, "type": "user",
                          "message": {"role": "user", "content": "Please tidy the " + name + " build"}})
            for k in range(rng.randint(6, 30)):
                t += rng.randint(20, 240)
                model = models[0] if k % 5 else rng.choice(models)
                lines.append({
                    "timestamp": iso(t), "cwd": cwd, "sessionId": sid, "requestId": f"req_{sid[:8]}_{k}",
                    "type": "assistant",
                    "message": {"id": f"msg_{sid[:8]}_{k}", "role": "assistant", "model": model,
                                "usage": {"input_tokens": rng.randint(50, 4000),
                                          "output_tokens": rng.randint(100, 3000),
                                          "cache_creation_input_tokens": rng.randint(0, 20000),
                                          "cache_read_input_tokens": rng.randint(5000, 90000)},
                                "content": [{"type": "tool_use", "name": "Edit",
                                             "input": {"file_path": cwd + "/src/main.cpp"}}]}})
                if k % 7 == 3:
                    lines.append({"timestamp": iso(t + 5), "cwd": cwd, "sessionId": sid, "type": "user",
                                  "message": {"role": "user", "content": "Now run the tests"}})
            folder = os.path.join(home, ".claude", "projects", cwd.replace("/", "-"))
            write(os.path.join(folder, sid + ".jsonl"), "".join(json.dumps(l, separators=(",", ":")) + "\n" for l in lines))
    # A model without a price: counted, shown as unpriced.
    sid = "0badc0de-0000-4000-8000-000000000001"
    t = now - 2 * 86400
    line = {"timestamp": iso(t), "cwd": "/home/dev/notes", "sessionId": sid, "requestId": "req_mystery",
            "type": "assistant",
            "message": {"id": "msg_mystery", "role": "assistant", "model": "mystery-model-9",
                        "usage": {"input_tokens": 1200, "output_tokens": 800}}}
    write(os.path.join(home, ".claude", "projects", "-home-dev-notes", sid + ".jsonl"), json.dumps(line, separators=(",", ":")) + "\n")


def codex_logs(home, now, rng):
    for day in range(0, 14, 2):
        start = now - day * 86400 - rng.randint(2, 8) * 3600
        d = datetime.fromtimestamp(start, timezone.utc)
        sid = str(uuid.UUID(int=rng.getrandbits(128)))
        lines = [{"timestamp": iso(start), "type": "session_meta",
                  "payload": {"id": sid, "cwd": "/home/dev/src/quillmore"}},
                 {"type": "turn_context", "payload": {"model": "gpt-5-codex"}}]
        total = {"input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0,
                 "reasoning_output_tokens": 0, "total_tokens": 0}
        t = start
        for k in range(rng.randint(4, 15)):
            t += rng.randint(30, 300)
            last = {"input_tokens": rng.randint(2000, 30000), "cached_input_tokens": rng.randint(0, 1500),
                    "output_tokens": rng.randint(200, 4000), "reasoning_output_tokens": rng.randint(0, 800)}
            last["total_tokens"] = last["input_tokens"] + last["output_tokens"]
            for key in total:
                total[key] += last[key]
            lines.append({"timestamp": iso(t), "type": "event_msg",
                          "payload": {"type": "token_count",
                                      "info": {"total_token_usage": dict(total), "last_token_usage": last}}})
        name = f"rollout-{d.strftime('%Y-%m-%dT%H-%M-%S')}-{sid}.jsonl"
        path = os.path.join(home, ".codex", "sessions", d.strftime("%Y"), d.strftime("%m"), d.strftime("%d"), name)
        write(path, "".join(json.dumps(l, separators=(",", ":")) + "\n" for l in lines))


CODEX_AUTH = {
    "OPENAI_API_KEY": None,
    "auth_mode": "chatgpt",
    "tokens": {
        # {"email": "dev@example.com", chatgpt plan "plus", account "acct-123"}, unsigned.
        "id_token": "eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImRldkBleGFtcGxlLmNvbSIsImh0dHBzOi8vYXBpLm9wZW5haS5jb20vYXV0aCI6"
                    "eyJjaGF0Z3B0X3BsYW5fdHlwZSI6InBsdXMiLCJjaGF0Z3B0X2FjY291bnRfaWQiOiJhY2N0LTEyMyJ9fQ.",
        "access_token": "at", "refresh_token": "rt", "account_id": "acct-123"},
    "last_refresh": "2026-01-01T00:00:00Z",
}


def quota_cache(home, data, now):
    """A live Codex login and a fresh cache row for it, so that the quota run reads its windows
    from the cache instead of asking the provider."""
    write(os.path.join(home, ".codex", "auth.json"), json.dumps(CODEX_AUTH))
    row = {"provider": "codex", "name": "dev@example.com", "active": True, "switchable": False,
           "windows": [{"label": "5-hour", "left": 62.0, "resets_at": now + 2 * 3600 + 600},
                       {"label": "7-day", "left": 14.0, "resets_at": now + 3 * 86400}],
           "window_observed": {"5-hour": now - 60, "7-day": now - 60},
           "resets": [], "fable_resets": [], "fetched_at": now - 60, "last_attempt": now - 60,
           "error": None, "retry_at": None, "rate_limited": False, "tier": "plus",
           "acct": "a1:180240744f31ef51", "direct": False, "generation": None}
    write(os.path.join(data, "quota-cache.json"), json.dumps({"accounts": {"codex:dev@example.com": row}}))


def main():
    home = sys.argv[1]
    data = sys.argv[2] if len(sys.argv) > 2 else os.path.join(home, "data")
    now = int(time.time())
    rng = random.Random(7)
    claude_logs(home, now, rng)
    codex_logs(home, now, rng)
    os.makedirs(data, mode=0o700, exist_ok=True)
    quota_cache(home, data, now)


if __name__ == "__main__":
    main()
