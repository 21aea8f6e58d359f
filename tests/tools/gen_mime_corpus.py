#!/usr/bin/python3
"""Generates the MIME decoder corpus in tests/data/mime/.

Each message NNN.eml comes with NNN.expected, the reference decoding made by
Python's email package:

    E                      one entity per part of msg.walk()
    F <name hex> <value hex>   header field, decoded with
                           str(make_header(decode_header(value))), white
                           space runs collapsed to one blank and stripped
    B <body hex>           leaf body: get_payload(decode=True), decoded
                           with the part's charset for text parts and
                           re-encoded as UTF-8; CR LF -> LF, trailing line
                           feeds stripped

The corpus covers multipart/alternative, nested multiparts, message/rfc822,
LF and CRLF line ends, quoted-printable, Base64 (also with missing padding),
8bit bodies, encoded words in B and Q form, and a dozen charsets.

Usage: gen_mime_corpus.py [output_dir]   (deterministic: fixed seed)
"""
import base64
import email
import os
import quopri
import random
import re
import sys
from email.header import decode_header, make_header

SAMPLES = {
    "utf-8": "Grüße aus Köln — ünïcödé ✓ 你好 Привет",
    "iso-8859-1": "Café crème, naïve façade, déjà vu à Noël",
    "iso-8859-2": "Zażółć gęślą jaźń, Příliš žluťoučký kůň",
    "iso-8859-7": "Καλημέρα κόσμε, ξεσκεπάζω την ψυχοφθόρα βδελυγμία",
    "iso-8859-5": "Съешь же ещё этих мягких французских булок",
    "windows-1251": "Привет, мир! Широкая электрификация южных губерний",
    "windows-1252": "“Smart quotes” cost 5 € – naïve",
    "koi8-r": "В чащах юга жил бы цитрус? Да, но фальшивый экземпляр!",
    "shift_jis": "こんにちは世界、日本語のテキストです",
    "euc-kr": "안녕하세요 세계, 한국어 문서입니다",
    "ks_c_5601-1987": "다람쥐 헌 쳇바퀴에 타고파",
    "gb2312": "你好，世界。这是中文文本",
    "big5": "你好，世界。這是繁體中文",
}

rnd = random.Random(20261216)


def body_text(charset, lines):
    base = SAMPLES[charset]
    out = []
    for i in range(lines):
        out.append("%d: %s %s" % (i, base, "x" * rnd.randint(0, 40)))
    return "\n".join(out) + "\n"


def encode_body(data, cte, broken_padding=False):
    if cte == "base64":
        enc = base64.encodebytes(data)
        if broken_padding:
            enc = enc.rstrip(b"\n").rstrip(b"=") + b"\n"
        return enc
    if cte == "quoted-printable":
        return quopri.encodestring(data)
    return data


def text_part(charset, subtype="plain", cte="base64", lines=5, broken_padding=False, name=None):
    text = body_text(charset, lines)
    if subtype == "html":
        text = "<html><body><p>" + text.replace("\n", "<br>\n") + "</p></body></html>\n"
    data = text.encode(charset)
    hdr = "Content-Type: text/%s; charset=\"%s\"\n" % (subtype, charset)
    if name:
        hdr += "Content-Disposition: inline; filename=\"%s\"\n" % name
    hdr += "Content-Transfer-Encoding: %s\n" % cte
    return hdr.encode() + b"\n" + encode_body(data, cte, broken_padding)


def binary_part():
    data = bytes(rnd.randrange(256) for _ in range(rnd.randint(100, 3000)))
    hdr = b"Content-Type: application/octet-stream; name=\"blob.bin\"\n"
    hdr += b"Content-Transfer-Encoding: base64\n\n"
    return hdr + base64.encodebytes(data)


def encoded_words(text, charset, kind):
    """Encodes text as encoded words of at most 8 characters each."""
    words = []
    for i in range(0, len(text), 8):
        chunk = text[i:i + 8].encode(charset)
        if kind == "B":
            enc = base64.b64encode(chunk).decode()
        else:
            enc = ""
            for b in chunk:
                c = chr(b)
                if c.isalnum() and b < 128:
                    enc += c
                elif c == " ":
                    enc += "_"
                else:
                    enc += "=%02X" % b
        words.append("=?%s?%s?%s?=" % (charset, kind, enc))
    return "\n ".join(words)


def headers(charset, subject_kind):
    subj = "Re: " + encoded_words(SAMPLES[charset][:20], charset, subject_kind)
    frm = "%s <sender@example.org>" % encoded_words("Отправитель" if charset in (
        "koi8-r", "windows-1251", "iso-8859-5") else "Sender Name", charset, "B")
    h = "From: %s\n" % frm
    h += "To: Plain Name <rcpt@example.com>,\n  other@example.com\n"
    h += "Subject: %s\n" % subj
    h += "X-Mixed: plain text =?utf-8?q?with_an_=C3=BCmlaut?= and more\n"
    h += "X-Underscore: =?utf-8?Q?snake=5Fcase_and_spaces?=\n"
    h += "MIME-Version: 1.0\n"
    return h


def multipart(subtype, parts, boundary, preamble=b"", epilogue=b""):
    b = boundary.encode()
    out = b"Content-Type: multipart/%s; boundary=\"%s\"\n\n" % (subtype.encode(), b)
    out += preamble
    for p in parts:
        out += b"--" + b + b"\n" + p
        if not p.endswith(b"\n"):
            out += b"\n"
    out += b"--" + b + b"--\n" + epilogue
    return out


def message(i):
    charsets = list(SAMPLES)
    cs = charsets[i % len(charsets)]
    cs2 = charsets[(i * 5 + 3) % len(charsets)]
    kind = "B" if i % 2 else "Q"
    top = headers(cs, kind).encode()
    shape = i % 6
    lines = rnd.randint(1, 35)
    if shape == 0:
        body = text_part(cs, cte=["base64", "quoted-printable", "8bit"][i % 3], lines=lines,
                         broken_padding=(i % 4 == 0))
    elif shape == 1:
        body = multipart("alternative", [
            text_part(cs, "plain", "quoted-printable", lines),
            text_part(cs2, "html", "base64", lines, broken_padding=True),
        ], "alt-%d-boundary" % i, preamble=b"This is a multi-part message.\n")
    elif shape == 2:
        inner = multipart("alternative", [
            text_part(cs, "plain", "base64", lines),
            text_part(cs, "html", "quoted-printable", lines),
        ], "inner-%d" % i)
        body = multipart("mixed", [inner, binary_part(), text_part(cs2, "plain", "8bit", 3)],
                         "outer-%d" % i, epilogue=b"epilogue text\n")
    elif shape == 3:
        nested = headers(cs2, "Q").encode() + text_part(cs2, "plain", "quoted-printable", lines)
        fwd = b"Content-Type: message/rfc822\n\n" + nested
        body = multipart("mixed", [text_part(cs, "plain", "8bit", 4), fwd], "fwd==%d" % i)
    elif shape == 4:
        nested_mp = multipart("alternative", [
            text_part(cs2, "plain", "base64", lines, broken_padding=True),
            text_part(cs2, "html", "base64", lines),
        ], "n-%d" % i)
        nested = headers(cs2, "B").encode() + nested_mp
        fwd = b"Content-Type: message/rfc822\n\n" + nested
        body = multipart("mixed", [text_part(cs, "plain", "quoted-printable", lines), fwd],
                         "m%d" % i)
    else:
        parts = [text_part(charsets[(i + k) % len(charsets)], "plain",
                           ["base64", "quoted-printable", "8bit"][k % 3], rnd.randint(1, 30))
                 for k in range(4)]
        body = multipart("mixed", parts, "=_many_%d" % i)
    raw = top + body
    if i % 3 == 1:
        raw = raw.replace(b"\n", b"\r\n")
    return raw


def norm_header(v):
    return re.sub(r"\s+", " ", v).strip()


def norm_body(b):
    b = b.replace(b"\r\n", b"\n")
    return b.rstrip(b"\n")


def expected(raw):
    msg = email.message_from_bytes(raw)
    out = []
    for part in msg.walk():
        out.append("E")
        for k, v in part.items():
            value = str(make_header(decode_header(v)))
            out.append("F %s %s" % (k.encode().hex(), norm_header(value).encode("utf-8").hex()))
        if not part.is_multipart() and part.get_content_type() != "message/rfc822":
            payload = part.get_payload(decode=True) or b""
            cs = part.get_content_charset()
            if part.get_content_maintype() == "text" and cs:
                payload = payload.decode(cs).encode("utf-8")
            out.append("B %s" % norm_body(payload).hex())
    return "\n".join(out) + "\n"


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "mime")
    os.makedirs(outdir, exist_ok=True)
    for i in range(24):
        raw = message(i)
        with open(os.path.join(outdir, "%03d.eml" % i), "wb") as f:
            f.write(raw)
        with open(os.path.join(outdir, "%03d.expected" % i), "w") as f:
            f.write(expected(raw))


if __name__ == "__main__":
    main()
