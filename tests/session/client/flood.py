#!/usr/bin/env python3
"""Writes LINES numbered lines ("%09d\\n", from 0) to standard output and then one line to the
FIFO GATE: "blocked" when a write found the output pipe full after more than 8 MiB had gone
(the reader has stopped taking output), or "finished" when everything was written first.

  flood.py LINES GATE
"""
import os, select, sys

LOG = 8 << 20


def main():
    lines, gate = int(sys.argv[1]), sys.argv[2]
    os.set_blocking(1, False)
    written = 0
    said = None
    for start in range(0, lines, 6554):
        view = memoryview(b"".join(b"%09d\n" % i for i in range(start, min(lines, start + 6554))))
        while view:
            try:
                n = os.write(1, view)
            except BlockingIOError:
                if said is None and written > LOG:
                    said = "blocked"
                    with open(gate, "w") as g:
                        g.write(said + "\n")
                select.select([], [1], [])
                continue
            view = view[n:]
            written += n
    if said is None:
        with open(gate, "w") as g:
            g.write("finished\n")


if __name__ == "__main__":
    main()
