#!/usr/bin/python3
"""Header facts of MIME messages as Python's email parser sees them.

usage: psdk_structure_peer.py FILE...

For each file prints "FILE <n>", then "SUBJ <hex>" with the first Subject
value as the parser keeps it (folds included, compat32 policy) when there is
one, then one line "PART <facts>" per part in walk order (message/rfc822
parts are leaves; parts without facts are left out), then "END". Facts,
sorted: "B=<boundary>", "C=<charset>", "E=b64|qp|other" (the transfer
encoding).

A message prints "SKIP" instead of its parts where the pattern scanner reads
the structure differently by design:
- a boundary or charset parameter that is not a plain token (quoted blanks,
  RFC 2231 forms): the scanner reads values only up to a blank or ";";
- a part without header fields (digests): the delimiter line's check skips
  every line break after it, so the blank line that ends the empty header
  block is taken with it and the part's body is read as its headers;
- a boundary parameter on a part that is not a multipart, or a boundary that
  a nested multipart reuses: the scanner opens a boundary for every boundary
  parameter and pops the innermost at the first closing delimiter.
"""
import email
import re
import sys

TOKEN = re.compile(r'^[^\s";=]+$')


def walk(part, bounds=()):
    """(part, boundaries open around it) in walk order."""
    yield part, bounds
    if part.is_multipart() and part.get_content_type() != "message/rfc822":
        inner = bounds + (part.get_param("boundary"),)
        for p in part.get_payload():
            yield from walk(p, inner)


def facts(part, root, open_bounds):
    out = []
    if not root and not part.keys():
        return None
    b = part.get_param("boundary")
    if b is not None and (not part.is_multipart() or b in open_bounds):
        return None
    for name, tag in (("boundary", "B"), ("charset", "C")):
        v = part.get_param(name)
        if v is None:
            continue
        if not isinstance(v, str) or not TOKEN.match(v):
            return None
        out.append("%s=%s" % (tag, v))
    cte = part.get("Content-Transfer-Encoding")
    if cte is not None:
        v = cte.strip().lower()
        out.append("E=" + ("b64" if v == "base64" else "qp" if v == "quoted-printable" else "other"))
    return sorted(out)


def main():
    for n, path in enumerate(sys.argv[1:]):
        msg = email.message_from_bytes(open(path, "rb").read())
        print("FILE %d" % n)
        subj = msg.get("Subject")
        if subj is not None and isinstance(subj, str):
            print("SUBJ " + subj.encode("utf-8", "surrogateescape").hex())
        parts = []
        for p, bounds in walk(msg):
            f = facts(p, p is msg, bounds)
            if f is None:
                parts = None
                break
            if f:
                parts.append(f)
        if parts is None:
            print("SKIP")
        else:
            for f in parts:
                print("PART " + " ".join(f))
        print("END")


if __name__ == "__main__":
    main()
