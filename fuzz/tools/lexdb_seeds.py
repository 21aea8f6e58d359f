#!/usr/bin/env python3
"""Writes the seed corpora of the database harnesses (lexdb_cdb, lexdb_phi,
lexdb_ips, lexpack) from trios built by the test peer tests/tools/lexdb_peer.py.

  python3 fuzz/tools/lexdb_seeds.py        (from the repository root)
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEER = os.path.join(ROOT, "tests", "tools", "lexdb_peer.py")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def peer(args, stdin):
    return subprocess.run([sys.executable, PEER] + args, input=stdin.encode(),
                          stdout=subprocess.PIPE, check=True).stdout.decode()


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    tmp = tempfile.mkdtemp()
    phrases = [["w0 w1", "000040010203"], ["w0 w1 w2", "000040020304"],
               ["w1 w2", "0000400102"], ["w2 w3 w0", "00004003"]]
    for version in (3, 2):
        data_len = 6 if version == 3 else 4
        desc = {"version": version,
                "phrases": [[p, d[:2 * data_len]] for p, d in phrases],
                "ranges": [["1.0.0.0", "1.0.0.255", "0000400102030a"],
                           ["1.0.2.0", "1.0.2.9", "01020304"],
                           ["10.0.0.0", "10.255.255.255", "00004001020304"]]}
        peer(["build", tmp, "v%d" % version], json.dumps(desc))
        put("lexdb_ips", "v%d.ips" % version, read(os.path.join(tmp, "v%d.ips" % version)))
        cdb = read(os.path.join(tmp, "v%d.cdb" % version))
        phi = read(os.path.join(tmp, "v%d.phi" % version))
        put("lexdb_cdb", "file-v%d" % version, b"\x01" + cdb)
        # The phrase harness rebuilds the dictionary from flags and entry
        # points: take them from the records of w0..w3.
        recs = {}
        pos = 2048
        dend = min(struct.unpack_from("<I", cdb, 8 * i)[0] for i in range(256))
        while pos < dend:
            kl, vl = struct.unpack_from("<II", cdb, pos)
            recs[cdb[pos + 8:pos + 8 + kl]] = cdb[pos + 8 + kl:pos + 8 + kl + vl]
            pos += 8 + kl + vl
        head = bytes([1 if version == 3 else 0, 3])
        for i in range(4):
            v = recs[b"w%d" % i]
            if version == 3:
                entry = v[1:5] if v[0] & 0x10 else b"\0\0\0\0"
                head += bytes([v[0]]) + entry
            else:
                entry = v[8:12] if len(v) == 12 else b"\0\0\0\0"
                head += bytes([(len(v) - 4) // 4]) + entry
        put("lexdb_phi", "trio-v%d" % version, head + phi)
        put("lexdb_phi", "leafonly-v%d" % version, bytes([head[0] | 2]) + head[1:] + phi)
    # Record mode of the lexeme-file harness: version record, then values of
    # the current layout (flags, entry point, packed data) and old ones.
    put("lexdb_cdb", "records-v3", b"\x02" + b"\xff".join([
        b"\x02k0" + b"\x40\x00\x00\x40\x02\x05\x40\x83",
        b"\x02k1" + b"\x20",
        b"\x02k2" + b"\x70\x00\x00\x00\x2c\x00\x00\x40\x01\x02\x03\x04",
        b"\x02k3" + b"\x40\x00\x00\xa0\x02\xaa\xbb\x02\x10\x10"]))
    put("lexdb_cdb", "records-v2", b"\x00" + b"\xff".join([
        b"\x02k0" + b"\x01\x02\x03\x04",
        b"\x02k1" + b"\x01\x02\x03\x04\x05\x00\x00\x00",
        b"\x02k2" + b"\x01\x02\x03\x04\x06\x00\x00\x00\x4c\x00\x00\x00"]))
    for name, rec in [("sdk", "000040" "02123484"), ("all", "0000f8" "02aabb" "02123484" "07" "050501812c02" "0200050164"),
                      ("sections", "010520" "07" "010720" "07" "030140" "01020304")]:
        put("lexpack", name, bytes.fromhex(rec))
    for name, text in [("sdk-text", b"2,100,4660,1\n"), ("raw-text", b"0a,ff 1"),
                       ("nclass-text", b"0x0501,0x12c02\n"), ("lang-text", b"0x05,0x0164")]:
        put("lexpack", name, text)


if __name__ == "__main__":
    main()
