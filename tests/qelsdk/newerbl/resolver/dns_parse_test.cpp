// The packet parser against dnspython (messages it builds, malformed
// packets it rejects) and at the limits of names and pointer chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_test_util.h"

namespace {

using dns_test::Bytes;
using dns_test::Dn;
using dns_test::Message;
using dns_test::U16;
using dns_test::U32;

TEST(DnsParse, AgreesWithDnspythonRecordForRecord) {
  std::string out;
  if (!dns_test::RunWirePeer("build", "", &out)) GTEST_SKIP() << "dnspython (python3-dnspython) is not available";
  const std::vector<std::string> lines = orlinde_test::SplitLines(out);
  int messages = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The peer prints "MSG " and the packet in hex, then one line for each record it expects, then
    // "END". rfind with position 0 tests for a prefix.
    ASSERT_EQ(lines[i].rfind("MSG ", 0), 0u) << lines[i];
    const std::string wire = orlinde_test::Unhex(lines[i].substr(4));
    std::vector<std::string> want;
    // Stops on the "END" line, and the outer loop's increment then steps to the next "MSG ".
    for (++i; i < lines.size() && lines[i] != "END"; ++i) want.push_back(lines[i]);
    std::vector<std::string> got;
    // On failure this prints the packet's own line: with MSG at k and n records, END is at k + n +
    // 1, so going back n + 1 lines gives k.
    ASSERT_EQ(dns_test::ListRecords(wire, &got), 0) << lines[i - want.size() - 1];
    EXPECT_EQ(got, want) << "got " << orlinde_test::ShowList(got) << "\nwant " << orlinde_test::ShowList(want);
    ++messages;
  }
  // The exact number catches a peer that stopped early, which would otherwise pass with fewer
  // comparisons.
  EXPECT_EQ(messages, 6);
}

// One packet that the parser must refuse. The name only labels failures, and peer_rejects says
// whether dnspython is expected to refuse it too.
struct BadCase {
  const char* name;
  std::string wire;
  bool peer_rejects = true;  // false: a rule stricter than dnspython's
};

// Builds a 12-byte header of a reply with the given section counts. The counts are not tied to
// what follows, so a case can promise more records than it holds.
std::string Header(int qd, int an, int ns = 0, int ar = 0) {
  return U16(0x4242) + U16(0x8180) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

// Malformed packets: every one fails the full walk here with -3, and
// dnspython rejects each of them too, except where our rule is stricter:
// dnspython follows a pointer into the header and reads header bytes as a
// name.
TEST(DnsParse, MalformedPacketsRejectedLikeDnspython) {
  // The name starts right after the header, so the pointer 0xc00c used as an owner in the cases
  // refers to "a.example".
  const std::string q = Dn("a.example") + U16(1) + U16(1);  // question at 12
  const std::string a_rr = std::string("\xc0\x0c", 2) + U16(1) + U16(1) + U32(60) + U16(4) + "\x01\x02\x03\x04";
  const BadCase cases[] = {
      {"question name pointing at itself", Header(1, 0) + std::string("\xc0\x0c", 2) + U16(1) + U16(1)},
      // CNAME data at 37: a pointer to 39, which points back to 37.
      {"two pointers pointing at each other",
       Header(1, 1) + q + std::string("\xc0\x0c", 2) + U16(5) + U16(1) + U32(1) + U16(4) +
           std::string("\xc0\x27\xc0\x25", 4)},
      {"pointer into the header", Header(1, 0) + std::string("\xc0\x05", 2) + U16(1) + U16(1), false},
      {"pointer past the end", Header(1, 1) + q + std::string("\xc0\xf0", 2) + U16(1) + U16(1) + U32(1) + U16(0)},
      {"record data past the end", Header(1, 1) + q + std::string("\xc0\x0c", 2) + U16(1) + U16(1) + U32(1) + U16(9) + "ab"},
      {"record header cut short", Header(1, 1) + q + std::string("\xc0\x0c", 2) + U16(1) + U16(1) + "\x00\x00"},
      {"answer count past the end", Header(1, 65535) + q + a_rr},
      {"question count past the end", Header(40000, 0) + q},
      {"label past the end", Header(1, 0) + std::string("\x05" "ab", 3)},
      {"label ends at the last byte", Header(1, 0) + std::string("\x03" "abc", 4)},
      {"question type cut short", Header(1, 0) + Dn("a.example") + "\x00"},
      {"CNAME data holding a name and one byte more",
       Header(1, 1) + q + std::string("\xc0\x0c", 2) + U16(5) + U16(1) + U32(1) + U16(3) + std::string("\xc0\x0c\x00", 3)},
  };
  std::string input;
  for (const BadCase& c : cases) input += orlinde_test::Hex(c.wire) + "\n";
  std::string out;
  // The peer gets all packets in one run, one hex line each, and its verdicts have to be matched
  // to the cases by position.
  const bool have_peer = dns_test::RunWirePeer("check", input, &out);
  std::vector<std::string> peer;
  // Record lines are dropped and only the closing line of each packet, "ERR..." or "END", is kept.
  // That leaves one entry for each case, so peer[i] belongs to cases[i].
  for (const std::string& l : orlinde_test::SplitLines(out))
    if (l.rfind("ERR", 0) == 0 || l == "END") peer.push_back(l);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> lines;
    const int r = dns_test::ListRecords(cases[i].wire, &lines);
    // Our own result is checked whether or not the peer could run.
    EXPECT_EQ(r, DNS_E_PROTOCOL) << cases[i].name << ": got " << r << ", want -3";
    if (have_peer && i < peer.size()) {
      EXPECT_EQ(peer[i].rfind("ERR", 0) == 0, cases[i].peer_rejects) << cases[i].name << ": dnspython says " << peer[i];
    }
  }
  // The skip stands at the end so that the checks of our side come first; a failure recorded above
  // still counts as one.
  if (!have_peer) GTEST_SKIP() << "dnspython is not available: only our side was checked";
}

// A name at offset 12 made of a chain of `hops` pointers ending in "a".
std::string PointerChain(int hops) {
  // Pointers at 12, 14, ..., each to the next; the last to the label.
  std::string pkt = Header(0, 0);
  // Each pointer takes 2 bytes, so the label follows the last one: two hops put pointers at 12 and
  // 14 and the label at 16.
  const int label_at = 12 + 2 * hops;
  for (int i = 0; i < hops; ++i) {
    const int target = i + 1 < hops ? 12 + 2 * (i + 1) : label_at;
    // The top two bits mark a pointer and the rest is the offset, high byte first. Even 101 hops
    // end at offset 214, so the high part stays zero here.
    pkt += static_cast<char>(0xc0 | (target >> 8));
    pkt += static_cast<char>(target & 0xff);
  }
  pkt += std::string("\x01" "a\x00", 3);
  return pkt;
}

TEST(DnsParse, NameLimits) {
  dnsc_t dn[DNS_MAXDN];
  // start is the offset of the name in pkt and dnsiz the room for the result. A want of 3 is the
  // name "a": length, letter and zero. The cases at offsets 11 and 12 show that the first byte
  // after the header is the lowest target a pointer may have.
  struct Case {
    const char* name;
    std::string pkt;
    int start;
    unsigned dnsiz;
    int want;
  } cases[] = {
      {"100 pointers", PointerChain(100), 12, 255, 3},
      {"101 pointers", PointerChain(101), 12, 255, DNS_E_PROTOCOL},
      {"pointer to itself", Header(0, 0) + std::string("\xc0\x0c", 2), 12, 255, DNS_E_PROTOCOL},
      {"pointer to offset 11", Header(0, 0) + std::string("\xc0\x0b\x01" "a\x00", 5), 12, 255, DNS_E_PROTOCOL},
      {"pointer to offset 12", Header(0, 0) + std::string("\x01" "a\x00\xc0\x0c", 5), 15, 255, 3},
      // 0x40..0xbf in the length position is a pointer too: 0x40 0x0c is
      // offset 0x000c.
      {"0x40 is a pointer", Header(0, 0) + std::string("\x01" "a\x00\x40\x0c", 5), 15, 255, 3},
      {"0x80 is a pointer", Header(0, 0) + std::string("\x01" "a\x00\x80\x0c", 5), 15, 255, 3},
      {"label whose last byte ends the packet", Header(0, 0) + std::string("\x01" "a", 2), 12, 255, DNS_E_PROTOCOL},
      {"buffer too small", Header(0, 0) + Dn("abc.def"), 12, 5, DNS_E_NOBUFS},
      {"root", Header(0, 0) + std::string(1, '\0'), 12, 1, 1},
  };
  for (const Case& c : cases) {
    const dnsc_t* pkt = Bytes(c.pkt);
    // dns_getdn moves this cursor past the name on success, so each case works on its own copy.
    const dnsc_t* cur = pkt + c.start;
    const int r = dns_getdn(pkt, &cur, pkt + c.pkt.size(), dn, c.dnsiz);
    EXPECT_EQ(r, c.want) << c.name;
    if (r < 0) {
      EXPECT_EQ(cur, pkt + c.start) << c.name << ": cursor moved on failure";
    }
    // The counting functions agree (their cap is 99 pointers).
    const int len = dns_pdnlen(pkt, pkt + c.start, pkt + c.pkt.size());
    // Cases that fail are left out, and so is the chain of 100 pointers, which dns_getdn accepts
    // but the counting functions refuse.
    if (c.want > 0 && std::string(c.name) != "100 pointers") {
      EXPECT_EQ(len, c.want) << c.name;
    }
  }
  // The walking functions stop one pointer earlier.
  const std::string chain100 = PointerChain(100);
  EXPECT_EQ(dns_pdnlen(Bytes(chain100), Bytes(chain100) + 12, Bytes(chain100) + chain100.size()), DNS_E_PROTOCOL);
  const std::string chain99 = PointerChain(99);
  // With one pointer fewer the same function finds the 3-byte name, which places its limit between
  // 99 and 100.
  EXPECT_EQ(dns_pdnlen(Bytes(chain99), Bytes(chain99) + 12, Bytes(chain99) + chain99.size()), 3);

  // A name decompressing to 256 bytes: malformed with a full buffer, too
  // small a buffer with a smaller one. 63+1 bytes x3 + 62+1 = 255 without
  // the zero; one byte more makes 256.
  const std::string long_name = std::string(1, 63) + std::string(63, 'a') + std::string(1, 63) + std::string(63, 'b') +
                                std::string(1, 63) + std::string(63, 'c') + std::string(1, 63) + std::string(63, 'd') +
                                std::string(1, '\0');
  // Four labels of 1 + 63 bytes and the zero make 257, over the limit of 255 for a name.
  ASSERT_EQ(long_name.size(), 257u);
  const std::string pkt256 = Header(0, 0) + long_name;
  const dnsc_t* cur = Bytes(pkt256) + 12;
  EXPECT_EQ(dns_getdn(Bytes(pkt256), &cur, Bytes(pkt256) + pkt256.size(), dn, 255), DNS_E_PROTOCOL);
  std::vector<dnsc_t> small(100);
  // The same cursor can be used again because the failed call above did not move it. Only the
  // buffer size differs, and with it the error code.
  EXPECT_EQ(dns_getdn(Bytes(pkt256), &cur, Bytes(pkt256) + pkt256.size(), small.data(), 100), DNS_E_NOBUFS);
  // Without a packet, any pointer is refused.
  const std::string ptr = Header(0, 0) + std::string("\xc0\x0c", 2);
  cur = Bytes(ptr) + 12;
  // A pointer is an offset from the start of the packet, so with a null start there is nothing to
  // resolve it against.
  EXPECT_EQ(dns_getdn(nullptr, &cur, Bytes(ptr) + ptr.size(), dn, 255), DNS_E_BADQUERY);
  EXPECT_EQ(dns_skipdn(nullptr, &cur, Bytes(ptr) + ptr.size()), DNS_E_BADQUERY);
  // A 12-byte packet has nothing to parse.
  dns_parse p;
  const std::string bare = Header(0, 0);
  EXPECT_EQ(dns_initparse(&p, Bytes(bare), Bytes(bare) + bare.size(), nullptr), DNS_E_PROTOCOL);
}

TEST(DnsParse, CnameChainFilter) {
  const std::string a1 = std::string("\xc0\x00\x02\x01", 4);
  Message m;
  m.Question("q.example", DNS_T_A)
      .Rr(1, "b.example", DNS_T_A, "\xc0\x00\x02\x63", 5)  // before the aliases: not seen
      .Rr(1, "q.example", DNS_T_CNAME, Dn("a.example"), 300)
      .Rr(1, "a.example", DNS_T_CNAME, Dn("B.example"), 200)
      .Rr(1, "b.example", DNS_T_A, a1, 100)
      .Rr(1, "b.example", DNS_T_A, "\xc0\x00\x02\x02", 250)
      .Rr(1, "b.example", DNS_T_TXT, "\x01x", 1);
  const std::string wire = m.Wire();
  // The filter name is in upper case while the packet has it in lower case, so matching must
  // ignore case. The string has to outlive the parse, as the parser is given only a pointer to it.
  const std::string qdn = Dn("Q.EXAMPLE");
  dns_parse p;
  const dnsc_t* pkt = Bytes(wire);
  ASSERT_EQ(dns_initparse(&p, pkt, pkt + wire.size(), nullptr), 0);
  ASSERT_EQ(dns_rewind_sec(&p, DNS_S_AN), 0);
  // Set after the rewind, this makes dns_nextrr follow aliases on its own: q.example leads to
  // a.example, then to B.example, and only A records of that last name are returned.
  dns_parse_filter(&p, Bytes(qdn), DNS_C_IN, DNS_T_A);
  dns_rr rr;
  ASSERT_EQ(dns_nextrr(&p, &rr), 1);
  EXPECT_EQ(std::memcmp(rr.dnsrr_dptr, a1.data(), 4), 0);
  ASSERT_EQ(dns_nextrr(&p, &rr), 1);
  EXPECT_EQ(dns_nextrr(&p, &rr), 0);
  EXPECT_EQ(p.dnsp_nalias, 2);
  EXPECT_EQ(p.dnsp_nrr, 2);
  // The TTL is the lowest one among the aliases followed and the records returned: 300, 200, 100
  // and 250 give 100. The record with 5 came before the aliases and the TXT with 1 has another
  // type, so neither counts.
  EXPECT_EQ(p.dnsp_ttl, 100);
  // After the walk the filter name is the target of the last alias, not the name asked for.
  EXPECT_NE(dns_dnequal(p.dnsp_qdn, Bytes(Dn("b.example"))), 0u);

  // Alias following switched off: only records of the filter name.
  ASSERT_EQ(dns_rewind_sec(&p, DNS_S_AN), 0);
  // Zero for class and type matches any, so the CNAME itself can be returned here instead of being
  // followed.
  dns_parse_filter(&p, Bytes(qdn), 0, 0);
  p.dnsp_nalias = -1;
  ASSERT_EQ(dns_nextrr(&p, &rr), 1);
  EXPECT_EQ(rr.dnsrr_typ, DNS_T_CNAME);
  EXPECT_EQ(dns_nextrr(&p, &rr), 0);

  // A rewind needs one definite section; DNS_S_ANY is refused.
  EXPECT_EQ(dns_rewind_sec(&p, DNS_S_ANY), DNS_E_INVAL);
}

TEST(DnsParse, RewindToLaterSectionsWalksTheEarlierOnes) {
  Message m;
  m.Question("x.example", DNS_T_MX)
      .Rr(1, "x.example", DNS_T_MX, U16(5) + Dn("mx.x.example"))
      .Rr(2, "example", DNS_T_NS, Dn("ns.example"))
      .Rr(3, "ns.example", DNS_T_A, "\x7f\x00\x00\x01");
  const std::string wire = m.Wire();
  dns_parse p;
  ASSERT_EQ(dns_initparse(&p, Bytes(wire), Bytes(wire) + wire.size(), nullptr), 0);
  // Sections have no offsets in the header, so reaching this one means walking the answer and
  // authority records first. Their start positions are kept in dnsp_secs, which the checks below
  // rely on.
  ASSERT_EQ(dns_rewind_sec(&p, DNS_S_AR), 0);
  dns_rr rr;
  ASSERT_EQ(dns_nextrr(&p, &rr), 1);
  EXPECT_EQ(rr.dnsrr_typ, DNS_T_A);
  EXPECT_EQ(dns_nextrr(&p, &rr), 0);
  EXPECT_NE(p.dnsp_secs[1], nullptr);
  EXPECT_NE(p.dnsp_secs[2], nullptr);
  // A parse started after the question walks the answer section only.
  const dnsc_t* after_q = p.dnsp_secs[1];
  ASSERT_EQ(dns_initparse(&p, Bytes(wire), Bytes(wire) + wire.size(), after_q), 0);
  ASSERT_EQ(dns_nextrr(&p, &rr), 1);
  EXPECT_EQ(rr.dnsrr_typ, DNS_T_MX);
  EXPECT_EQ(dns_nextrr(&p, &rr), 0);
  // A broken authority record makes the additional section unreachable.
  std::string broken = wire;
  broken.resize(broken.size() - 26 - 5);  // the whole additional record and part of the NS
  // The start still succeeds because the header and the question are whole. The damage shows only
  // when the rewind has to step over the cut NS record.
  ASSERT_EQ(dns_initparse(&p, Bytes(broken), Bytes(broken) + broken.size(), nullptr), 0);
  EXPECT_EQ(dns_rewind_sec(&p, DNS_S_AR), DNS_E_PROTOCOL);
}

// An OPT record with the given TTL and data in the additional section.
dns_rr OptRecord(const std::string& wire, dns_parse* p) {
  dns_rr rr;
  // If a check below fails, the caller gets a zeroed record and not random memory. EXPECT is used
  // because ASSERT returns without a value and cannot stand in a function that returns one.
  std::memset(&rr, 0, sizeof rr);
  EXPECT_EQ(dns_initparse(p, Bytes(wire), Bytes(wire) + wire.size(), nullptr), 0);
  EXPECT_EQ(dns_rewind_sec(p, DNS_S_AR), 0);
  EXPECT_EQ(dns_nextrr(p, &rr), 1);
  // The record's data pointers lead into wire, so the caller must keep that string alive for as
  // long as it uses the result.
  return rr;
}

TEST(DnsParse, EdnsOptions) {
  struct Case {
    const char* name;
    uint32_t ttl;
    std::string data;
    int want_init;
  } cases[] = {
      {"version 1", 0x00010000, "", DNS_E_NOSYS},
      {"extended rcode 255, all flags", 0xff00ffff, "", 0},
      {"3-byte option header", 0, std::string("\x00\x03\x00", 3), 0},
  };
  for (const Case& c : cases) {
    Message m;
    // An OPT record has the root as its owner, a single zero byte, and carries the UDP size 1232
    // in the class field.
    m.Question("e", 1).Record(3, std::string(1, '\0'), DNS_T_OPT, c.data, c.ttl, 1232);
    const std::string wire = m.Wire();
    dns_parse p;
    const dns_rr rr = OptRecord(wire, &p);
    dns_xparse xp;
    EXPECT_EQ(dns_initxparse(&xp, &rr), c.want_init) << c.name;
    if (c.want_init != 0) continue;
    EXPECT_EQ(xp.dnsxp_udpsiz, 1232u);
    if (c.ttl == 0xff00ffff) {
      // In 0xff00ffff the top byte 255 is the extended rcode, the next is version 0 and the low 16
      // bits are flags. Of those only 0x8000 is kept.
      EXPECT_EQ(xp.dnsxp_rcx, 255u);
      EXPECT_EQ(xp.dnsxp_xflags, 0x8000u);
    }
    dns_xr xr;
    if (!c.data.empty()) {
      // An option header takes 4 bytes, code and length, so 3 bytes cannot hold one. Starting the
      // parse does not look at the options; the error comes when the first is read.
      EXPECT_EQ(dns_nextxr(&xp, &xr), DNS_E_FORMERR) << c.name;
      EXPECT_EQ(xp.dnsxp_cur, rr.dnsrr_dptr) << "position moved on failure";
    }
  }
  // Filter: only NSID options come back.
  const std::string opts = U16(3) + U16(2) + "id" + U16(2) + U16(4) + U32(7) + U16(3) + U16(0);
  Message m;
  m.Question("e", 1).Record(3, std::string(1, '\0'), DNS_T_OPT, opts, 0x8000, 4096);
  const std::string wire = m.Wire();
  dns_parse p;
  const dns_rr rr = OptRecord(wire, &p);
  dns_xparse xp;
  ASSERT_EQ(dns_initxparse(&xp, &rr), 0);
  dns_xparse_filter(&xp, DNS_XO_NSID);
  dns_xr xr;
  ASSERT_EQ(dns_nextxr(&xp, &xr), 1);
  EXPECT_EQ(xr.dnsxr_vsz, 2u);
  ASSERT_EQ(dns_nextxr(&xp, &xr), 1);
  EXPECT_EQ(xr.dnsxr_vsz, 0u);
  EXPECT_EQ(dns_nextxr(&xp, &xr), 0);
  EXPECT_EQ(xp.dnsxp_nxr, 2);
  dns_xrewind(&xp);
  dns_xparse_filter(&xp, DNS_XO_ANY);
  // Skips the first NSID option, so with the filter off the next one returned is the one the
  // filter had hidden.
  EXPECT_EQ(dns_skipxr(&xp), 1);
  ASSERT_EQ(dns_nextxr(&xp, &xr), 1);
  EXPECT_EQ(xr.dnsxr_opt, DNS_XO_UL);
  // Not OPT; owner not the root.
  dns_rr other = rr;
  // Each check below starts from a good copy and changes one field, so the error can only come
  // from that field.
  other.dnsrr_typ = DNS_T_A;
  EXPECT_EQ(dns_initxparse(&xp, &other), DNS_E_INVAL);
  other = rr;
  other.dnsrr_dn[0] = 1;
  EXPECT_EQ(dns_initxparse(&xp, &other), DNS_E_PROTOCOL);
  other = rr;
  // The stated size no longer agrees with the distance between the data's start and end pointers.
  other.dnsrr_dsz += 1;
  EXPECT_EQ(dns_initxparse(&xp, &other), DNS_E_FORMERR);
}

TEST(DnsParse, PacketNameComparisonAndWalking) {
  // "Www.Example" at 12, "mail" + pointer to "example" at 16.
  const std::string pkt = Header(0, 0) + Dn("Www.Example") + std::string("\x04mail\xc0\x10", 7) +
                          std::string("\xc0\x10", 2) + std::string("\xc0\x10", 2) + Dn("www.EXAMPLE");
  const dnsc_t* b = Bytes(pkt);
  const dnsc_t* e = b + pkt.size();
  const dnsc_t* www = b + 12;
  const dnsc_t* mail = b + 25;
  const dnsc_t* p1 = b + 32;
  const dnsc_t* p2 = b + 34;
  const dnsc_t* www2 = b + 36;
  EXPECT_EQ(dns_pdncmp(b, p1, e, b, p2, e), 0);     // same offset
  EXPECT_EQ(dns_pdncmp(b, www, e, b, www2, e), 0);  // case differs only
  EXPECT_NE(dns_pdncmp(b, www, e, b, mail, e), 0);
  EXPECT_EQ(dns_pdncmp(b, b + 16, e, b, p1, e), 0);
  // The length is that of the name written out, 5 + 8 + 1 = 14, not the 7 bytes it takes in the
  // packet.
  EXPECT_EQ(dns_pdnlen(b, mail, e), 14);
  EXPECT_EQ(dns_pdnlabels(b, mail, e), 2);
  // The label after "mail" is reached through the pointer, so the result is the target at 16 and
  // not the pointer's own position.
  EXPECT_EQ(dns_pdnnextlabel(b, mail, e), b + 16);
  EXPECT_EQ(dns_pdnlevellabel(b, mail, e, 1, 0), b + 16);
  EXPECT_EQ(dns_pdnlevellabel(b, mail, e, 2, 0), mail);
  // Starts at 9 to show that the function sets the number of jumps and does not add to it.
  unsigned jumps = 9;
  EXPECT_EQ(dns_pdnlevellabel_(b, mail, e, 1, 0, 12, &jumps), b + 16);
  EXPECT_EQ(jumps, 1u);
  const dnsc_t* cur = mail;
  // Skipping moves over the name as stored: 5 bytes of "mail" and the 2-byte pointer.
  EXPECT_EQ(dns_skipdn(b, &cur, e), 7);
  // A fault in the first name gives -1, in the second 1.
  const std::string bad = Header(0, 0) + std::string("\xc0\x05", 2);
  EXPECT_EQ(dns_pdncmp(Bytes(bad), Bytes(bad) + 12, Bytes(bad) + bad.size(), b, www, e), -1);
  EXPECT_EQ(dns_pdncmp(b, www, e, Bytes(bad), Bytes(bad) + 12, Bytes(bad) + bad.size()), 1);
}

}  // namespace
