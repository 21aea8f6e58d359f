#!/usr/bin/env python3
"""dnspython as the DNS wire-format peer of the resolver's tests.

  dns_wire_peer.py build
      Builds a fixed set of messages (compression, CNAME chains, EDNS0
      options, SRV, NAPTR, SOA, MX, TXT, AAAA records) and prints each as
      "MSG <hex>" followed by its records and "END".
  dns_wire_peer.py check
      Reads one hex message per line on standard input and prints, for
      each, either "ERR <exception>" or its records followed by "END".

Records are listed one per line in wire order (dnspython's
one_rr_per_rrset reading). Record lines: "RR <section> <owner hex> <type> <class> <ttl> <rdata hex>"
with section 0 question, 1 answer, 2 authority, 3 additional, the owner and
the data in uncompressed wire form (names inside the data decompressed,
case kept), and for the OPT record "OPT <udp size> <ttl flags> <options
hex>" (each option as code, length, value).
"""

import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def records(msg):
    out = []
    for sec, rrsets in enumerate((msg.question, msg.answer, msg.authority, msg.additional)):
        for rrset in rrsets:
            owner = rrset.name.to_wire().hex()
            if sec == 0:
                out.append(f"RR 0 {owner} {int(rrset.rdtype)} {int(rrset.rdclass)} 0 -")
                continue
            for rd in rrset:
                data = rd.to_wire().hex() or "-"
                out.append(f"RR {sec} {owner} {int(rrset.rdtype)} {int(rrset.rdclass)} {rrset.ttl} {data}")
    if msg.edns >= 0:
        opts = b""
        for opt in msg.options:
            value = opt.to_wire()
            opts += int(opt.otype).to_bytes(2, "big") + len(value).to_bytes(2, "big") + value
        ttl = (((msg.rcode() >> 4) & 0xFF) << 24) | (msg.edns << 16) | (msg.ednsflags & 0xFFFF)
        out.append(f"OPT {msg.payload} {ttl} {opts.hex() or '-'}")
    return out


def rrset(name, ttl, rdtype, *texts):
    return dns.rrset.from_text(name, ttl, "IN", rdtype, *texts)


def build():
    msgs = []

    # A five-record A answer.
    q = dns.message.make_query("five.example.com.", "A", use_edns=0, payload=1232)
    r = dns.message.make_response(q)
    r.answer.append(rrset("five.example.com.", 60, "A", *[f"192.0.2.{i}" for i in range(1, 6)]))
    msgs.append(r)

    # A CNAME chain q -> a -> b with A records of b, an A of b placed before
    # the aliases, authority NS and additional glue that compress.
    q = dns.message.make_query("q.example.com.", "A")
    r = dns.message.make_response(q)
    r.answer.append(rrset("b.example.com.", 30, "A", "192.0.2.99"))
    r.answer.append(rrset("q.example.com.", 300, "CNAME", "a.example.com."))
    r.answer.append(rrset("a.example.com.", 200, "CNAME", "b.example.com."))
    r.answer.append(rrset("b.example.com.", 100, "A", "192.0.2.7", "192.0.2.8"))
    r.authority.append(rrset("example.com.", 3600, "NS", "ns1.example.com.", "ns2.Example.COM."))
    r.additional.append(rrset("ns1.example.com.", 3600, "A", "192.0.2.53"))
    r.additional.append(rrset("ns2.example.com.", 3600, "AAAA", "2001:db8::53"))
    msgs.append(r)

    # MX, SRV, NAPTR, SOA, TXT with EDNS0 options and the DO bit.
    q = dns.message.make_query("example.com.", "ANY", use_edns=0, payload=4096, want_dnssec=True,
                               options=[dns.edns.GenericOption(3, b"nsid-value"),
                                        dns.edns.GenericOption(65001, b""),
                                        dns.edns.GenericOption(2, b"\x00\x00\x0e\x10")])
    r = dns.message.make_response(q)
    r.answer.append(rrset("example.com.", 300, "MX", "10 mail.example.com.", "20 mx.backup.example.net."))
    r.answer.append(rrset("_sip._udp.example.com.", 300, "SRV", "10 60 5060 sip.example.com."))
    r.answer.append(rrset("example.com.", 300, "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp.example.com.'))
    r.answer.append(rrset("example.com.", 300, "TXT", '"v=spf1 -all"', '"a" "b\\"c" ""'))
    r.authority.append(rrset("example.com.", 900, "SOA",
                             "ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300"))
    r.use_edns(0, dns.flags.DO, 4096, options=[dns.edns.GenericOption(3, b"srv1")])
    msgs.append(r)

    # NXDOMAIN with an SOA and an extended rcode carried in the OPT record.
    q = dns.message.make_query("nope.example.org.", "TXT")
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.BADVERS)
    r.authority.append(rrset("example.org.", 60, "SOA", "a.example.org. b.example.org. 1 2 3 4 5"))
    msgs.append(r)

    # Twenty compressible names.
    q = dns.message.make_query("list.example.com.", "PTR")
    r = dns.message.make_response(q)
    r.answer.append(rrset("list.example.com.", 60, "PTR", *[f"h{i}.list.example.com." for i in range(20)]))
    msgs.append(r)

    # A query (no answers) with odd label bytes.
    msgs.append(dns.message.make_query(dns.name.from_text("we\\.ird\\032name.\\255.example."), "AAAA"))

    for m in msgs:
        wire = m.to_wire()
        print("MSG " + wire.hex())
        for line in records(dns.message.from_wire(wire, one_rr_per_rrset=True)):
            print(line)
        print("END")


def check():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = dns.message.from_wire(bytes.fromhex(line), one_rr_per_rrset=True)
            lines = records(msg)
        except Exception as e:  # every parse failure counts as a rejection
            print(f"ERR {type(e).__name__}")
            continue
        for l in lines:
            print(l)
        print("END")


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("build", "check"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    build() if sys.argv[1] == "build" else check()
