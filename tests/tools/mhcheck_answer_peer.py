#!/usr/bin/env python3
"""Answers the header check's DNS and SPF questions from a local unbound.

  mhcheck_answer_peer.py DATA

Starts unbound on 127.0.0.1 (a free port) with the local data of DATA (see
dns_peer.py), prints "READY", then answers one question per input line:

  A|MX|NS|TXT <name>   ->  "OK" followed by a tab and each record
  PTR <forward IPv4>   ->  (A: dotted IPs; MX, NS, PTR: names without the
                            final dot; TXT: the character-strings of one
                            record joined), "OK" alone when the name has no
                            record of the type
  SPF <domain> <ip>    ->  "SPF" tab and spf.check2's result word

The SPF check runs python3-spf against the same unbound. Input ends at EOF;
unbound is then stopped. Exit status 77 when unbound, dnspython or
python3-spf is missing, so the caller can skip.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SKIP = 77


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        import dns.resolver
        import dns.reversename
        import spf
    except ImportError as e:
        sys.stderr.write(f"mhcheck_answer_peer: {e}\n")
        return SKIP
    import dns_peer

    if dns_peer.find_unbound() is None:
        sys.stderr.write("mhcheck_answer_peer: unbound is not installed\n")
        return SKIP
    server = dns_peer.Server(argv[1])
    try:
        res = dns.resolver.Resolver(configure=False)
        res.nameservers = ["127.0.0.1"]
        res.port = server.port
        res.timeout = 10
        res.lifetime = 30
        res.search = []
        dns.resolver.default_resolver = res
        print("READY", flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            kind = words[0]
            if kind == "SPF" and len(words) == 3:
                result, _explanation = spf.check2(i=words[2], s="postmaster@" + words[1],
                                                  h=words[1], timeout=30)
                print("SPF\t" + result, flush=True)
                continue
            if kind not in ("A", "MX", "NS", "TXT", "PTR") or len(words) != 2:
                print("ERR", flush=True)
                continue
            name = words[1]
            if kind == "PTR":
                name = dns.reversename.from_address(name).to_text()
            try:
                answer = res.resolve(name, kind, raise_on_no_answer=False)
                rrset = answer.rrset or []
            except dns.resolver.NXDOMAIN:
                rrset = []
            out = []
            for rr in rrset:
                if kind == "A":
                    out.append(rr.address)
                elif kind == "MX":
                    out.append(rr.exchange.to_text().rstrip("."))
                elif kind in ("NS", "PTR"):
                    out.append(rr.target.to_text().rstrip("."))
                else:
                    out.append(b"".join(rr.strings).decode("utf-8", "replace"))
            print("\t".join(["OK"] + out), flush=True)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
