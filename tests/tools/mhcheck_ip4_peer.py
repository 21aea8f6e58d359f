#!/usr/bin/env python3
"""IPv4 text answers of glibc inet_aton (through Python's socket module),
Python's ipaddress and dnspython's reverse names, for the header-checker's
IPv4 differential test.

Standard input: one text per line, hex-encoded (so blanks and tabs survive).
Standard output: one line per text,
    aton TAB strict TAB reverse
where aton is 1 when socket.inet_aton accepts the text, strict is 1 when
ipaddress.IPv4Address accepts it, and reverse is the reverse-zone name of
the address without ".in-addr.arpa." (dnspython reversename.from_address)
for strict texts, "-" otherwise. The first line is "#nodns" when dnspython
is not installed (reverse is then always "-").
"""
import ipaddress
import socket
import sys

try:
    import dns.reversename
except ImportError:
    dns = None


def main():
    out = []
    if dns is None:
        out.append("#nodns")
    for line in sys.stdin:
        text = bytes.fromhex(line.strip()).decode("latin-1")
        try:
            socket.inet_aton(text)
            aton = 1
        except (OSError, ValueError):
            aton = 0
        try:
            ipaddress.IPv4Address(text)
            strict = 1
        except ValueError:
            strict = 0
        rev = "-"
        if strict and dns is not None:
            name = dns.reversename.from_address(text).to_text()
            suffix = ".in-addr.arpa."
            rev = name[: -len(suffix)] if name.endswith(suffix) else name
        out.append("%d\t%d\t%s" % (aton, strict, rev))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
