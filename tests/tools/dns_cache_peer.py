#!/usr/bin/env python3
"""dnspython as the peer of the answer cache's record tests.

  dns_cache_peer.py rrsets
      Prints a fixed set of RRsets, each as
        MSG <hex>      a response whose answer section holds the RRset,
                       written by dnspython with name compression
        RR <owner hex> <type> <ttl> <rdata hex>
                       one line per record, the data in uncompressed wire
                       form (names written out, case kept)
        END
"""

import sys

import dns.flags
import dns.message
import dns.name
import dns.rdatatype
import dns.rrset

RRSETS = [
    ("www.example.com.", 300, "A", ["192.0.2.1", "192.0.2.2"]),
    ("v6.Example.com.", 60, "AAAA", ["2001:db8::1"]),
    ("example.com.", 86400, "NS", ["ns1.example.com.", "NS2.example.net."]),
    ("alias.example.com.", 120, "CNAME", ["www.example.com."]),
    ("example.com.", 3600, "SOA", ["ns1.example.com. hostmaster.example.com. 2024010101 7200 900 1209600 300"]),
    ("example.com.", 600, "MX", ["10 example.com.", "20 mx.other.org."]),
    ("_sip._tcp.example.com.", 900, "SRV", ["5 10 5060 sip.example.com."]),
    ("example.com.", 30, "TXT", ['"v=spf1 -all"', '"one" "two" "three"']),
    ("1.2.0.192.in-addr.arpa.", 7200, "PTR", ["host.example.com."]),
    # dnspython keeps MINFO as generic data (written without compression).
    ("example.com.", 100, "MINFO", [r"\# 39 0561646d696e076578616d706c6503636f6d00066572726f7273076578616d706c6503636f6d00"]),
    ("example.com.", 100, "HINFO", ['"PC" "Linux"']),
    ("example.com.", 100, "NAPTR", ['100 10 "U" "E2U+sip" "!^.*$!sip:info@example.com!" .']),
    ("example.com.", 100, "CAA", ['0 issue "ca.example.net"']),
    ("example.com.", 100, "SPF", ['"v=spf1 mx -all"']),
    ("big.example.com.", 100, "TXT", ['"' + "x" * 250 + '" "' + "y" * 250 + '"']),
]


def rrsets():
    out = []
    for owner, ttl, rdtype, texts in RRSETS:
        rrset = dns.rrset.from_text(owner, ttl, "IN", rdtype, *texts)
        msg = dns.message.make_response(dns.message.make_query(owner, rdtype))
        msg.flags |= dns.flags.AA
        msg.answer.append(rrset)
        out.append("MSG " + msg.to_wire().hex())
        for rd in rrset:
            data = rd.to_wire().hex() or "-"
            out.append(f"RR {rrset.name.to_wire().hex()} {int(rrset.rdtype)} {rrset.ttl} {data}")
        out.append("END")
    print("\n".join(out))


def main():
    if len(sys.argv) != 2 or sys.argv[1] != "rrsets":
        print(__doc__, file=sys.stderr)
        return 2
    rrsets()
    return 0


if __name__ == "__main__":
    sys.exit(main())
