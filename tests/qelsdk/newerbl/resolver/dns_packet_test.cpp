// The packet builder: section rules, compression, rollback on a full buffer,
// OPT records; re-building the replies captured from unbound byte for byte,
// and dnspython reading what it builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_test_util.h"

namespace {

using dns_test::Bytes;
using dns_test::Dn;
using dns_test::U16;
using dns_test::U32;

// A record of plain memory (names uncompressed in its data).
struct PlainRr {
  dns_rr rr;
  // Holds the bytes that rr.dnsrr_dptr and rr.dnsrr_dend point into, so it must not change or go
  // away while rr is in use.
  std::string data;
  PlainRr(const std::string& owner, int type, std::string d, int32_t ttl = 60) : data(std::move(d)) {
    std::memset(&rr, 0, sizeof rr);
    const std::string dn = Dn(owner);
    // The wire name ends with its own zero byte, so copying dn.size() bytes brings the terminator
    // along.
    std::memcpy(rr.dnsrr_dn, dn.data(), dn.size());
    rr.dnsrr_typ = type;
    rr.dnsrr_cls = DNS_C_IN;
    rr.dnsrr_ttl = ttl;
    rr.dnsrr_dsz = static_cast<unsigned>(data.size());
    rr.dnsrr_dptr = Bytes(data);
    rr.dnsrr_dend = Bytes(data) + data.size();
  }
  // A copied rr would still point into the data of the object it came from. Declaring this also
  // removes the implicit move, so a container has to hold these records through pointers.
  PlainRr(const PlainRr&) = delete;
};

// A packet under construction together with its memory. The 16 bytes of 0xee past the stated size
// are guards that a test can check for overruns. pk points into buf, so a copy of a Builder would
// still write to the first one's buffer.
struct Builder {
  std::vector<dnsc_t> buf;
  dns_packet pk;
  explicit Builder(const std::string& qname, unsigned size = 512, int qtype = DNS_T_A) : buf(size + 16, 0xee) {
    const std::string q = Dn(qname);
    EXPECT_GT(dns_initpacket(&pk, buf.data(), size, Bytes(q), qtype, DNS_C_IN), 0);
  }
  // Returns what has been written so far, from the header up to the write position, so it can be
  // taken between two records as a snapshot.
  std::string Wire() const {
    return std::string(reinterpret_cast<const char*>(pk.dnspk_pkt), static_cast<size_t>(pk.dnspk_cur - pk.dnspk_pkt));
  }
  // Reads one of the four 16-bit big-endian counts that start at header offset 4: slot 0 is the
  // question, 1 the answer, 2 the authority and 3 the additional section.
  int Count(int slot) const { return pk.dnspk_pkt[4 + 2 * slot] << 8 | pk.dnspk_pkt[5 + 2 * slot]; }
};

TEST(DnsPacket, StartAndCompressOwners) {
  const std::string q = Dn("abc");  // 5 bytes
  std::vector<dnsc_t> buf(64);
  dns_packet pk;
  // Header 12, name 5, type and class 4 make the 21 bytes that the next call returns, yet the
  // smallest buffer accepted is 28 bytes. The room asked for is thus larger than the room used.
  EXPECT_EQ(dns_initpacket(&pk, buf.data(), 27, Bytes(q), DNS_T_A, DNS_C_IN), DNS_E_NOBUFS);
  EXPECT_EQ(dns_initpacket(&pk, buf.data(), 28, Bytes(q), DNS_T_A, DNS_C_IN), 21);
  EXPECT_EQ(dns_initpacket(&pk, buf.data(), 11, Bytes(q), DNS_T_A, DNS_C_IN), DNS_E_NOBUFS);
  EXPECT_EQ(dns_initpacket(nullptr, buf.data(), 64, Bytes(q), DNS_T_A, DNS_C_IN), DNS_E_INVAL);

  Builder b("example.com");
  const size_t qend = b.Wire().size();
  PlainRr same("EXAMPLE.com", DNS_T_A, "\x01\x02\x03\x04");
  // The owner matches the question name in spite of its case and shrinks to a 2-byte pointer to
  // offset 12. Type, class, TTL and data length take 10 bytes, the address 4. The null parser says
  // that the record's data is plain memory.
  ASSERT_EQ(dns_addrr(&b.pk, nullptr, &same.rr), 2 + 10 + 4);
  EXPECT_EQ(b.Wire().substr(qend, 2), std::string("\xc0\x0c", 2));
  PlainRr www("www.example.com", DNS_T_A, "\x01\x02\x03\x04");
  ASSERT_EQ(dns_addrr(&b.pk, nullptr, &www.rr), 4 + 2 + 10 + 4);
  // The first record took 16 bytes, so the second starts at qend + 16 = 45. It writes the label
  // "www" and points to offset 12 for the rest.
  EXPECT_EQ(b.Wire().substr(qend + 16, 6), std::string("\x03www\xc0\x0c", 6));
  // A name under "www.example.com" now compresses against the new entry.
  PlainRr deeper("a.www.example.com", DNS_T_A, "\x01\x02\x03\x04");
  const size_t at = b.Wire().size();
  ASSERT_EQ(dns_addrr(&b.pk, nullptr, &deeper.rr), 2 + 2 + 10 + 4);
  // The pointer goes to offset 45, where "www" was written, and not to the question. Offsets below
  // 256 leave the first pointer byte at 0xc0.
  EXPECT_EQ(b.Wire().substr(at, 4), std::string("\x01" "a\xc0", 3) + static_cast<char>(qend + 16));
  EXPECT_EQ(b.Count(1), 3);
}

TEST(DnsPacket, SectionRules) {
  Builder b("q.example");
  PlainRr a("q.example", DNS_T_A, "\x01\x02\x03\x04");
  PlainRr cname1("q.example", DNS_T_CNAME, Dn("r.example"));
  PlainRr cname2("r.example", DNS_T_CNAME, Dn("s.example"));
  // In the answer section aliases come first: two CNAMEs and then an A are accepted, while a CNAME
  // after the A is refused.
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &cname1.rr), 0);
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &cname2.rr), 0);
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &a.rr), 0);
  EXPECT_EQ(b.pk.dnspk_nalias, 2u);
  EXPECT_EQ(dns_addrr(&b.pk, nullptr, &cname1.rr), DNS_E_PROTOCOL);  // CNAME after an A
  // Moves the builder on to the named section and returns that section. The records added next are
  // counted there and follow that section's rules.
  ASSERT_EQ(dns_end_section(&b.pk, DNS_S_NS), DNS_S_NS);
  PlainRr soa("example", DNS_T_SOA, Dn("ns.example") + Dn("h.example") + std::string(20, '\x01'));
  PlainRr ns("example", DNS_T_NS, Dn("ns.example"));
  EXPECT_EQ(dns_addrr(&b.pk, nullptr, &a.rr), DNS_E_PROTOCOL);
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &soa.rr), 0);
  EXPECT_EQ(dns_addrr(&b.pk, nullptr, &soa.rr), DNS_E_PROTOCOL);  // only as the first one
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &ns.rr), 0);
  ASSERT_EQ(dns_end_section(&b.pk, DNS_S_AR), DNS_S_AR);
  // The additional section has no such order: the CNAME and the SOA refused above are both
  // accepted here.
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &cname1.rr), 0);
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &soa.rr), 0);
  EXPECT_EQ(dns_end_section(&b.pk, 5), DNS_E_INVAL);
  ASSERT_EQ(dns_end_section(&b.pk, DNS_S_ALL), DNS_S_ALL);
  EXPECT_NE(b.pk.dnspk_pkt[2] & DNS_HF1_QR, 0);
  // Once the packet is finished with DNS_S_ALL, adding gives DNS_E_BADQUERY. Going back to the
  // question section below changes the error to DNS_E_PROTOCOL, as that section takes no records
  // from dns_addrr.
  EXPECT_EQ(dns_addrr(&b.pk, nullptr, &a.rr), DNS_E_BADQUERY);
  // Refused records are not counted: two CNAMEs and an A, then SOA and NS, then CNAME and SOA.
  EXPECT_EQ(b.Count(1), 3);
  EXPECT_EQ(b.Count(2), 2);
  EXPECT_EQ(b.Count(3), 2);
  ASSERT_EQ(dns_end_section(&b.pk, DNS_S_QD), DNS_S_QD);
  EXPECT_EQ(dns_addrr(&b.pk, nullptr, &a.rr), DNS_E_PROTOCOL);

  // QR is set for NXDOMAIN without records, not for rcode 0 without them.
  Builder nx("n.example");
  // The low bits of header byte 3 hold the rcode. It has to be set before the packet is finished,
  // because that step decides about QR.
  nx.pk.dnspk_pkt[3] = DNS_R_NXDOMAIN;
  dns_end_section(&nx.pk, DNS_S_ALL);
  EXPECT_NE(nx.pk.dnspk_pkt[2] & DNS_HF1_QR, 0);
  Builder empty("n.example");
  dns_end_section(&empty.pk, DNS_S_ALL);
  EXPECT_EQ(empty.pk.dnspk_pkt[2] & DNS_HF1_QR, 0);
  // Data that does not have its type's form.
  Builder bad("x");
  // One byte follows the exchange name, which must end the MX data. The SOA below has 4 bytes
  // after its two names where 20 are needed.
  PlainRr mx_extra("x", DNS_T_MX, U16(1) + Dn("m") + "z");
  PlainRr soa_short("x", DNS_T_SOA, Dn("a") + Dn("b") + U32(1));
  PlainRr ns_ptr("x", DNS_T_NS, std::string("\xc0\x0c", 2));  // plain data may not point
  EXPECT_EQ(dns_addrr(&bad.pk, nullptr, &mx_extra.rr), DNS_E_PROTOCOL);
  EXPECT_EQ(dns_addrr(&bad.pk, nullptr, &soa_short.rr), DNS_E_PROTOCOL);
  EXPECT_EQ(dns_addrr(&bad.pk, nullptr, &ns_ptr.rr), DNS_E_PROTOCOL);
  EXPECT_EQ(bad.Count(1), 0);
}

TEST(DnsPacket, FullBufferRollsBackAndRetrySucceeds) {
  PlainRr mx("mail.example.com", DNS_T_MX, U16(10) + Dn("mx1.mail.example.com"));
  PlainRr srv("_s._tcp.example.com", DNS_T_SRV, U16(1) + U16(2) + U16(3) + Dn("t.mail.example.com"));
  // The smallest buffer for which everything fits, found by growing one
  // byte at a time; every smaller one fails each record without a trace.
  for (unsigned size = 40; size < 200; ++size) {
    // Each size starts with a fresh packet, so nothing is left over from the last try. The header
    // and question take 12 + 13 + 4 = 29 bytes and fit from the first size on.
    Builder b("example.com", size);
    const std::string before = b.Wire();
    // The size has to be asked for before the record is added, because adding it puts new names
    // into the table and changes what later names can point to.
    const int need_mx = dns_addrr_size(&b.pk, nullptr, &mx.rr);
    const int r1 = dns_addrr(&b.pk, nullptr, &mx.rr);
    if (r1 == DNS_E_NOBUFS) {
      EXPECT_EQ(b.Wire(), before) << "size " << size;
      // The name table must go back too. An entry left behind would let a later record point at
      // bytes that are no longer part of the packet.
      EXPECT_EQ(b.pk.dnspk_ndnl, 1u);
      EXPECT_GT(static_cast<unsigned>(need_mx), size - before.size());
      continue;
    }
    ASSERT_EQ(r1, need_mx) << "size " << size;
    const std::string mid = b.Wire();
    const unsigned ndnl = b.pk.dnspk_ndnl;
    const int need_srv = dns_addrr_size(&b.pk, nullptr, &srv.rr);
    const int r2 = dns_addrr(&b.pk, nullptr, &srv.rr);
    if (r2 == DNS_E_NOBUFS) {
      // A failed second record must leave the first one in place, with its bytes, its names and
      // its count of 1.
      EXPECT_EQ(b.Wire(), mid);
      EXPECT_EQ(b.pk.dnspk_ndnl, ndnl);
      EXPECT_EQ(b.Count(1), 1);
      continue;
    }
    ASSERT_EQ(r2, need_srv);
    // Both fit: the result reads back with its names intact.
    std::vector<std::string> lines;
    ASSERT_EQ(dns_test::ListRecords(b.Wire(), &lines), 0);
    // The question is listed as well, so two records make three lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(orlinde_test::Hex(Dn("t.mail.example.com"))), std::string::npos);
    for (size_t i = b.Wire().size(); i < b.buf.size(); ++i) ASSERT_EQ(b.buf[i], 0xee) << "wrote past the end";
    return;
  }
  FAIL() << "never fitted";
}

TEST(DnsPacket, OptRecords) {
  dns_xbuild xb;
  dnsc_t opts[300];
  EXPECT_EQ(dns_initxbuild(&xb, opts, sizeof opts, 1, 1232, 0, 0), DNS_E_NOSYS);
  // The flags may hold only the DO bit, 0x8000; 0x8001 has another one. The 70000 below does not
  // fit the 16-bit class field that carries the UDP size.
  EXPECT_EQ(dns_initxbuild(&xb, opts, sizeof opts, 0, 1232, 0, 0x8001), DNS_E_PROTOCOL);
  EXPECT_EQ(dns_initxbuild(&xb, opts, sizeof opts, 0, 70000, 0, 0), DNS_E_PROTOCOL);
  EXPECT_EQ(dns_initxbuild(&xb, nullptr, 10, 0, 1232, 0, 0), DNS_E_INVAL);
  ASSERT_EQ(dns_initxbuild(&xb, opts, 12, 0, 1232, 1, DNS_X_DO), 0);
  const std::string id = "abcd";
  dns_xr xr{DNS_XO_NSID, 4, Bytes(id), Bytes(id) + 4};
  ASSERT_EQ(dns_addxr(&xb, &xr), 0);
  EXPECT_EQ(dns_addxr(&xb, &xr), DNS_E_NOBUFS);  // 8 + 8 > 12
  dns_rr opt;
  ASSERT_EQ(dns_finxbuild(&xb, &opt), 0);
  // The TTL field packs the extended rcode 1 into the top byte, version 0 into the next and the DO
  // flag 0x8000 into the low 16 bits.
  EXPECT_EQ(opt.dnsrr_ttl, 0x01008000);
  EXPECT_EQ(opt.dnsrr_cls, 1232);
  EXPECT_EQ(opt.dnsrr_dsz, 8u);

  Builder b("example.com");
  // dns_addOPT works on a bare header, cursor and end. It moves only the copy made here, so the
  // new position must be put back before Wire() or another record uses the packet.
  dnsc_t* cur = b.pk.dnspk_cur;
  ASSERT_EQ(dns_addOPT(b.pk.dnspk_pkt, &cur, b.pk.dnspk_end, &opt), 0);
  b.pk.dnspk_cur = cur;
  EXPECT_EQ(b.Count(3), 1);
  std::vector<std::string> lines;
  ASSERT_EQ(dns_test::ListRecords(b.Wire(), &lines), 0);
  EXPECT_EQ(lines.back(), "OPT 1232 16809984 " + orlinde_test::Hex(U16(3) + U16(4) + id));
  // An empty OPT needs exactly 11 bytes.
  dns_rr empty;
  ASSERT_EQ(dns_initxbuild(&xb, nullptr, 0, 0, 512, 0, 0), 0);
  ASSERT_EQ(dns_finxbuild(&xb, &empty), 0);
  dnsc_t small[11 + 12];
  std::memset(small, 0, sizeof small);
  dnsc_t* c = small + 12;
  EXPECT_EQ(dns_addOPT(small, &c, small + 12 + 10, &empty), DNS_E_NOBUFS);
  EXPECT_EQ(dns_addOPT(small, &c, small + 12 + 11, &empty), 0);
  // Byte 11 is the low half of the additional count, which dns_addOPT raises itself. The refused
  // call before it added nothing.
  EXPECT_EQ(small[11], 1);
  empty.dnsrr_typ = DNS_T_A;
  // The cursor now stands at the end of small, so the wrong type is reported ahead of the lack of
  // room.
  EXPECT_EQ(dns_addOPT(small, &c, small + sizeof small, &empty), DNS_E_PROTOCOL);
}

// Re-builds a parsed reply: same header, question, and every record of
// every section in order (OPT through dns_addOPT).
int Rebuild(const std::string& wire, std::string* out) {
  const dnsc_t* pkt = Bytes(wire);
  dns_parse p;
  int r = dns_initparse(&p, pkt, pkt + wire.size(), nullptr);
  if (r < 0) return r;
  dns_rr q;
  // The first record a fresh parser returns is the question. A packet without one (result 0)
  // counts as malformed.
  if ((r = dns_nextrr(&p, &q)) <= 0) return r < 0 ? r : DNS_E_PROTOCOL;
  std::vector<dnsc_t> buf(wire.size() + 512);
  dns_packet pk;
  if ((r = dns_initpacket(&pk, buf.data(), static_cast<unsigned>(buf.size()), q.dnsrr_dn, q.dnsrr_typ, q.dnsrr_cls)) < 0)
    return r;
  // Takes over the id and the flag bytes only. This must follow dns_initpacket, which starts the
  // header, and must leave out the counts, which the builder keeps as records are added.
  std::memcpy(buf.data(), pkt, 4);
  for (int sec = DNS_S_AN; sec <= DNS_S_AR; ++sec) {
    dns_end_section(&pk, sec);
    // Parser and builder have to move to the same section together, or records would land in the
    // wrong one.
    if ((r = dns_rewind_sec(&p, sec)) < 0) return r;
    dns_rr rr;
    while ((r = dns_nextrr(&p, &rr)) > 0) {
      if (rr.dnsrr_typ == DNS_T_OPT) {
        if ((r = dns_addOPT(pk.dnspk_pkt, &pk.dnspk_cur, pk.dnspk_end, &rr)) < 0) return r;
      } else if ((r = dns_addrr(&pk, &p, &rr)) < 0) {
        return r;
      }
    }
    if (r < 0) return r;
  }
  dns_end_section(&pk, DNS_S_ALL);
  // Finishing with DNS_S_ALL brings dnspk_end down to the end of the message. The buffer itself is
  // 512 bytes longer than the reply, so the length would be wrong before that step.
  out->assign(reinterpret_cast<const char*>(pk.dnspk_pkt), static_cast<size_t>(pk.dnspk_end - pk.dnspk_pkt));
  return 0;
}

TEST(DnsPacket, CapturedRepliesRebuildByteForByte) {
  const std::string dir = std::string(ORLINDE_TEST_DATA) + "/dns/replies";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
  // Directory order is not specified; sorting makes failures appear in the same order everywhere.
  std::sort(files.begin(), files.end());
  // Without a lower bound, an empty directory would pass with nothing compared.
  ASSERT_GE(files.size(), 15u);
  for (const std::string& f : files) {
    const std::string wire = orlinde_test::ReadFile(f);
    std::string rebuilt;
    ASSERT_EQ(Rebuild(wire, &rebuilt), 0) << f;
    if (f.find("SRV") == std::string::npos) {
      EXPECT_EQ(orlinde_test::Hex(rebuilt), orlinde_test::Hex(wire)) << f;
    } else {
      // unbound leaves SRV targets uncompressed (RFC 2782); the builder
      // compresses them, so only the records must agree.
      EXPECT_LT(rebuilt.size(), wire.size()) << f;
    }
    std::vector<std::string> want, got;
    ASSERT_EQ(dns_test::ListRecords(wire, &want), 0) << f;
    ASSERT_EQ(dns_test::ListRecords(rebuilt, &got), 0) << f;
    EXPECT_EQ(got, want) << f;
  }
}

TEST(DnsPacket, DnspythonReadsWhatWeBuild) {
  Builder b("list.example.com", 2048, DNS_T_PTR);
  std::vector<std::unique_ptr<PlainRr>> rrs;
  for (int i = 0; i < 20; ++i)
    rrs.push_back(std::make_unique<PlainRr>("list.example.com", DNS_T_PTR, Dn("h" + std::to_string(i) + ".list.example.com")));
  rrs.push_back(std::make_unique<PlainRr>("example.com", DNS_T_MX, U16(5) + Dn("mx.Example.com")));
  rrs.push_back(std::make_unique<PlainRr>("_x._udp.example.com", DNS_T_SRV, U16(1) + U16(2) + U16(53) + Dn("list.example.com")));
  rrs.push_back(std::make_unique<PlainRr>("example.com", DNS_T_TXT, "\x05hello"));
  for (auto& r : rrs) ASSERT_GT(dns_addrr(&b.pk, nullptr, &r->rr), 0);
  dns_end_section(&b.pk, DNS_S_NS);
  PlainRr soa("example.com", DNS_T_SOA, Dn("ns.example.com") + Dn("h.list.example.com") + U32(1) + U32(2) + U32(3) + U32(4) + U32(5));
  ASSERT_GT(dns_addrr(&b.pk, nullptr, &soa.rr), 0);
  dns_end_section(&b.pk, DNS_S_ALL);
  const std::string wire = b.Wire();
  // Compression made it much smaller than the names written out.
  EXPECT_LT(wire.size(), 20u * 30u);
  std::string out;
  if (!dns_test::RunWirePeer("check", orlinde_test::Hex(wire) + "\n", &out))
    GTEST_SKIP() << "dnspython is not available";
  std::vector<std::string> peer = orlinde_test::SplitLines(out);
  ASSERT_FALSE(peer.empty());
  // The peer closes a message it could read with "END". That line is removed before the records
  // are compared.
  ASSERT_EQ(peer.back(), "END") << out;
  peer.pop_back();
  std::vector<std::string> ours;
  ASSERT_EQ(dns_test::ListRecords(wire, &ours), 0);
  EXPECT_EQ(ours, peer);
}

}  // namespace
