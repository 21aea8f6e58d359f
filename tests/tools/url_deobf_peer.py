#!/usr/bin/env python3
"""Reference of the URL site and path normalisers, for the C++ tests.

Reads lines "S <hex>" (a site token) or "P <hex>" (a path token) on standard
input and prints, per line, "<result> <hex of the output>" or "skip".

Numbers of escapes come from the C library's own strtol (through ctypes):
"%" and two characters in base 16, "&#" and three characters in base 10
(the reference then continues after the characters strtol read and an
optional ";"; an "&#" without a number is ordinary text). A site is lower-cased and, when it reads as an IPv4 address for
socket.inet_aton (glibc), written as dotted decimal (result 105, else 106).
Texts where glibc's inet_aton and the address rule knowingly differ (white
space, a "0x" without a digit after it) print "skip". A path keeps letters,
digits and /?;:@&=$-_.+!*'(),~ from escapes and writes other decoded bytes
as "%xx", dropping one when no more than three bytes of room are left
(result 107). The room is the token length (plus 16 for a site).
"""

import ctypes
import re
import socket
import sys

libc = ctypes.CDLL(None)
libc.strtol.restype = ctypes.c_long
libc.strtol.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]

KEEP = set(b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/?;:@&=$-_.+!*'(),~")


def strtol(chunk, base):
    buf = ctypes.create_string_buffer(chunk)
    end = ctypes.c_void_p()
    value = libc.strtol(buf, ctypes.byref(end), base)
    return value, end.value - ctypes.addressof(buf)


def lower(b):
    return b + 32 if 65 <= b <= 90 else b


def decode(text, site, room):
    out = bytearray()
    i, n = 0, len(text)

    def at(k):
        return text[i + k] if i + k < n else 0

    while room > 0 and i < n:
        if text[i] == 0x25 and at(1) and at(2):
            value, _ = strtol(text[i + 1:i + 3], 16)
            i += 3
        elif (text[i] == 0x26 and at(1) == 0x23 and at(2) and at(3) and at(4)
              and strtol(text[i + 2:i + 5], 10)[1] > 0):
            value, used = strtol(text[i + 2:i + 5], 10)
            step = 2 + used
            if at(step) == 0x3B:
                step += 1
            i += step
        else:
            out.append(lower(text[i]) if site else text[i])
            i += 1
            room -= 1
            continue
        b = value & 0xFF
        if site:
            out.append(lower(b))
            room -= 1
        elif b in KEEP:
            out.append(b)
            room -= 1
        elif room > 3:
            out += b"%%%02x" % b
            room -= 3
    return out


def site(text):
    room = len(text) + 16
    out = decode(text, True, room)
    s = bytes(out).split(b"\0")[0]
    if len(s) >= 3 and s[:2] == b"::":
        s = s[2:]
    if len(s) > 5 and s[:5] == b"ffff:":
        s = s[5:]
    if re.search(rb"[\s]|0[xX]($|[^0-9a-fA-F])", s):
        return "skip"
    try:
        addr = socket.inet_aton(s.decode("latin-1"))
    except (OSError, UnicodeEncodeError, ValueError):
        addr = None
    if addr is not None:
        dotted = socket.inet_ntoa(addr).encode()
        if len(dotted) <= room - len(out):
            return "105 " + dotted.hex()
    return "106 " + bytes(out).hex()


def path(text):
    out = decode(text, False, len(text))
    return "107 " + bytes(out).hex()


def main():
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        kind, _, hexed = line.partition(" ")
        text = bytes.fromhex(hexed)
        print(site(text) if kind == "S" else path(text))


if __name__ == "__main__":
    main()
