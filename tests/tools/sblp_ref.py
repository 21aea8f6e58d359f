#!/usr/bin/env python3
"""Reference of the block-list query protocol, for differential tests.

Reads one command per line on standard input and writes one answer line per
command ("error" when the input is refused). Byte strings travel as
hexadecimal, "-" standing for an empty one.

  zb32enc HEX                  -> z-base-32 text of the bytes
  zb32dec TEXT                 -> HEX of the decoded bytes
  pack 1 IP SENDER RCPT        -> query name (the three texts as HEX)
  pack 2 DOMAIN                -> query name
  pack 3 KIND:TEXT,...         -> query name (text digests)
  pack 4 KIND:DATA,...         -> query name (binary digests)
  unpack NAME                  -> the request in the form "pack" takes
  packresp REC;REC...          -> HEX of four octets per record
  unpackresp HEX               -> CODE REC;REC... (CODE: ok, nodata, ignore,
                                  corrupted; "-" for no records)

A record REC is "type,m1,...,m9": the type and the nine members in the order
the protocol's record stores them (T0: rcpt_repute, -, flag_bit5, flag_bit6,
flag_bit4, spf, flag_bit0, country, weight; T1: weight_octet3, -,
value_octet2, weight_octet4, flag_bit0; BL8: flag_bit1, flag_high, lang,
content_type, flag_bit0, country, weight; MSGBL: lang, content_type,
flag_bit0, country, weight; members a type does not use are 0), or one of
the server codes "nodata", "ignore", "corrupted".

z-base-32 is base64.b32encode with its alphabet mapped onto
"ybndrfg8ejkmcpqxot1uwisza345h769" and the padding removed; decoding fills
the spare bits of a partial last group into one more byte, as the protocol's
decoder does. Hexadecimal labels come from bytes.hex().
"""
import base64
import binascii
import sys

ZB32 = "ybndrfg8ejkmcpqxot1uwisza345h769"
RFC32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
TO_ZB32 = str.maketrans(RFC32, ZB32)
FROM_ZB32 = str.maketrans(ZB32, RFC32)
CODES = {"nodata": (127, 0, 0, 255), "ignore": (127, 0, 1, 255), "corrupted": (127, 0, 2, 255)}
DIGEST_SIZE = {k: 16 for k in range(6)}
DIGEST_SIZE[6] = 60


def zb32enc(data):
    return base64.b32encode(data).decode().rstrip("=").translate(TO_ZB32)


def zb32dec(text):
    if any(c not in ZB32 for c in text):
        raise ValueError("character outside the alphabet")
    bits = "".join(format(ZB32.index(c), "05b") for c in text)
    whole = len(bits) // 8
    rfc = text.translate(FROM_ZB32)
    # b32decode needs whole groups; it only accepts texts whose spare bits
    # make no extra byte, so decode the whole-byte part by bits as well and
    # cross-check when the length is a valid base-32 length.
    out = bytes(int(bits[8 * i:8 * i + 8], 2) for i in range(whole))
    if len(text) % 8 in (0, 2, 4, 5, 7):
        try:
            check = base64.b32decode(rfc + "=" * (-len(rfc) % 8))
        except binascii.Error:
            check = None
        if check is not None and check != out[:len(check)]:
            raise AssertionError("base64.b32decode disagrees on " + text)
    rest = bits[8 * whole:]
    if rest:
        out += bytes([int(rest.ljust(8, "0"), 2)])
    return out


def labels(text, size):
    return ".".join(text[i:i + size] for i in range(0, len(text), size))


def pack_request(req):
    t = req["type"]
    if t == 4:
        payload = b""
        for kind, hexdata in req["digests"]:
            payload += bytes([kind]) + bytes.fromhex(hexdata)
        return labels("04" + zb32enc(payload), 63)
    payload = bytes([t])
    if t == 1:
        for field in ("ip", "sender", "rcpt"):
            text = req[field].lower().encode("latin-1")
            payload += bytes([len(text)]) + text
    elif t == 2:
        text = req["domain"].lower().encode("latin-1")
        payload += bytes([len(text)]) + text
    elif t == 3:
        for kind, text in req["digests"]:
            payload += bytes([kind]) + text.lower().encode("latin-1")
    return labels(payload.hex(), 60)


def is_ip(text):
    parts = text.split(".", 3)
    if len(parts) < 4:
        return False
    last = ""
    for ch in parts[3]:
        if not ch.isdigit():
            break
        last += ch
    for p in parts[:3] + [last]:
        if not p or not p.isdigit() or int(p) > 255:
            return False
    return True


def strip_address(raw):
    if raw.startswith(b"<"):
        raw = raw[1:]
    if raw.endswith(b">"):
        raw = raw[:-1]
    return raw.lower().decode("latin-1")


def unpack_request(name):
    t = int(name[:2], 16)
    if t == 4:
        text = "".join(name.split("."))
        # Dots stand exactly after every 63 characters.
        if labels(text, 63) != name:
            raise ValueError("labels")
        payload = zb32dec(text[2:])
        digests = []
        pos = 0
        while len(digests) < 8 and pos < len(payload):
            kind = payload[pos]
            pos += 1
            size = DIGEST_SIZE.get(kind, 0)
            if size == 0 or pos + size > len(payload):
                break
            digests.append([kind, payload[pos:pos + size].hex()])
            pos += size
        if len(digests) == 8 and payload[pos:] == b"\0":
            pos += 1
        if pos != len(payload):
            raise ValueError("trailing data")
        return {"type": 4, "digests": digests}
    payload = bytes.fromhex(name.replace(".", ""))
    if payload[0] != t:
        raise ValueError("type")
    body = payload[1:]
    if t == 1:
        n = body[0]
        if n == 0 or n > 32 or 1 + n >= len(body):
            raise ValueError("ip")
        ip = body[1:1 + n].lower().decode("latin-1")
        pos = 1 + n
        fields = []
        for _ in range(2):
            m = body[pos]
            if m > 127 or pos + 1 + m > len(body):
                raise ValueError("address")
            fields.append(strip_address(body[pos + 1:pos + 1 + m]))
            pos += 1 + m
        if pos != len(body) or not is_ip(ip):
            raise ValueError("ip request")
        return {"type": 1, "ip": ip, "sender": fields[0], "rcpt": fields[1]}
    if t == 2:
        if len(body) < 1 or body[0] != len(body) - 1:
            raise ValueError("domain length")
        return {"type": 2, "domain": body[1:].lower().decode("latin-1")}
    if t == 3:
        if len(body) % 33 != 0 or len(body) // 33 > 3:
            raise ValueError("digest entries")
        return {"type": 3, "digests": [[body[i], body[i + 1:i + 33].decode("latin-1")]
                                       for i in range(0, len(body), 33)]}
    raise ValueError("type")


def content_packed(v):
    return 7 if v == 255 else v & 7


def content_unpacked(v):
    return 255 if v == 7 else v


def pack_record(r):
    if "code" in r:
        return bytes(CODES[r["code"]])
    t = r["type"]
    if t == 0:
        o = [(r["rcpt_repute"] & 31) << 1,
             (r["flag_bit6"] << 6) | (r["flag_bit5"] << 5) | (r["flag_bit4"] << 4)
             | ((r["spf"] & 7) << 1) | r["flag_bit0"], r["country"], r["weight"]]
    elif t == 1:
        o = [0x40 | r["flag_bit0"], r["value_octet2"], r["weight_octet3"], r["weight_octet4"]]
    elif t == 2:
        lang = r["lang"]
        o = [0x80 | (r["flag_high"] << 5) | (lang >> 3),
             ((lang & 7) << 5) | (content_packed(r["content_type"]) << 2)
             | (r["flag_bit1"] << 1) | r["flag_bit0"], r["country"], r["weight"]]
    else:
        lang = r["lang"]
        o = [0xC0 | (lang >> 3),
             ((lang & 7) << 5) | (content_packed(r["content_type"]) << 1) | r["flag_bit0"],
             r["country"], r["weight"]]
    return bytes(o)


def unpack_record(o):
    t = o[0] >> 6
    if t == 0:
        return {"type": 0, "rcpt_repute": (o[0] >> 1) & 31, "flag_bit6": (o[1] >> 6) & 1,
                "flag_bit5": (o[1] >> 5) & 1, "flag_bit4": (o[1] >> 4) & 1,
                "spf": (o[1] >> 1) & 7, "flag_bit0": o[1] & 1, "country": o[2], "weight": o[3]}
    if t == 1:
        return {"type": 1, "flag_bit0": o[0] & 1, "value_octet2": o[1],
                "weight_octet3": o[2], "weight_octet4": o[3]}
    lang = ((o[0] & 31) << 3) | (o[1] >> 5)
    if t == 2:
        return {"type": 2, "flag_high": (o[0] >> 5) & 1, "lang": lang,
                "content_type": content_unpacked((o[1] >> 2) & 7), "flag_bit1": (o[1] >> 1) & 1,
                "flag_bit0": o[1] & 1, "country": o[2], "weight": o[3]}
    return {"type": 3, "lang": lang, "content_type": content_unpacked((o[1] >> 1) & 7),
            "flag_bit0": o[1] & 1, "country": o[2], "weight": o[3]}


def unpack_response(data):
    recs = []
    for i in range(0, len(data), 4):
        o = tuple(data[i:i + 4])
        for code, addr in CODES.items():
            if o == addr:
                return recs, code
        recs.append(unpack_record(o))
    return recs, "ok"


def hx(b):
    return b.hex() if b else "-"


def unhx(t):
    return b"" if t == "-" else bytes.fromhex(t)


def digests_text(digests):
    return ",".join("%d:%s" % (k, hx(d)) for k, d in digests)


def request_text(req):
    t = req["type"]
    if t == 1:
        return "1 %s %s %s" % tuple(hx(req[f].encode("latin-1")) for f in ("ip", "sender", "rcpt"))
    if t == 2:
        return "2 " + hx(req["domain"].encode("latin-1"))
    if t == 3:
        return "3 " + digests_text((k, d.encode("latin-1")) for k, d in req["digests"])
    return "4 " + digests_text((k, bytes.fromhex(d)) for k, d in req["digests"])


def parse_request(words):
    t = int(words[0])
    if t == 1:
        ip, sender, rcpt = (unhx(w).decode("latin-1") for w in words[1:4])
        return {"type": 1, "ip": ip, "sender": sender, "rcpt": rcpt}
    if t == 2:
        return {"type": 2, "domain": unhx(words[1]).decode("latin-1")}
    digests = []
    for item in words[1].split(","):
        k, d = item.split(":")
        data = unhx(d)
        digests.append([int(k), data.decode("latin-1") if t == 3 else data.hex()])
    return {"type": t, "digests": digests}


# Member positions (1 to 9) of each record type's fields.
MEMBERS = {
    0: {"rcpt_repute": 1, "flag_bit5": 3, "flag_bit6": 4, "flag_bit4": 5, "spf": 6,
        "flag_bit0": 7, "country": 8, "weight": 9},
    1: {"weight_octet3": 1, "value_octet2": 3, "weight_octet4": 4, "flag_bit0": 5},
    2: {"flag_bit1": 1, "flag_high": 2, "lang": 3, "content_type": 4, "flag_bit0": 5,
        "country": 6, "weight": 7},
    3: {"lang": 1, "content_type": 2, "flag_bit0": 3, "country": 4, "weight": 5},
}


def record_from_text(text):
    if text in CODES:
        return {"code": text}
    v = [int(x) for x in text.split(",")]
    return dict({"type": v[0]}, **{f: v[i] for f, i in MEMBERS[v[0]].items()})


def record_text(r):
    v = [0] * 10
    v[0] = r["type"]
    for f, i in MEMBERS[r["type"]].items():
        v[i] = r[f]
    return ",".join(str(x) for x in v)


def handle(words):
    op = words[0]
    if op == "zb32enc":
        return zb32enc(unhx(words[1]))
    if op == "zb32dec":
        return hx(zb32dec(words[1]))
    if op == "pack":
        return pack_request(parse_request(words[1:]))
    if op == "unpack":
        return request_text(unpack_request(words[1]))
    if op == "packresp":
        return hx(b"".join(pack_record(record_from_text(r)) for r in words[1].split(";")))
    if op == "unpackresp":
        recs, code = unpack_response(unhx(words[1]))
        return code + " " + (";".join(record_text(r) for r in recs) or "-")
    raise ValueError("unknown command " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            out = handle(words)
        except (ValueError, IndexError, KeyError, UnicodeDecodeError):
            out = "error"
        sys.stdout.write(out + "\n")


if __name__ == "__main__":
    main()
