#!/usr/bin/env python3
"""Computes a message's body digests with hashlib.md5 from its body text.

Reads lines "<scansize> <hex of the body bytes>" from standard input and
writes one line per input: the body pre-hash, the body hash and the link
fingerprint, each "-" when not made.

The inputs of the digests:
  T = the first scansize bytes of the body (0: all), with the HTML entities
      &lt; &gt; &quot; &nbsp; (a blank) &amp; and &#N; / &#xH; up to 255
      decoded once, outer blanks, tabs, CRs and LFs removed, and %HH escapes
      other than %00 decoded.
  pre-hash: every group of every phone-number match, then every link text,
      then the word count of T in decimal; MD5 cut to 16 digits, made only
      when a phone number or link was found.
  body hash: MD5 of T cut to 16 digits, when the pre-hash was not made.
  fingerprint: for every link, its host (lower case, cut at the first byte
      outside a-z 0-9 - ., without a leading www<digits>.) and its path with
      every directory name replaced by "-"; the MD5 of them all.
"""

import hashlib
import re
import sys
from urllib.parse import urlsplit

ENTITY = re.compile(rb"&(lt|gt|quot|nbsp|amp);|&#(\d{1,7});|&#[xX]([0-9a-fA-F]{1,6});")
NAMED = {b"lt": b"<", b"gt": b">", b"quot": b'"', b"nbsp": b" ", b"amp": b"&"}
PHONE = re.compile(rb"[\W1](\d{3})\W{1,3}(\d{3})\W{1,3}(\d{4})", re.I)
LINK_TEXT = re.compile(rb"((?:https?://?|www\d{0,3}\.)\W{0,256}[\w:\@\./\-]{1,256})", re.I)
LINK = re.compile(rb"(https?://?|www\d{0,3}\.)[^\s>\"']{1,2000}", re.I)
HOST_BREAK = re.compile(rb"[^a-z0-9\-.]", re.I)
WWW = re.compile(rb"^www\d{0,256}\.")
DIRECTORY = re.compile(rb"[^/]{1,100}/")


def html_decode(t):
    def sub(m):
        if m.group(1):
            return NAMED[m.group(1)]
        value = int(m.group(2)) if m.group(2) else int(m.group(3), 16)
        return bytes([value]) if value <= 255 else m.group(0)
    return ENTITY.sub(sub, t)


def url_decode(t):
    def sub(m):
        v = int(m.group(1), 16)
        return bytes([v]) if v != 0 else m.group(0)
    return re.sub(rb"%([0-9a-fA-F]{2})", sub, t)


def words(t):
    return len([w for w in re.split(rb"[ \t\r\n]+", t) if w])


def md5(b):
    return hashlib.md5(b).hexdigest()


def digests(body, scansize):
    t = body[:scansize] if scansize > 0 else body
    t = url_decode(html_decode(t).strip(b" \t\r\n"))
    p = b""
    found = False
    for m in PHONE.finditer(t):
        p += b"".join(m.groups())
        found = True
    for m in LINK_TEXT.finditer(t):
        p += m.group(1)
        found = True
    p += str(words(t)).encode()
    pre = md5(p)[:16] if found else "-"
    plain = "-" if found else md5(t)[:16]
    f = b""
    for m in LINK.finditer(t):
        url = m.group(0).lower()
        if b"://" not in url:
            continue
        parts = urlsplit(url.decode("latin-1"))
        host = (parts.netloc.rsplit("@", 1)[-1].split(":", 1)[0]).encode("latin-1")
        host = HOST_BREAK.split(host)[0]
        host = WWW.sub(b"", host, count=1)
        path = DIRECTORY.sub(b"-/", parts.path.encode("latin-1"))
        f += host + path
    finger = md5(f) if f else "-"
    return pre, plain, finger


def main():
    for line in sys.stdin:
        size, _, hexbody = line.strip().partition(" ")
        print(" ".join(digests(bytes.fromhex(hexbody), int(size))))


if __name__ == "__main__":
    main()
