#!/usr/bin/env python3
"""The RFC 7208 and RFC 4408 SPF test suites shipped with python3-spf, as a
DNS peer and a reference evaluator.

  spf_suite_peer.py cases SUITE
      For every scenario of SUITE ("rfc7208" or "rfc4408") serves its zone
      data (see serve) and evaluates every test with python3-spf's
      spf.check2 against that server. Prints one line per test, fields
      separated by tabs:
        INDEX NAME HOST MAILFROM HELO EXPECTED PYSPF
      INDEX is the scenario number, EXPECTED the suite's accepted results
      joined with "|", PYSPF python3-spf's result.
  spf_suite_peer.py serve SUITE INDEX
      Serves the zone data of scenario INDEX with a dnspython-based UDP
      server on 127.0.0.1 (a free port), prints the port, and serves until
      standard input ends.

Zone data as the suite's drivers read it: a name's SPF (type 99) records
also serve as its TXT records when it has no TXT record of its own; a
TIMEOUT entry answers every question for the name with SERVFAIL (a
temporary failure the client sees at once, with no wait). Names without
data answer NXDOMAIN; names with data but not of the type asked answer
with no records.

Exit status 77 when python3-spf, dnspython or PyYAML is missing.
"""

import gzip
import os
import socket
import sys
import threading

SKIP = 77
DOC = "/usr/share/doc/python3-spf/"

try:
    import yaml
    import dns.message
    import dns.name
    import dns.flags
    import dns.rdatatype
    import dns.rcode
    import dns.rrset
    import dns.resolver
    import spf
except ImportError:
    sys.exit(SKIP)


def scenarios(suite):
    with gzip.open(DOC + suite + "-tests.yml.gz", "rt", encoding="utf-8") as f:
        return [s for s in yaml.safe_load_all(f) if s]


def zone(scenario):
    """{lower-case name: [(type, value) or "TIMEOUT", ...]} in the suite's
    order; SPF entries also serve as TXT when the name has no TXT entry."""
    out = {}
    for name, recs in (scenario.get("zonedata") or {}).items():
        entries = out.setdefault(name.lower().rstrip("."), [])
        for r in recs or []:
            if isinstance(r, str):
                entries.append(r)
                continue
            for t, v in r.items():
                entries.append((t, v))
    for entries in out.values():
        if not any(e[0] == "TXT" for e in entries if isinstance(e, tuple)):
            entries.extend([("TXT", e[1]) for e in entries if isinstance(e, tuple) and e[0] == "SPF"])
    return out


def quote(s):
    if isinstance(s, bytes):
        s = s.decode("latin-1")
    out = []
    for ch in s:
        o = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif o < 32 or o > 126:
            out.append("\\%03d" % (o & 0xFF))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def rdata_text(t, v):
    if t in ("TXT", "SPF"):
        parts = v if isinstance(v, list) else [v]
        return " ".join(quote(p) for p in parts) if parts else '""'
    if t == "MX":
        return "%d %s." % (v[0], v[1].rstrip("."))
    if t in ("PTR", "CNAME"):
        return v.rstrip(".") + "."
    return str(v)


def records(z, name, tname):
    """(status, type, [values]): status "nx", "fail" or "ok"."""
    entries = z.get(name)
    if entries is None:
        return "nx", tname, []
    found, values, rtype = False, [], tname
    for e in entries:
        if e == "TIMEOUT":
            if not found:
                return "fail", tname, []
            continue
        if not isinstance(e, tuple):
            continue
        t, v = e
        if t == tname or (t == "CNAME" and tname != "CNAME"):
            if v != "NONE":  # the suite's marker for "no record of this type"
                found, rtype = True, t
                values.append(v)
    return "ok", rtype, values


def answer(z, query):
    q = query.question[0]
    reply = dns.message.make_response(query)
    reply.flags |= dns.flags.AA
    name = q.name.to_text().rstrip(".").lower()
    tname = dns.rdatatype.to_text(q.rdtype)
    owner = q.name
    for _ in range(8):  # follow a short CNAME chain inside the zone data
        status, rtype, values = records(z, name, tname)
        if status == "nx":
            if not reply.answer:
                reply.set_rcode(dns.rcode.NXDOMAIN)
            return reply
        if status == "fail":
            reply.set_rcode(dns.rcode.SERVFAIL)
            return reply
        texts = []
        for v in values:
            try:
                texts.append(rdata_text(rtype, v))
            except (TypeError, ValueError, IndexError):
                pass
        if not texts:
            return reply
        try:
            reply.answer.append(dns.rrset.from_text_list(owner, 300, "IN", rtype, texts))
        except Exception:  # data the suite means to be malformed
            reply.set_rcode(dns.rcode.SERVFAIL)
            return reply
        if rtype != "CNAME" or tname == "CNAME":
            return reply
        owner = dns.name.from_text(values[0])
        name = values[0].rstrip(".").lower()
    return reply


class Server:
    def __init__(self, z):
        self.z = z
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                query = dns.message.from_wire(data)
                wire = answer(self.z, query).to_wire(max_size=65535)
                if len(wire) > 512 and not query.edns >= 0:
                    r = answer(self.z, query)
                    r.flags |= dns.flags.TC
                    r.answer = []
                    wire = r.to_wire()
                self.sock.sendto(wire, peer)
            except Exception:
                pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def cases(suite):
    for index, sc in enumerate(scenarios(suite)):
        server = Server(zone(sc))
        res = dns.resolver.Resolver(configure=False)
        res.nameservers = ["127.0.0.1"]
        res.port = server.port
        res.lifetime = 5
        dns.resolver.default_resolver = res
        spf.DNSLookup = spf.DNSLookup_dnspython
        for name, t in sorted(sc["tests"].items()):
            expected = t["result"] if isinstance(t["result"], list) else [t["result"]]
            try:
                got = spf.check2(i=t["host"], s=t.get("mailfrom", ""), h=t.get("helo", ""),
                                 querytime=0, timeout=10)[0]
            except Exception as e:  # a driver failure is reported as a result
                got = "exception:" + type(e).__name__
            print("\t".join([str(index), name, t["host"], t.get("mailfrom", ""), t.get("helo", ""),
                             "|".join(expected), got]))
        server.close()
    return 0


def serve(suite, index):
    server = Server(zone(scenarios(suite)[index]))
    print(server.port, flush=True)
    sys.stdin.read()
    server.close()
    return 0


def main(argv):
    # Record sets are Python sets: a fixed hash seed keeps the order of
    # answers (and so the suite's order-dependent results) the same each run.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable] + argv)
    if len(argv) == 3 and argv[1] == "cases":
        return cases(argv[2])
    if len(argv) == 4 and argv[1] == "serve":
        return serve(argv[2], int(argv[3]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
