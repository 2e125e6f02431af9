#!/usr/bin/python3
"""Replays attach-child frames (one JSON object per line on standard input) into pyte, an
independent terminal emulator, and prints the screen's rows, trailing blanks and empty rows
dropped. A full frame sizes the screen to its width and height first."""
import base64
import json
import sys

import pyte

screen = None
stream = None
for line in sys.stdin:
    frame = json.loads(line)
    if frame.get("type") != "terminal.frame":
        continue
    if screen is None:
        screen = pyte.Screen(frame["width"], frame["height"])
        stream = pyte.ByteStream(screen)
    elif frame["full"] and (screen.columns, screen.lines) != (frame["width"], frame["height"]):
        screen.resize(frame["height"], frame["width"])
    stream.feed(base64.b64decode(frame["bytes"]))
rows = [row.rstrip() for row in screen.display] if screen else []
while rows and not rows[-1]:
    rows.pop()
sys.stdout.write("".join(row + "\n" for row in rows))
