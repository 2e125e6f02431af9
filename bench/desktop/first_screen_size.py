#!/usr/bin/env python3
"""The bytes the main window loads before its first screen shows data: the entry page, its style
sheet, the entry module, the main view and the overview with every module they import statically,
and the fonts the main view waits for; raw and gzip-compressed (the table stores Brotli, which is
smaller still).
  first_screen_size.py FRONTEND_OUT      (the build's desktop/frontend folder)"""
import gzip
import json
import os
import sys

out = sys.argv[1]
meta = json.load(open(os.path.join(out, "meta.json")))["outputs"]
dist = os.path.join(out, "dist")


def key(path):
    # The metafile's paths are relative to FRONTEND_OUT.
    return os.path.relpath(os.path.join(out, path), dist)


entry_of = {o.get("entryPoint", ""): p for p, o in meta.items()}
wanted = [p for src, p in entry_of.items()
          if src.endswith("src/main.tsx") or src.endswith("src/app/main.tsx") or src.endswith("screens/overview/Overview.tsx")]
seen = set()
todo = list(wanted)
while todo:
    p = todo.pop()
    if p in seen:
        continue
    seen.add(p)
    o = meta[p]
    if o.get("cssBundle"):
        todo.append(o["cssBundle"])
    for imp in o.get("imports", []):
        if imp["kind"] in ("import-statement", "url-token", "file-loader") and not imp.get("external"):
            todo.append(imp["path"])
files = sorted(key(p) for p in seen) + ["index.html"]
raw = packed = 0
for f in files:
    data = open(os.path.join(dist, f), "rb").read()
    raw += len(data)
    packed += len(gzip.compress(data, 9))
scripts_styles = [f for f in files if f.endswith((".js", ".css", ".html"))]
ss_packed = sum(len(gzip.compress(open(os.path.join(dist, f), "rb").read(), 9)) for f in scripts_styles)
print(json.dumps({"files": len(files), "raw_kib": round(raw / 1024, 1), "gzip_kib": round(packed / 1024, 1),
                  "scripts_and_styles_gzip_kib": round(ss_packed / 1024, 1)}))
