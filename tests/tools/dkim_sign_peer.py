#!/usr/bin/env python3
"""Real DKIM peers for the signing and verification tests.

  dkim_sign_peer.py genkey BITS DIR
      opendkim-genkey -b BITS (selector "s<BITS>", domain example.com) in
      DIR; prints "key <path of the private key>", "strings <count of quoted
      strings in the TXT record file>" and "record <the strings joined>".
  dkim_sign_peer.py pysign KEY SELECTOR DOMAIN CANON ALG OUTDIR FILE...
      python3-dkim signs each FILE (CANON "relaxed/simple" etc., ALG
      "rsa-sha256" or "rsa-sha1") into OUTDIR/<name>; prints "ok NAME" or
      "err NAME <reason>" per file.
  dkim_sign_peer.py pyverify RECORDFILE FILE...
      python3-dkim verifies each FILE with the key record in RECORDFILE as
      the answer to every key query; prints "1 NAME" or "0 NAME".
  dkim_sign_peer.py odsign KEY SELECTOR DOMAIN OUTDIR FILE...
      opendkim-testmsg signs each FILE into OUTDIR/<name>; "ok"/"err" lines.
  dkim_sign_peer.py odverify ZONEDATA FILE...
      Must run in a private network and mount namespace (unshare -n -m):
      brings up the loopback, serves the unbound local-data of ZONEDATA on
      127.0.0.1:53, points the namespace's /etc/resolv.conf at it and runs
      opendkim-testmsg on each FILE; prints "<exit status> NAME" per file.
  dkim_sign_peer.py txtwire ZONEDATA NAME...
      Serves ZONEDATA with unbound on a free local port and asks each NAME
      for TXT; prints "NAME <rdata hex>..." with the wire rdata (the
      character-strings as received) of every TXT record of the answer.

Exit status 77 when a peer (opendkim-tools, python3-dkim, unbound) is
missing or the namespace cannot be set up, so the caller can skip.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def genkey(bits, outdir):
    tool = shutil.which("opendkim-genkey") or "/usr/sbin/opendkim-genkey"
    if not os.access(tool, os.X_OK):
        return SKIP
    sel = "s" + bits
    subprocess.run([tool, "-b", bits, "-d", "example.com", "-s", sel, "-D", outdir], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(outdir, sel + ".txt"), encoding="ascii") as f:
        text = f.read()
    strings = []
    pos = 0
    while True:
        a = text.find('"', pos)
        if a < 0:
            break
        b = text.find('"', a + 1)
        strings.append(text[a + 1:b])
        pos = b + 1
    print("key " + os.path.join(outdir, sel + ".private"))
    print("strings %d" % len(strings))
    print("record " + "".join(strings))
    return 0


def pysign(key, selector, domain, canon, alg, outdir, files):
    try:
        import dkim
    except ImportError:
        return SKIP
    with open(key, "rb") as f:
        private = f.read()
    hc, bc = canon.split("/")
    for path in files:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            msg = f.read()
        try:
            sig = dkim.sign(msg, selector.encode(), domain.encode(), private,
                            canonicalize=(hc.encode(), bc.encode()),
                            signature_algorithm=alg.encode())
        except Exception as e:  # a message python3-dkim cannot sign
            print("err %s %s" % (name, str(e).replace("\n", " ")))
            continue
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(sig + msg)
        print("ok " + name)
    return 0


def pyverify(recordfile, files):
    try:
        import dkim
    except ImportError:
        return SKIP
    with open(recordfile, "rb") as f:
        record = f.read().strip()

    def dnsfunc(_name, timeout=5):
        return record

    for path in files:
        with open(path, "rb") as f:
            msg = f.read()
        try:
            ok = dkim.verify(msg, dnsfunc=dnsfunc)
        except Exception:
            ok = False
        print("%d %s" % (1 if ok else 0, os.path.basename(path)))
    return 0


def testmsg():
    tool = shutil.which("opendkim-testmsg") or "/usr/sbin/opendkim-testmsg"
    return tool if os.access(tool, os.X_OK) else None


def odsign(key, selector, domain, outdir, files):
    tool = testmsg()
    if tool is None:
        return SKIP
    for path in files:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            r = subprocess.run([tool, "-C", "-d", domain, "-k", key, "-s", selector], stdin=f,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if r.returncode != 0:
            print("err %s %s" % (name, r.stderr.decode(errors="replace").strip().replace("\n", " ")))
            continue
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(r.stdout)
        print("ok " + name)
    return 0


def odverify(zonedata, files):
    tool = testmsg()
    if tool is None:
        return SKIP
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import dns_peer  # the unbound configuration of the DNS tests

    unbound = dns_peer.find_unbound()
    if unbound is None:
        return SKIP
    tmp = tempfile.mkdtemp(prefix="dkim_od.")
    proc = None
    try:
        if subprocess.run(["ip", "link", "set", "lo", "up"], check=False).returncode != 0:
            return SKIP
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w", encoding="ascii") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        if subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=False).returncode != 0:
            return SKIP
        conf = dns_peer.write_config(tmp, 53, zonedata)
        log = open(os.path.join(tmp, "unbound.log"), "w")
        proc = subprocess.Popen([unbound, "-d", "-c", conf], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        for _ in range(200):
            if proc.poll() is not None or dns_peer.answers(53, "example.com."):
                break
            time.sleep(0.05)
        if proc.poll() is not None:
            return SKIP
        for path in files:
            with open(path, "rb") as f:
                r = subprocess.run([tool], stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   check=False, timeout=120)
            print("%d %s" % (r.returncode, os.path.basename(path)), flush=True)
            if r.returncode != 0:
                sys.stderr.write(r.stderr.decode(errors="replace"))
        return 0
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


def txtwire(zonedata, names):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import dns_peer

    try:
        import dns.message
        import dns.query
        import dns.rdatatype
    except ImportError:
        return SKIP
    if dns_peer.find_unbound() is None:
        return SKIP
    server = dns_peer.Server(zonedata)
    try:
        for name in names:
            # EDNS0 so that large records are not truncated.
            q = dns.message.make_query(name, "TXT", use_edns=0, payload=4096)
            reply = dns.query.udp(q, "127.0.0.1", port=server.port, timeout=10)
            parts = [name]
            for rrset in reply.answer:
                if rrset.rdtype == dns.rdatatype.TXT:
                    parts.extend(rd.to_wire().hex() for rd in rrset)
            print(" ".join(parts))
    finally:
        server.stop()
    return 0


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == "genkey" and len(args) == 2:
        return genkey(*args)
    if cmd == "pysign" and len(args) >= 6:
        return pysign(*args[:6], args[6:])
    if cmd == "pyverify" and len(args) >= 1:
        return pyverify(args[0], args[1:])
    if cmd == "odsign" and len(args) >= 4:
        return odsign(*args[:4], args[4:])
    if cmd == "txtwire" and len(args) >= 1:
        return txtwire(args[0], args[1:])
    if cmd == "odverify" and len(args) >= 1:
        return odverify(args[0], args[1:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
