#!/usr/bin/env python3
"""Canonical forms of messages for the DKIM canonicalisation tests.

Usage: dkim_canon_peer.py FILE...

For every file and for each method ("simple", "relaxed") prints one line:
    <file> <method> <headers> <body-dkim> <body-ref>
each field after the method in hex ("-" for empty), or "<file> unparsed"
when python3-dkim refuses the header block:
  headers    python3-dkim's canonical form of the message's header fields,
             selected for a header list naming every field in arrival order
             (RFC 6376, 5.4.2: repeated names take fields from the bottom up);
  body-dkim  python3-dkim's canonical body;
  body-ref   the canonical body by the small reference below (RFC 6376,
             3.4.3 and 3.4.4), which the tests hash with openssl dgst.
Exits 2 when python3-dkim is missing.
"""
import re
import sys

try:
    import dkim
    from dkim.canonicalization import CanonicalizationPolicy
except ImportError:
    sys.exit(2)


def reference_body(body, method):
    """RFC 6376, 3.4.3 (simple) and 3.4.4 (relaxed), written from the text."""
    if method == "relaxed":
        lines = body.split(b"\r\n")
        # The text after the last CRLF is the unterminated last line.
        out = []
        for line in lines:
            line = re.sub(b"[ \t]+", b" ", line)   # reduce WSP runs to one SP
            line = re.sub(b"[ \t]+$", b"", line)   # no WSP at the end of a line
            out.append(line)
        body = b"\r\n".join(out)
        body = re.sub(b"(\r\n)*$", b"", body)      # no empty lines at the end
        return body + b"\r\n" if body else b""
    body = re.sub(b"(\r\n)*$", b"", body)
    return body + b"\r\n"


def select_all(headers):
    """Every field, by a list of all names in arrival order, bottom-up."""
    taken = [False] * len(headers)
    out = []
    for name, _ in headers:
        key = name.strip().lower()
        for i in range(len(headers) - 1, -1, -1):
            if not taken[i] and headers[i][0].strip().lower() == key:
                taken[i] = True
                out.append(headers[i])
                break
    return out


def hexa(b):
    return b.hex() if b else "-"


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            message = f.read()
        # The body is taken as it is (rfc822_parse would rewrite bare LFs).
        end = message.find(b"\r\n\r\n")
        head = message if end < 0 else message[:end + 2]
        body = b"" if end < 0 else message[end + 4:]
        try:
            headers, _ = dkim.rfc822_parse(head + b"\r\n")
        except dkim.MessageFormatError:
            print(path, "unparsed")
            continue
        headers = [(bytes(n), bytes(v)) for n, v in headers]
        chosen = select_all(headers)
        for method in ("simple", "relaxed"):
            policy = CanonicalizationPolicy.from_c_value((method + "/" + method).encode())
            canon = policy.canonicalize_headers(chosen)
            head = b"".join(n + b":" + v for n, v in canon)
            print(path, method, hexa(head), hexa(policy.canonicalize_body(body)),
                  hexa(reference_body(body, method)))


if __name__ == "__main__":
    main()
