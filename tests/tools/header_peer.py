#!/usr/bin/env python3
"""Reference answers from Python's email package for the header tests.

headers FILE   prints one line per header of the message in FILE:
               hex(lower-cased name) TAB hex(value), the value unfolded
               (line ends before a continuation removed) and stripped of
               blanks, tabs, CR and LF; prints SKIP when the head is not
               one the comparison covers (4999 bytes or more, or a line
               Python takes as the end of the head).
addrs VALUE..  prints one line per value: the lower-cased address of the
               last entry email.utils.getaddresses finds, or "-" for none.
"""
import email.parser
import email.policy
import email.utils
import re
import sys


def head_of(data):
    m = re.search(rb"\n[\r \t\v\f]*\n", data)
    return data if m is None else data[: m.start() + 1]


def headers(path):
    data = open(path, "rb").read()
    head = head_of(data)
    if len(head) >= 4999:
        print("SKIP")
        return
    for line in head.splitlines():
        # Python ends the head at a line that is neither a header nor a
        # continuation; this parser skips such lines instead.
        if line and line[:1] not in (b" ", b"\t") and not re.match(rb"^[\x21-\x39\x3b-\x7e]+:", line):
            print("SKIP")
            return
    msg = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(data, headersonly=True)
    for name, value in msg.raw_items():
        raw = value.encode("ascii", "surrogateescape") if isinstance(value, str) else bytes(value)
        raw = re.sub(rb"\r?\n(?=[ \t])", b"", raw).strip(b" \t\r\n")
        print(name.lower().encode("ascii", "surrogateescape").hex() + "\t" + raw.hex())


def addrs(values):
    for v in values:
        found = [a for _, a in email.utils.getaddresses([v]) if a]
        print(found[-1].lower() if found else "-")


if __name__ == "__main__":
    if sys.argv[1] == "headers":
        headers(sys.argv[2])
    else:
        addrs(sys.argv[2:])
