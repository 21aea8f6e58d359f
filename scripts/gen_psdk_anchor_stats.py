#!/usr/bin/env python3
"""Counts the byte strings of a sample of mail bodies for the choice of the
pattern scanner's screen anchors.

usage: gen_psdk_anchor_stats.py OUT [--count N] [--seed S] [--min-per M]

The sample is the bodies (the text after the first blank line) of N
messages of scripts/gen_corpus.py with seed S, plus the bodies of the test
messages under tests/data. The seed is not the one of the benchmark
corpus, so the anchors are not chosen on the text they are measured on.

OUT lists every string of 1 to 8 bytes that occurs at least
max(2, bytes / M) times in the sample, with its count, one a line, sorted:

    # comment lines
    bytes <sample size in bytes>
    min <least count listed>
    <string as lower-case hexadecimal, two digits a byte> <count>

All numbers are decimal; nothing in the file depends on the platform. The
output is a pure function of N, S and M and the files under tests/data.
scripts/gen_psdk_lexer.py reads it (--anchor-stats): only the choice of the
screen's anchors depends on it, never a token.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

MAX_LEN = 8


def body(message):
    """The text after the first blank line (CRLF or LF), or None."""
    cut, skip = message.find(b"\r\n\r\n"), 4
    lf = message.find(b"\n\n")
    if cut < 0 or (0 <= lf < cut):
        cut, skip = lf, 2
    return None if cut < 0 else message[cut + skip:]


def messages(root, count, seed):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(root, "scripts", "gen_corpus.py"), tmp,
                        "--count", str(count), "--seed", str(seed)], check=True)
        for name in sorted(os.listdir(tmp)):
            with open(os.path.join(tmp, name), "rb") as f:
                yield f.read()
    data = os.path.join(root, "tests", "data")
    for d, dirs, files in sorted(os.walk(data)):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".eml"):
                with open(os.path.join(d, name), "rb") as f:
                    yield f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=900)
    ap.add_argument("--seed", type=int, default=20260419)
    ap.add_argument("--min-per", type=int, default=32768)
    a = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    counts = collections.Counter()
    total = 0
    for m in messages(root, a.count, a.seed):
        b = body(m)
        if not b:
            continue
        total += len(b)
        for n in range(1, MAX_LEN + 1):
            counts.update(b[i:i + n] for i in range(len(b) - n + 1))
    least = max(2, total // a.min_per)
    with open(a.out, "w", encoding="ascii", newline="\n") as f:
        f.write("# Byte strings of mail bodies and their counts, for the pattern scanner's\n"
                "# anchor choice (written by scripts/gen_psdk_anchor_stats.py --count %d --seed %d\n"
                "# --min-per %d: generated mail and the test messages under tests/data).\n"
                % (a.count, a.seed, a.min_per))
        f.write("bytes %d\nmin %d\n" % (total, least))
        for g in sorted(g for g, c in counts.items() if c >= least):
            f.write("%s %d\n" % (g.hex(), counts[g]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
