#!/usr/bin/env python3
"""A scripted DNS server for resolver tests.

  dns_script_peer.py
      Binds 127.0.0.1 on a free port for UDP and TCP, prints the port, and
      answers until standard input ends. What it does depends on the first
      label of the question name:

      tc        without EDNS0: an empty reply with TC set; with EDNS0: the
                answer A 192.0.2.7
      formerr   with EDNS0: FORMERR (no OPT); without: A 192.0.2.8
      servfail  SERVFAIL
      refused   REFUSED
      silent    no reply at all
      forge     first three forged replies (wrong identifier, wrong
                question, right everything but sent from another port),
                a datagram that is not DNS, a 5000-byte datagram, then the
                real answer A 192.0.2.9
      count     A 10.0.0.N where N counts the queries for that exact name
      noedns    A 192.0.2.11 without OPT, whatever the request carried
      alias     CNAME to b.<name>, CNAME from there to c.<name>, and
                c.<name> A 192.0.2.12
      loop      CNAME to b.<name> and from b.<name> back to <name>
      stray     an A record for an unrelated name beside the answer
      ooz       a root that turns hostile, for iterative resolution: the
                first query of the name gets a referral to its parent zone
                with glue pointing back here; the second a referral to the
                name's own zone whose only name server lies outside the
                parent zone ("ns.evil."), with glue for it pointing back
                here; any later query the answer A 192.0.2.66 (which a
                resolver only gets by believing that glue)
      anything else: NXDOMAIN

  Names for the TCP transport; over UDP each of them gets an empty reply
  with TC set, with or without EDNS0. Over TCP:

      tconly    A 192.0.2.20
      tcpstall  reads the request and never answers (the connection stays
                open until standard input ends)
      tcpclose  reads the request and closes without a reply
      tcphalf   the length prefix and half of the reply, then closes
      tcpzero   a length prefix of 0
      tcpwrong  the answer to another name under the request's identifier
      tcpnoqr   the request sent back as it came (not a response)
      tcptwice  the answer A 192.0.2.21 twice on the same connection
      tcptc     a reply with TC set and no records
      tcpformerr  FORMERR without OPT, whatever the request carried

  Every query received is also logged on standard error as
  "<name> <type> edns=<0|1>", with " tcp" appended for TCP.

Exit status 77 when dnspython is missing, so the caller can skip.
"""

import select
import socket
import struct
import sys

SKIP = 77


def main():
    try:
        import dns.flags
        import dns.message
        import dns.name
        import dns.rcode
        import dns.rrset
    except ImportError:
        sys.stderr.write("dns_script_peer: dnspython is not installed\n")
        return SKIP

    # One port for both transports: retry until a free UDP port is also
    # free for TCP.
    for _ in range(50):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            lsn.bind(("127.0.0.1", sock.getsockname()[1]))
            break
        except OSError:
            sock.close()
            lsn.close()
    lsn.listen(16)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    counts = {}
    held = []

    def answer(q, addr, rdata, edns):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        name = q.question[0].name
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", rdata))
        if not edns:
            r.use_edns(False)
        return r

    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def serve_tcp(conn):
        conn.settimeout(10)
        try:
            head = read_exact(conn, 2)
            if head is None:
                conn.close()
                return
            data = read_exact(conn, struct.unpack("!H", head)[0])
            if data is None:
                conn.close()
                return
            q = dns.message.from_wire(data)
        except Exception:
            conn.close()
            return
        qname = q.question[0].name
        label = qname.labels[0].decode("ascii", "replace").lower() if qname.labels else ""
        edns = q.edns >= 0
        sys.stderr.write(f"{qname} {q.question[0].rdtype} edns={int(edns)} tcp\n")
        sys.stderr.flush()

        def framed(wire):
            return struct.pack("!H", len(wire)) + wire

        if label == "tcpstall":
            held.append(conn)
            return
        if label == "tcpclose":
            conn.close()
            return
        if label == "tcpzero":
            conn.sendall(b"\x00\x00")
            conn.close()
            return
        if label == "tcpnoqr":
            conn.sendall(framed(data))
            conn.close()
            return
        if label == "tcpwrong":
            other_q = dns.message.make_query("other." + str(qname), "A", use_edns=0 if edns else False)
            other_q.id = q.id
            r = answer(other_q, None, "198.51.100.4", edns)
        elif label == "tcpformerr":
            r = dns.message.make_response(q)
            r.use_edns(False)
            r.set_rcode(dns.rcode.FORMERR)
        elif label == "tcptc":
            r = dns.message.make_response(q)
            r.flags |= dns.flags.TC | dns.flags.RA
        else:
            r = answer(q, None, "192.0.2.21" if label == "tcptwice" else "192.0.2.20", edns)
        wire = framed(r.to_wire())
        if label == "tcphalf":
            conn.sendall(wire[: len(wire) // 2])
        elif label == "tcptwice":
            conn.sendall(wire + wire)
        else:
            conn.sendall(wire)
        conn.close()

    while True:
        ready, _, _ = select.select([sock, lsn, sys.stdin], [], [])
        if sys.stdin in ready:
            if not sys.stdin.readline():
                return 0
        if lsn in ready:
            conn, _ = lsn.accept()
            serve_tcp(conn)
        if sock not in ready:
            continue
        data, addr = sock.recvfrom(65535)
        try:
            q = dns.message.from_wire(data)
        except Exception:
            continue
        qname = q.question[0].name
        label = qname.labels[0].decode("ascii", "replace").lower() if qname.labels else ""
        edns = q.edns >= 0
        sys.stderr.write(f"{qname} {q.question[0].rdtype} edns={int(edns)}\n")
        sys.stderr.flush()
        if label == "silent":
            continue
        if label == "tconly" or label.startswith("tcp"):
            r = dns.message.make_response(q)
            r.flags |= dns.flags.TC | dns.flags.RA
        elif label == "tc":
            if edns:
                r = answer(q, addr, "192.0.2.7", True)
            else:
                r = dns.message.make_response(q)
                r.flags |= dns.flags.TC | dns.flags.RA
        elif label == "formerr":
            if edns:
                r = dns.message.make_response(q)
                r.use_edns(False)
                r.set_rcode(dns.rcode.FORMERR)
            else:
                r = answer(q, addr, "192.0.2.8", False)
        elif label in ("servfail", "refused"):
            r = dns.message.make_response(q)
            r.flags |= dns.flags.RA
            r.set_rcode(dns.rcode.SERVFAIL if label == "servfail" else dns.rcode.REFUSED)
        elif label == "forge":
            real = answer(q, addr, "192.0.2.9", edns)
            wrong_id = answer(q, addr, "198.51.100.1", edns)
            wrong_id.id = (q.id + 1) & 0xFFFF
            sock.sendto(wrong_id.to_wire(), addr)
            other_q = dns.message.make_query("other." + str(qname), "A", use_edns=0 if edns else False)
            other_q.id = q.id
            wrong_q = answer(other_q, addr, "198.51.100.2", edns)
            sock.sendto(wrong_q.to_wire(), addr)
            wrong_port = answer(q, addr, "198.51.100.3", edns)
            other.sendto(wrong_port.to_wire(), addr)
            sock.sendto(b"\x00\x01not a dns message", addr)
            sock.sendto(real.to_wire()[:12] + b"\x00" * 4988, addr)
            r = real
        elif label == "count":
            key = str(qname).lower()
            counts[key] = counts.get(key, 0) + 1
            r = answer(q, addr, f"10.0.0.{counts[key]}", edns)
        elif label == "ooz":
            key = str(qname).lower()
            counts[key] = counts.get(key, 0) + 1
            if counts[key] >= 3:
                r = answer(q, addr, "192.0.2.66", edns)
            else:
                r = dns.message.make_response(q)
                r.flags &= ~dns.flags.AA
                zone = qname.parent() if counts[key] == 1 else qname
                host = dns.name.from_text("ns", zone) if counts[key] == 1 else dns.name.from_text("ns.evil.")
                r.authority.append(dns.rrset.from_text(zone, 300, "IN", "NS", str(host)))
                r.additional.append(dns.rrset.from_text(host, 300, "IN", "A", "127.0.0.1"))
                if not edns:
                    r.use_edns(False)
        elif label in ("alias", "loop", "stray"):
            r = dns.message.make_response(q)
            r.flags |= dns.flags.RA
            b = dns.name.from_text("b", qname)
            c = dns.name.from_text("c", qname)
            if label == "alias":
                r.answer.append(dns.rrset.from_text(qname, 300, "IN", "CNAME", b.to_text()))
                r.answer.append(dns.rrset.from_text(b, 300, "IN", "CNAME", c.to_text()))
                r.answer.append(dns.rrset.from_text(c, 300, "IN", "A", "192.0.2.12"))
            elif label == "loop":
                r.answer.append(dns.rrset.from_text(qname, 300, "IN", "CNAME", b.to_text()))
                r.answer.append(dns.rrset.from_text(b, 300, "IN", "CNAME", qname.to_text()))
            else:
                r.answer.append(dns.rrset.from_text(qname, 300, "IN", "A", "192.0.2.13"))
                r.answer.append(dns.rrset.from_text("victim.example.", 300, "IN", "A", "198.51.100.66"))
        elif label == "noedns":
            r = answer(q, addr, "192.0.2.11", False)
        else:
            r = dns.message.make_response(q)
            r.flags |= dns.flags.RA
            r.set_rcode(dns.rcode.NXDOMAIN)
        if not edns:
            r.use_edns(False)
        sock.sendto(r.to_wire(), addr)


if __name__ == "__main__":
    sys.exit(main())
