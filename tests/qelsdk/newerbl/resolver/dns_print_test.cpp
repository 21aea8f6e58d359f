// The packet printer against dig and dnspython on replies captured from a
// local unbound (tests/tools/dns_peer.py), and its edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// Collects what a printer call writes.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  // The stream is closed before the buffer is freed, since closing still writes to it. The buffer
  // of open_memstream belongs to the caller.
  ~Capture() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  FILE* file() { return f_; }
  std::string text() {
    // open_memstream brings buf_ and len_ up to date only on a flush or close, so reading them
    // without this could give old values.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ have to be declared before f_. Members are initialised in this order, and the
  // other way round their null and 0 would overwrite what open_memstream had stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

std::string PrintPacket(const std::string& wire, int verbose) {
  Capture c;
  // The size goes along separately, so a test can pass a packet cut anywhere or one with zero
  // bytes in it.
  dns_printpacket(c.file(), verbose, Bytes(wire), static_cast<unsigned>(wire.size()));
  return c.text();
}

std::string PrintAnswer(const std::string& wire, int verbose) {
  Capture c;
  // The parser reads from `wire` itself, which has to live until the section is printed. If the
  // packet can't be parsed, the text returned is one that no test expects, so the comparison fails
  // visibly.
  dns_parse p;
  if (dns_initparse(&p, Bytes(wire), Bytes(wire) + wire.size(), nullptr) != 0) return "<init failed>";
  dns_printsection(c.file(), verbose, &p, DNS_S_AN);
  return c.text();
}

// Splits at runs of blanks and tabs, so that two lines differing only in their spacing give the
// same words. A line of nothing but blanks gives an empty vector.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Questions to the peer and whether dig writes their records as we do (it
// writes DS digests in upper case split into groups, and unknown types in
// the RFC 3597 form; we write plain lower-case hex).
struct Query {
  // Name and type in one string, passed to the script as a single argument.
  const char* question;
  bool dig_same;
};
// The position in this array names the captured files, so the questions have to be passed on in
// the same order.
const Query kQueries[] = {
    {"a.test A", true},          {"five.test A", true},         {"v6.test AAAA", true},
    {"test MX", true},           {"txt.test TXT", true},        {"_sip._udp.test SRV", true},
    {"naptr.test NAPTR", true},  {"test SOA", true},            {"test NS", true},
    {"www.test A", true},        {"host.test HINFO", true},     {"1.2.0.192.in-addr.arpa PTR", true},
    {"ds.test DS", false},       {"blob.test TYPE65280", false},
};

TEST(DnsPrint, RepliesOfUnboundPrintAsDigAndDnspython) {
  orlinde_test::TempDir dir("dns_print");
  std::vector<std::string> args = {orlinde_test::PeerScript("dns_peer.py"), "capture",
                                   std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf", dir.file("cap")};
  for (const Query& q : kQueries) args.push_back(q.question);
  // The arguments are quoted for the shell, as each question contains a blank.
  const auto r = orlinde_test::RunCommand(orlinde_test::ShellQuote(ORLINDE_PYTHON) + " " +
                                          orlinde_test::ShellCommand(args));
  // The script exits with 77 when a tool it needs is absent, which skips the test. Any other
  // status but 0 fails it.
  if (r.status == 77) GTEST_SKIP() << "unbound, dig or dnspython is not installed (see scripts/setup)";
  ASSERT_EQ(r.status, 0) << "dns_peer.py capture failed";
  for (size_t i = 0; i < std::size(kQueries); ++i) {
    // Each question leaves three files under its index: the raw reply, the output of dig and that
    // of dnspython.
    const std::string base = dir.file("cap/" + std::to_string(i));
    const std::string wire = orlinde_test::ReadFile(base + ".bin");
    // A DNS header alone is 12 bytes, so a usable reply has to be longer.
    ASSERT_GT(wire.size(), 12u) << kQueries[i].question;
    const std::vector<std::string> ours = orlinde_test::SplitLines(PrintAnswer(wire, 2));
    const std::vector<std::string> dig = orlinde_test::SplitLines(orlinde_test::ReadFile(base + ".dig"));
    const std::vector<std::string> py = orlinde_test::SplitLines(orlinde_test::ReadFile(base + ".py"));
    // Our section title and blank line come first.
    std::vector<std::string> records;
    // Blank lines and those starting with a semicolon are dropped, which leaves one line for each
    // record.
    for (const std::string& l : ours)
      if (!l.empty() && l[0] != ';') records.push_back(l);
    ASSERT_FALSE(records.empty()) << kQueries[i].question;
    if (kQueries[i].dig_same) {
      EXPECT_EQ(records, dig) << kQueries[i].question;
    }
    // dnspython writes one record per line separated by blanks, the RFC
    // 3597 form for unknown types.
    if (std::string(kQueries[i].question).find("TYPE65280") == std::string::npos) {
      // The counts have to agree before the loop, which uses one index for both vectors.
      ASSERT_EQ(records.size(), py.size()) << kQueries[i].question;
      for (size_t k = 0; k < records.size(); ++k)
        EXPECT_EQ(Words(records[k]), Words(py[k])) << kQueries[i].question << ": " << records[k] << " vs " << py[k];
    } else {
      // dnspython writes this type in another form, so the line is compared with a fixed text
      // instead.
      EXPECT_EQ(records, std::vector<std::string>{"blob.test.\t\t300\tIN\tTYPE#65280\tdeadbeef"});
    }
  }
}

TEST(DnsPrint, QueryHeaderAndQuestion) {
  Message m;
  m.id = 4660;
  m.flags = 0x0100;  // rd
  m.Question("example.com", DNS_T_A);
  const std::string wire = m.Wire();
  // The size is 12 bytes of header, 13 of name (1 + 7, 1 + 3 and the final 0) and 4 of type and
  // class, 29 in all.
  EXPECT_EQ(PrintPacket(wire, 2),
            ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4660, size: 29\n"
            ";; flags: rd;; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"
            "\n;; QUERY section (1):\n"
            ";example.com.\t\t\tIN\tA\n");
  // Below verbose 2 the header and question are left out, and with no answer nothing remains.
  // Eleven bytes are less than a header, so that packet prints nothing at any level tried here.
  EXPECT_EQ(PrintPacket(wire, 1), "");
  EXPECT_EQ(PrintPacket(wire.substr(0, 11), 2), "");
  // Not exactly one question: noted under the counts.
  Message none;
  none.Rr(1, "x", DNS_T_A, "\x01\x02\x03\x04");
  EXPECT_NE(PrintPacket(none.Wire(), 2).find(";; unexpected number of entries in QUERY section: 0\n"),
            std::string::npos);
}

TEST(DnsPrint, RecordDataRules) {
  // Bitmap data can be worked out by hand. In WKS the fourth byte, 0x48, has bits 1 and 4 set
  // counting from the highest, which gives ports 24 + 1 and 24 + 4. In NSEC, window 0 holds 0x62,
  // bits 1, 2 and 6 for A, NS and SOA, and window 1 holds 0x80, type 256 + 0 for URI.
  struct Case {
    const char* name;
    std::string owner;
    unsigned type;
    // Data with zero bytes is built with an explicit length, as the string would end at the first
    // zero otherwise. Literals such as "\x02" "ab" are split because a hex escape would take the
    // letters a and b as further digits.
    std::string data;
    // 2 prints the whole record with TTL and class, 1 the name, type and data, and 0 the data
    // alone.
    int verbose;
    // Where the data is malformed, the fields read before the error stay in the text and the error
    // mark follows them.
    const char* want;
  } cases[] = {
      {"A of 5 bytes", "a.b", DNS_T_A, "\x01\x02\x03\x04\x05", 2, "a.b.\t\t\t60\tIN\tA\t<parse error>\n"},
      {"TXT verbose 2", "t.example", DNS_T_TXT, "\x02" "ab\x01" "c", 2, "t.example.\t\t60\tIN\tTXT\t\"ab\" \"c\"\n"},
      {"TXT verbose 0", "t.example", DNS_T_TXT, "\x02" "ab\x01" "c", 0, "abc\n"},
      {"TXT escapes", "t", DNS_T_TXT, "\x03\"\\\x01", 1, "t. TXT \"\\\"\\\\\\01\"\n"},
      {"TXT string past the data", "t", DNS_T_TXT, "\x05" "ab", 0, "<parse error>\n"},
      {"7 characters and dot: two tabs", "abc.def", DNS_T_A, "\x01\x02\x03\x04", 2,
       "abc.def.\t\t60\tIN\tA\t1.2.3.4\n"},
      {"6 characters and dot: three tabs", "abc.de", DNS_T_A, "\x01\x02\x03\x04", 2,
       "abc.de.\t\t\t60\tIN\tA\t1.2.3.4\n"},
      {"MX with a trailing byte", "m", DNS_T_MX, U16(10) + Dn("x") + "z", 0, "10 x.<parse error>\n"},
      {"SOA counters short", "s", DNS_T_SOA, Dn("a") + Dn("b") + U32(1), 0, "a. b. <parse error>\n"},
      {"NSEC3 without salt", "h", DNS_T_NSEC3, std::string("\x01\x00\x00\x0a\x00\x02\xff\x00\x00\x01\x40", 11), 0,
       "1 0 10 - 74AA A\n"},
      {"NSEC3 with salt and no hash", "h", DNS_T_NSEC3, std::string("\x01\x00\x00\x0a\x01\xab\x00", 7), 0,
       "1 0 10 ab<parse error>\n"},
      {"NSEC bitmap", "n", DNS_T_NSEC, Dn("next") + std::string("\x00\x01\x62\x01\x01\x80", 6), 0,
       "next. A NS SOA URI\n"},
      {"NSEC bitmap past the data", "n", DNS_T_NSEC, Dn("next") + std::string("\x00\x05\x62", 3), 0,
       "next.<parse error>\n"},
      {"DS", "d", DNS_T_DS, U16(60485) + "\x05\x01" + std::string("\x2b\xb1", 2), 0, "60485 5 1 2bb1\n"},
      {"DNSKEY", "k", DNS_T_DNSKEY, U16(256) + "\x03\x08" + "abc", 0, "256 3 8 YWJj\n"},
      {"RRSIG", "r", DNS_T_RRSIG,
       U16(1) + "\x08\x02" + U32(3600) + U32(1700000000) + U32(946684800) + U16(7) + Dn("example") + "ab", 0,
       "A 8 2 3600 20231114221320 20000101000000 7 example. YWI=\n"},
      {"WKS", "w", DNS_T_WKS, std::string("\x0a\x00\x00\x01\x06\x00\x00\x00\x48", 9), 0, "10.0.0.1 6 25 28\n"},
      {"HINFO unquoted", "h", DNS_T_HINFO, "\x02PC\x05Linux", 0, "PC Linux\n"},
      {"unknown type", "u", 65280, "\xde\xad", 0, "dead\n"},
      {"no data", "z", DNS_T_A, "", 2, "z.\t\t\t60\tIN\tA\t\n"},
  };
  for (const Case& c : cases) {
    Message m;
    m.Question("q", DNS_T_ANY).Rr(1, c.owner, c.type, c.data, 60);
    // Only at verbose 2 does a section title come first. Its length is cut off so that `want`
    // holds just the record, and the count in it is 1 because each message has one answer.
    EXPECT_EQ(PrintAnswer(m.Wire(), c.verbose).substr(c.verbose > 1 ? std::string("\n;; ANSWER section (1):\n").size() : 0),
              c.want)
        << c.name;
  }
}

TEST(DnsPrint, ExtendedRcodeUpdateSectionsAndOptions) {
  // Response code 3 with an OPT record whose TTL high byte is 1: rcode 19.
  Message m;
  m.flags = 0x8183;
  // The options take 6 bytes (code, length and the 2 of "id") and 8 bytes (code, length and a
  // 32-bit 5), which makes the size of 14 below. In the TTL 0x01008000 the top byte extends the
  // response code to 1 * 16 + 3 = 19, the next is version 0, and 0x8000 is the do flag. The class
  // field carries the UDP size 1232.
  m.Question("x", DNS_T_A).Record(3, std::string(1, '\0'), DNS_T_OPT, U16(3) + U16(2) + "id" + U16(2) + U16(4) + U32(5),
                                  0x01008000, 1232);
  const std::string out = PrintPacket(m.Wire(), 2);
  EXPECT_NE(out.find("status: BADMODE (x), id:"), std::string::npos) << out;
  EXPECT_NE(out.find(";; OPT PSEUDOSECTION:\n; EDNS: version: 0, UDP: 1232, flags: do; size: 14\n"
                     "; NSID\t6964\n; UL\t5\n"),
            std::string::npos)
      << out;
  // An update message: zone, prerequisite and update sections, then the
  // additional one.
  Message u;
  // The opcode sits in bits 11 to 14, and 5 * 2048 is 0x2800. With it the same four sections get
  // other titles.
  u.flags = 0x2800;  // opcode 5
  u.Question("zone", DNS_T_SOA)
      .Rr(1, "pre", DNS_T_A, "\x01\x01\x01\x01")
      .Rr(2, "upd", DNS_T_A, "\x02\x02\x02\x02")
      .Rr(3, "add", DNS_T_A, "\x03\x03\x03\x03");
  const std::string uo = PrintPacket(u.Wire(), 2);
  const size_t zn = uo.find(";; ZONE section (1):"), pr = uo.find(";; PREREQUISITES section (1):"),
               ud = uo.find(";; UPDATE section (1):"), ad = uo.find(";; ADDITIONAL section (1):");
  EXPECT_NE(zn, std::string::npos) << uo;
  EXPECT_LT(zn, pr);
  EXPECT_LT(pr, ud);
  EXPECT_LT(ud, ad);
  EXPECT_NE(uo.find("ZONE: 1, PREREQUISITES: 1, UPDATE: 1, ADDITIONAL: 1"), std::string::npos);
  // An OPT record outside the additional section is skipped; a broken
  // section is marked.
  Message o;
  o.Question("x", DNS_T_A).Record(1, std::string(1, '\0'), DNS_T_OPT, "", 0, 512);
  EXPECT_NE(PrintPacket(o.Wire(), 2).find(";; OPT RR is in ANSWER section, skipped\n"), std::string::npos);
  std::string cut = o.Wire();
  // The OPT record is last and has no data, so the cut takes its length field and one byte of the
  // TTL.
  cut.resize(cut.size() - 3);
  EXPECT_NE(PrintPacket(cut, 2).find("<<ERROR>>\n"), std::string::npos);
  EXPECT_STREQ(dns_sectionname(DNS_S_PR), "PREREQUISITES");
  // A number without a name of its own is written out as a number.
  EXPECT_STREQ(dns_sectionname(7), "SECTION#7");
  // Option values of fixed forms.
  struct XCase {
    // A short UL or LLQ value is a parse error, while a short OWNER value falls back to plain hex.
    // UL is read as signed, so 0xffffffff prints as -1. An option of length 0 prints as a query.
    int opt;
    std::string value;
    const char* want;
  } xcases[] = {
      {DNS_XO_UL, U32(0xffffffff), "; UL\t-1\n"},
      {DNS_XO_UL, "abc", "; UL\t<parse error>\n"},
      {DNS_XO_LLQ, U16(1) + U16(2) + U16(3) + U16(4) + U32(5), "; LLQ\t1 2 3 4 5\n"},
      {DNS_XO_LLQ, U16(1) + U16(2), "; LLQ\t<parse error>\n"},
      {DNS_XO_OWNER, std::string("\x00\x05\x01\x02\x03\x04\x05\x06", 8), "; OWNER\t0 51:2:3:4:5:6\n"},
      {DNS_XO_OWNER, std::string("\x01\x05", 2), "; OWNER\t0105\n"},
      {65001, "", "; XOPT#65001\t<QUERY>\n"},
  };
  for (const XCase& x : xcases) {
    Capture c;
    // The record only points into x.value, from its first byte to one past its last, and copies
    // nothing.
    dns_xr xr{x.opt, static_cast<unsigned>(x.value.size()), Bytes(x.value), Bytes(x.value) + x.value.size()};
    dns_printxr(c.file(), 2, &xr);
    EXPECT_EQ(c.text(), x.want);
  }
}

}  // namespace
