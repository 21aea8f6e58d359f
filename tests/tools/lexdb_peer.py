#!/usr/bin/env python3
"""Test peer for the lexeme, phrase and IP-range database readers.

Writes database trios from a JSON description and reads them back on its own,
so the C++ readers are checked against an independent implementation of the
formats.

  lexdb_peer.py build DIR NAME < desc.json
      Writes DIR/NAME.cdb (through the tinycdb `cdb -c` tool), DIR/NAME.phi and
      DIR/NAME.ips. Prints a JSON object: word -> record offset in the .cdb
      file, phrase text -> phrase id (offset of its end node in the .phi file).
  lexdb_peer.py ips VERSION OUT < ranges.json
      Writes an IP-range file of major version 2 or 3 from
      [[first, last, data_hex], ...] (addresses as dotted text).
  lexdb_peer.py phrases DIR NAME < tokens.json
      Reads DIR/NAME.cdb and DIR/NAME.phi with its own readers, lists every
      stored phrase, and prints for each token the stored phrases that end at
      it (shortest first) as [[phrase_id, [words], data_hex], ...].
  lexdb_peer.py list DIR NAME
      Every stored phrase of DIR/NAME.phi as [[words], data_hex], sorted.
  lexdb_peer.py iplookup FILE < addresses.json
      Answers each address from the .ips file with Python's ipaddress module:
      [range_id, data_hex] or null.

desc.json:
  {"version": 3 or 2,
   "lexemes": {"word": "data hex", ...},        # words with data of their own
   "phrases": [["a b c", "data hex"], ...],
   "ranges": [["1.0.0.0", "1.0.0.255", "data hex"], ...]}

Every multi-byte number of the version-3 formats is big-endian; version 2 is
little-endian. The .cdb records are written in a fixed order (the version
record first, then the words sorted by their bytes), so each record's offset
is known before the file is written, and the offsets are checked against the
file tinycdb produced.
"""
import ipaddress
import json
import os
import struct
import subprocess
import sys
import tempfile

PHI_SIGN = bytes.fromhex("6936F7AD22F2167151B92A99340FFA92")
LEX_LEX, LEX_PHR, LEX_PEP = 0x40, 0x20, 0x10
PHI_EOP = 0x40
OPHI_EOP = 0x80000000
IPS_SIGN = 0xFFFFCEAD


def size32(n):
    """The 1..4-byte size prefix: top two bits count the further bytes."""
    for extra, limit in ((0, 0x40), (1, 0x4000), (2, 0x400000), (3, 0x40000000)):
        if n < limit:
            raw = n.to_bytes(extra + 1, "big")
            return bytes([raw[0] | (extra << 6)]) + raw[1:]
    raise ValueError("size too large")


def ip_int(text):
    return int(ipaddress.IPv4Address(text))


# --------------------------------------------------------------------------
# Writers
# --------------------------------------------------------------------------

def write_ips(path, version, ranges):
    ranges = sorted(((ip_int(a), ip_int(b), bytes.fromhex(d)) for a, b, d in ranges))
    if version == 3:
        area = bytearray(4)
        table = bytearray()
        for first, last, data in ranges:
            table += struct.pack(">III", first, last, len(area))
            area += size32(len(data)) + data
        head = struct.pack(">IIII", IPS_SIGN, 0x03010000, len(ranges), len(area))
        blob = head + table + area
    else:
        blob = struct.pack("<I", len(ranges))
        for first, last, _ in ranges:
            blob += struct.pack("<II", first, last)
        for _, _, data in ranges:
            blob += data[:4].ljust(4, b"\0")
    with open(path, "wb") as f:
        f.write(blob)


def cdb_make(path, records):
    """Writes `records` ([(key, value)] bytes) with the tinycdb tool, in order."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        for k, v in records:
            f.write(b"+%d,%d:" % (len(k), len(v)) + k + b"->" + v + b"\n")
        f.write(b"\n")
        src = f.name
    try:
        subprocess.run(["cdb", "-c", path, src], check=True)
    finally:
        os.unlink(src)


def build(directory, name, desc):
    version = desc.get("version", 3)
    lexemes = {k.encode(): bytes.fromhex(v) for k, v in desc.get("lexemes", {}).items()}
    phrases = [(p.split(), bytes.fromhex(d)) for p, d in desc.get("phrases", [])]
    words = set(lexemes)
    starts = set()
    for ws, _ in phrases:
        for w in ws:
            words.add(w.encode())
        starts.add(ws[0].encode())
    order = sorted(words)

    # Phrase trees: nested dicts {word: [children dict, data or None]}.
    roots = {}
    for ws, data in phrases:
        level = roots
        node = None
        for w in ws:
            node = level.setdefault(w.encode(), [{}, None])
            level = node[0]
        node[1] = data

    if version == 3:
        # Value sizes are known before the entry points are: lay out first.
        def value_size(w):
            n = 1
            if w in starts:
                n += 4
            if w in lexemes:
                n += len(lexemes[w])
            return n

        records = [(b"\0\0\0\0", bytes([3, 1, 0, 0]))]
        offsets = {}
        pos = 2048 + 8 + 4 + 4
        for w in order:
            offsets[w] = pos
            pos += 8 + len(w) + value_size(w)

        # Trees in pre-order after the 44-byte header; data area after them.
        data_area = bytearray()
        node_bytes = []
        entry = {}
        phrase_ids = {}
        cursor = [44]

        def node_size(node):
            return 7 + (4 if node[1] is not None else 0) + 4 * len(node[0])

        def place(word, node, path):
            me = cursor[0]
            cursor[0] += node_size(node)
            kids = sorted(node[0].items(), key=lambda kv: offsets[kv[0]])
            kid_offs = []
            for kw, kn in kids:
                kid_offs.append(place(kw, kn, path + [word]))
            flags = 0
            tail = b""
            if node[1] is not None:
                d = node[1]
                n = 1 if len(d) < 256 else 2 if len(d) < 65536 else 3 if len(d) < 1 << 24 else 4
                flags = PHI_EOP | ((n - 1) << 4)
                tail = struct.pack(">I", len(data_area))
                data_area.extend(len(d).to_bytes(n, "big") + d)
                phrase_ids[b" ".join(path + [word]).decode()] = me
            rec = struct.pack(">IBH", offsets[word], flags, len(kids)) + tail
            rec += b"".join(struct.pack(">I", o) for o in kid_offs)
            node_bytes.append((me, rec))
            return me

        max_level = max((len(ws) for ws, _ in phrases), default=0)
        for w in sorted(roots):
            entry[w] = place(w, roots[w], [])
        data_offset = cursor[0]
        blob = bytearray(data_offset)
        for off, rec in node_bytes:
            blob[off:off + len(rec)] = rec
        head = PHI_SIGN + bytes([3, 6, 1, 0, 3, 1, 0, 0])
        head += struct.pack(">IIIII", 1, 1700000000, len(roots), max_level, data_offset)
        blob[0:44] = head
        blob += data_area
        in_phrase = {w.encode() for ws, _ in phrases for w in ws}
        for w in order:
            flags = 0
            v = b""
            if w in in_phrase:
                flags |= LEX_PHR
            if w in starts:
                flags |= LEX_PEP
                v += struct.pack(">I", entry[w])
            if w in lexemes:
                flags |= LEX_LEX
                v += lexemes[w]
            records.append((w, bytes([flags]) + v))
    else:
        # Version 2: the phrase number of a word is its rank (1-based) in
        # byte order; the value is 4 data bytes, the number, the entry point.
        rank = {w: i + 1 for i, w in enumerate(order)}
        node_bytes = []
        entry = {}
        phrase_ids = {}
        cursor = [76]

        def node_size(node):
            return 8 + (4 if node[1] is not None else 0) + 4 * len(node[0])

        def place(word, node, path):
            me = cursor[0]
            cursor[0] += node_size(node)
            kids = sorted(node[0].items(), key=lambda kv: rank[kv[0]])
            kid_offs = [place(kw, kn, path + [word]) for kw, kn in kids]
            count = len(kids)
            tail = b""
            if node[1] is not None:
                count |= OPHI_EOP
                tail = node[1][:4].ljust(4, b"\0")
                phrase_ids[b" ".join(path + [word]).decode()] = me
            rec = struct.pack("<II", rank[word], count) + tail
            rec += b"".join(struct.pack("<I", o) for o in kid_offs)
            node_bytes.append((me, rec))
            return me

        for w in sorted(roots):
            if roots[w][0]:
                entry[w] = place(w, roots[w], [])
        blob = bytearray(cursor[0])
        for off, rec in node_bytes:
            blob[off:off + len(rec)] = rec
        head = PHI_SIGN + struct.pack("<IIIIII", 770, 2, 1, 1700000000, len(entry), 76)
        head += b"Veskara QELSDK phrase container".ljust(33, b"\0") + b"\0\0\0"
        blob[0:76] = head
        records = []
        offsets = {}
        pos = 2048
        in_phrase = {w.encode() for ws, _ in phrases for w in ws}
        for w in order:
            v = lexemes.get(w, b"\xff\xff\xff\xff")[:4].ljust(4, b"\0")
            if w in in_phrase:
                v += struct.pack("<I", rank[w])
                if w in entry:
                    v += struct.pack("<I", entry[w])
            offsets[w] = pos
            pos += 8 + len(w) + len(v)
            records.append((w, v))

    os.makedirs(directory, exist_ok=True)
    base = os.path.join(directory, name)
    cdb_make(base + ".cdb", records)
    with open(base + ".phi", "wb") as f:
        f.write(bytes(blob))
    if desc.get("ranges"):
        write_ips(base + ".ips", version, desc["ranges"])
    # The offsets assumed above must be those of the file tinycdb wrote.
    recs = read_cdb(base + ".cdb")
    for w, off in offsets.items():
        if recs["by_key"][w][0] != off:
            raise SystemExit("record offset mismatch for %r" % w)
    return {"words": {w.decode(): o for w, o in offsets.items()}, "phrases": phrase_ids}


# --------------------------------------------------------------------------
# Readers (independent of the writers above)
# --------------------------------------------------------------------------

def read_cdb(path):
    with open(path, "rb") as f:
        raw = f.read()
    # The records end where the first hash table starts.
    dend = min(struct.unpack_from("<I", raw, 8 * i)[0] for i in range(256))
    by_off, by_key = {}, {}
    pos = 2048
    while pos < dend:
        klen, vlen = struct.unpack_from("<II", raw, pos)
        key = raw[pos + 8:pos + 8 + klen]
        val = raw[pos + 8 + klen:pos + 8 + klen + vlen]
        by_off[pos] = (key, val)
        by_key.setdefault(key, (pos, val))
        pos += 8 + klen + vlen
    return {"by_off": by_off, "by_key": by_key}


def list_phrases(directory, name):
    """Every stored phrase: [(words, data, phrase id)]."""
    base = os.path.join(directory, name)
    cdb = read_cdb(base + ".cdb")
    with open(base + ".phi", "rb") as f:
        phi = f.read()
    assert phi[:16] == PHI_SIGN
    v3 = phi[20] > 2
    out = []
    if v3:
        data_offset = struct.unpack_from(">I", phi, 40)[0]
        word_of = {off: key for off, (key, _) in cdb["by_off"].items()}

        def walk(off, path):
            wid, flags, n = struct.unpack_from(">IBH", phi, off)
            p = off + 7
            path = path + [word_of[wid].decode()]
            if flags & PHI_EOP:
                doff = struct.unpack_from(">I", phi, p)[0]
                p += 4
                nb = ((flags >> 4) & 3) + 1
                start = data_offset + doff
                ln = int.from_bytes(phi[start:start + nb], "big")
                out.append((path, phi[start + nb:start + nb + ln], off))
            for i in range(n):
                walk(struct.unpack_from(">I", phi, p + 4 * i)[0], path)

        for key, (off, val) in cdb["by_key"].items():
            if key != b"\0\0\0\0" and val[0] & LEX_PEP:
                walk(struct.unpack_from(">I", val, 1)[0], [])
    else:
        word_of = {}
        for key, (off, val) in cdb["by_key"].items():
            if len(val) >= 8:
                word_of[struct.unpack_from("<I", val, 4)[0]] = key

        def walk(off, path):
            wid, cnt = struct.unpack_from("<II", phi, off)
            p = off + 8
            path = path + [word_of[wid].decode()]
            if cnt & OPHI_EOP:
                out.append((path, phi[p:p + 4], off))
                p += 4
            for i in range(cnt & 0xFFFF):
                walk(struct.unpack_from("<I", phi, p + 4 * i)[0], path)

        for key, (off, val) in cdb["by_key"].items():
            if len(val) == 12:
                walk(struct.unpack_from("<I", val, 8)[0], [])
    return out


def phrases_ending(directory, name, tokens):
    stored = list_phrases(directory, name)
    result = []
    for i in range(len(tokens)):
        hits = []
        for words, data, pid in stored:
            n = len(words)
            if n <= i + 1 and tokens[i + 1 - n:i + 1] == words:
                hits.append((n, pid, words, data.hex()))
        hits.sort()
        result.append([[pid, words, data] for _, pid, words, data in hits])
    return result


def ip_lookup(path, addresses):
    with open(path, "rb") as f:
        raw = f.read()
    v3 = len(raw) >= 16 and struct.unpack_from(">I", raw)[0] == IPS_SIGN and raw[4] > 2
    if v3:
        count = struct.unpack_from(">I", raw, 8)[0]
        table, rec = 16, 12
    else:
        count = struct.unpack_from("<I", raw)[0]
        table, rec = 4, 8
    nets = []
    for i in range(count):
        off = table + rec * i
        if v3:
            first, last, doff = struct.unpack_from(">III", raw, off)
            area = table + rec * count + doff
            b0 = raw[area]
            nb = (b0 >> 6) + 1
            ln = int.from_bytes(bytes([b0 & 0x3F]) + raw[area + 1:area + nb], "big")
            data = raw[area + nb:area + nb + ln]
        else:
            first, last = struct.unpack_from("<II", raw, off)
            p = table + rec * count + 4 * i
            data = raw[p:p + 4]
        lo, hi = ipaddress.IPv4Address(first), ipaddress.IPv4Address(last)
        nets.append((lo, hi, off, data.hex()))
    out = []
    for a in addresses:
        addr = ipaddress.IPv4Address(a)
        hit = None
        for lo, hi, off, data in nets:
            if lo <= addr <= hi:
                hit = [off, data]
                break
        out.append(hit)
    return out


def main(argv):
    cmd = argv[1]
    if cmd == "build":
        print(json.dumps(build(argv[2], argv[3], json.load(sys.stdin))))
    elif cmd == "ips":
        write_ips(argv[3], int(argv[2]), json.load(sys.stdin))
    elif cmd == "phrases":
        print(json.dumps(phrases_ending(argv[2], argv[3], json.load(sys.stdin))))
    elif cmd == "list":
        print(json.dumps(sorted([w, d.hex()] for w, d, _ in list_phrases(argv[2], argv[3]))))
    elif cmd == "iplookup":
        print(json.dumps(ip_lookup(argv[2], json.load(sys.stdin))))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
