#!/usr/bin/python3
"""Test cases for the pattern scanner's part decoders, decoded by Python.

usage: psdk_decode_peer.py SEED COUNT

Prints one case per line, "<kind> <input hex> <expected output hex>":
    B64   base64.encodebytes of random bytes (lines of 76, LF or CR LF, blanks
          sprinkled in), expected base64.b64decode of the text without them
    QP    quopri.encodestring(data, header=True) (so "_" stands for a blank
          and a literal "_" is escaped), expected quopri.decodestring(...,
          header=True), which is the data
    HDR   a header value with text around one or more RFC 2047 words made by
          email.header.Header (B and Q, several charsets), expected the bytes
          of the encoded parts that email.header.decode_header returns, one
          after the other
"""
import base64
import quopri
import random
import sys
from email.header import Header, decode_header

WORDS = "free money prize caf\u00e9 na\u00efve \u00fcber gr\u00fc\u00dfe \u043f\u0440\u0438\u0432\u0435\u0442 \u4f60\u597d deal now!".split()


def main():
    rng = random.Random(int(sys.argv[1]))
    out = []
    for _ in range(int(sys.argv[2])):
        data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
        enc = base64.encodebytes(data)
        if rng.random() < 0.5:
            enc = enc.replace(b"\n", b"\r\n")
        if rng.random() < 0.3:
            enc = enc.replace(b"A", b" A")
        out.append("B64 %s %s" % (enc.hex(), base64.b64decode(enc.replace(b" ", b"").replace(b"\r\n", b"")).hex()))

        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12))).encode("utf-8")
        if rng.random() < 0.5:
            text += b"_x\tz=\n" + bytes(rng.randrange(256) for _ in range(rng.randint(0, 20)))
        q = quopri.encodestring(text, header=True)
        out.append("QP %s %s" % (q.hex(), quopri.decodestring(q, header=True).hex()))

        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 20)))
        cs = rng.choice(["utf-8", "iso-8859-1", "koi8-r"])
        try:
            h = Header(words, cs).encode()
        except UnicodeEncodeError:
            h = Header(words, "utf-8").encode()
        value = rng.choice(["", "Re: ", "x "]) + h + rng.choice(["", " tail", "\r\n more"])
        parts = decode_header(value)
        want = b"".join(p for p, c in parts if c is not None)
        out.append("HDR %s %s" % (value.encode("ascii").hex(), want.hex()))
    print("\n".join(out))


if __name__ == "__main__":
    main()
