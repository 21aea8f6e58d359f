#!/usr/bin/python3
"""Charset parameters of MIME messages as Python's email parser sees them.

usage: psdk_charset_peer.py FILE...

For each file prints "FILE <n>", then one line "C <charset>" per part that
carries a charset parameter, upper-cased, in walk order (attached
message/rfc822 parts are entered), then "END".

A message prints "SKIP" instead where the pattern scanner reads it
differently by design:
- a charset or boundary parameter that is not a plain token (quoted blanks,
  RFC 2231 forms, a value of one character): the scanner reads values only
  up to a blank or ";" and keeps hits of two characters or more;
- a part without header fields, a boundary on a part that is not a
  multipart, or a boundary that a nested multipart reuses (see
  psdk_structure_peer.py);
- a message/rfc822 part outside a multipart or with a transfer encoding
  other than 7bit/8bit: the scanner enters attached messages only inside a
  multipart.
- a Content-Type header field that appears twice in one header block.
"""
import email
import re
import sys

TOKEN = re.compile(r'^[^\s";=]{2,}$')


def walk(part, bounds=(), in_multipart=False):
    """(part, boundaries open around it, inside a multipart) in walk order."""
    yield part, bounds, in_multipart
    if part.get_content_type() == "message/rfc822":
        for p in part.get_payload():
            yield from walk(p, bounds, False)
    elif part.is_multipart():
        inner = bounds + (part.get_param("boundary"),)
        for p in part.get_payload():
            yield from walk(p, inner, True)


def charsets(msg):
    out = []
    for part, bounds, in_multipart in walk(msg):
        if part is not msg and not part.keys():
            return None
        if len(part.get_all("Content-Type", [])) > 1:
            return None
        b = part.get_param("boundary")
        if b is not None and (not part.is_multipart() or b in bounds):
            return None
        if b is not None and not (isinstance(b, str) and TOKEN.match(b)):
            return None
        if part.get_content_type() == "message/rfc822":
            cte = (part.get("Content-Transfer-Encoding") or "7bit").strip().lower()
            if not in_multipart or cte not in ("7bit", "8bit"):
                return None
        c = part.get_param("charset")
        if c is None:
            continue
        if not isinstance(c, str) or not TOKEN.match(c):
            return None
        out.append(c.upper())
    return out


def main():
    for n, path in enumerate(sys.argv[1:]):
        msg = email.message_from_bytes(open(path, "rb").read())
        print("FILE %d" % n)
        found = charsets(msg)
        if found is None:
            print("SKIP")
        else:
            for c in found:
                print("C " + c)
        print("END")


if __name__ == "__main__":
    main()
