#!/usr/bin/env python3
"""Writes random configuration files and what their reader must make of them.

Usage: conf_peer.py FIRST_SEED COUNT DIR

For each seed N it writes DIR/conf.N and DIR/expect.N.

The file mixes settings, quotes, comments, blank and white-space lines,
backslash continuations (with comments and blank lines between the pieces),
CRLF line ends, lines without "=", "#" and "=" inside values, and physical
lines around the reader's 1022-character chunk size; the last line may lack
its newline. DIR/expect.N holds one line per setting, "S <hex key> <hex
value>" ("-" for an empty text), in key byte order, then one line per line
without "=", "B <hex line>", in file order. The reading rules are modelled
here independently of the reader:
chunks of at most 1022 characters ending at a newline; the rest of a long
physical line always belongs to that line and is trimmed only on the right;
other chunks are trimmed, skipped when empty, a comment or shorter than two
characters, and a trailing backslash joins the next piece.
"""
import random
import sys

WS = b" \t\r\n"
CHUNK = 1022


def chunks(data):
    i = 0
    while i < len(data):
        j = data.find(b"\n", i, i + CHUNK)
        end = j + 1 if j != -1 else min(i + CHUNK, len(data))
        yield data[i:end]
        i = end


def model(data):
    settings, bad = {}, []

    def logical(line):
        line = line.strip(WS)
        if not line or line.startswith(b"#"):
            return
        if b"=" not in line:
            bad.append(line)
            return
        key, value = line.split(b"=", 1)
        key, value = key.strip(WS), value.strip(WS)
        if len(value) >= 2 and value[:1] == value[-1:] and value[:1] in (b'"', b"'"):
            value = value[1:-1]
        settings[key] = value

    line, complete, mid = b"", False, False
    for ch in chunks(data):
        if complete:
            logical(line)
            line, complete = b"", False
        newline = ch.endswith(b"\n")
        if mid:
            if not newline:
                line += ch
                continue
            mid = False
            ch = ch.rstrip(WS)
        elif len(ch) < 2:
            continue
        elif not newline:
            line += ch
            mid = True
            continue
        else:
            ch = ch.strip(WS)
            if not ch or ch.startswith(b"#"):
                continue
        if ch.endswith(b"\\"):
            line += ch[:-1]
        else:
            line += ch
            complete = True
    logical(line)
    return settings, bad


def generate(rng):
    words = [b"alpha", b"b#c", b"x=y", b"'q'", b'"dq"', b"\"mixed'", b"\\", b"  ", b"\t",
             b"#", b"=", b"v a l", b"yes", b"no", b"-12", b"42abc"]
    keys = [b"spam_threshold", b"Upper", b"diagLuaInterval", b"k1", b"k2", b"", b" sp ", b"dup"]
    out = []
    for _ in range(rng.randint(5, 40)):
        kind = rng.randrange(10)
        end = b"\r\n" if rng.random() < 0.2 else b"\n"
        if kind == 0:
            out.append(rng.choice([b"# comment", b"   # indented", b"#", b"\t#x=y"]) + end)
        elif kind == 1:
            out.append(rng.choice([b"", b" ", b"\t \t", b"x"]) + end)
        elif kind == 2:
            out.append(rng.choice([b"no equals here", b"  key only  ", b"#notbad"]) + end)
        elif kind == 3:
            out.append(rng.choice(keys) + b" = " + rng.choice(words) + b"\\" + end)
            for _ in range(rng.randint(0, 2)):
                out.append(rng.choice([b"# between", b"", b"   "]) + end)
            out.append(b"  " + rng.choice(words) + end)
        elif kind == 4:
            total = rng.choice([1020, 1021, 1022, 1023, 1024, 2043, 2044, 2045, 3000])
            head = rng.choice(keys) + b"="
            body = bytes(rng.choice(b"ab #=\\ \t") for _ in range(total - len(head)))
            out.append(head + body + end)
        else:
            value = b"".join(rng.choice(words) for _ in range(rng.randint(0, 3)))
            if rng.random() < 0.3:
                q = rng.choice([b'"', b"'"])
                value = q + value + q
            out.append(rng.choice(keys) + rng.choice([b"=", b" = ", b"\t=\t"]) + value + end)
    data = b"".join(out)
    if rng.random() < 0.3:
        data = data.rstrip(b"\r\n")
    return data


def main():
    first, count, directory = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    for seed in range(first, first + count):
        data = generate(random.Random(seed))
        with open(f"{directory}/conf.{seed}", "wb") as f:
            f.write(data)
        settings, bad = model(data)
        with open(f"{directory}/expect.{seed}", "w") as f:
            for key in sorted(settings):
                f.write(f"S {key.hex() or '-'} {settings[key].hex() or '-'}\n")
            for line in bad:
                f.write(f"B {line.hex()}\n")


if __name__ == "__main__":
    main()
