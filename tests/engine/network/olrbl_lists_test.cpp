// The IP and domain lists of a block-list family: entry syntax, CIDR
// arithmetic against Python's ipaddress, look-ups, and look-ups and
// evaluations running while the lists and servers are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"

namespace Orlinde {
namespace {

std::string Dotted(uint32_t v) {
  std::string s;
  OLUtils::int2ip(v, s);
  return s;
}

// Each range ends in a space, so an empty list gives "", which is how a rejected entry looks, and
// wanted strings for accepted entries keep that trailing space.
std::string ShowRanges(const std::vector<OLRbl::IpRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += Dotted(r.start) + "-" + Dotted(r.end) + " ";
  return out;
}

TEST(OLRblListsTest, IpEntries) {
  struct Case {
    const char* entry;
    const char* want;  // "start-end " or "" when rejected
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0-10.255.255.255 "},
      {"10.1.2.3/24", "10.1.2.0-10.1.2.255 "},
      {"1.2.3.4-1.2.3.9", "1.2.3.4-1.2.3.9 "},
      {" 1.2.3.4 - 1.2.3.9 ", "1.2.3.4-1.2.3.9 "},
      {"192.0.2.7", "192.0.2.7-192.0.2.7 "},
      {"192.0.2.7/32", "192.0.2.7-192.0.2.7 "},
      {"192.0.2.7/0", "0.0.0.0-255.255.255.255 "},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255 "},
      {"0.0.0.0", "0.0.0.0-0.0.0.0 "},
      {"0", "0.0.0.0-0.0.0.0 "},
      {"128.0.0.1/1", "128.0.0.0-255.255.255.255 "},
      {"abc", ""},
      {"1.2.3", ""},
      {"1.2.3.256", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/x", ""},
      {"10.0.0.0/", ""},
      {"1.2.3.9-1.2.3.4", ""},
      {"1.2.3.4-abc", ""},
      {"1.2.3.4-", ""},
  };
  OLLog log;
  for (const Case& c : cases) {
    // A new family per case means the printed list can hold only what this one entry produced.
    OLRbl rbl(log);
    // The result is true for rejected entries too, so it says nothing about the syntax; only the
    // stored ranges do.
    EXPECT_TRUE(rbl.addIpRanges(OLRbl::kBlocked, c.entry));
    EXPECT_EQ(ShowRanges(rbl.ipRanges(OLRbl::kBlocked)), c.want) << c.entry;
  }
}

TEST(OLRblListsTest, BadEntriesAreSkippedAndTheRestApplies) {
  OLLog log;
  OLRbl rbl(log);
  // Two good entries surround a word, a blank item and a prefix above 32. The good ones must
  // survive in input order.
  rbl.addIpRanges(OLRbl::kApproved, "192.0.2.1, junk, ,10.0.0.0/40,198.51.100.0/24");
  EXPECT_EQ(ShowRanges(rbl.ipRanges(OLRbl::kApproved)),
            "192.0.2.1-192.0.2.1 198.51.100.0-198.51.100.255 ");
  EXPECT_TRUE(rbl.isApprovedIp("198.51.100.77"));
  EXPECT_FALSE(rbl.isApprovedIp("10.0.0.1"));
  EXPECT_FALSE(rbl.isBlockedIp("192.0.2.1")) << "lists are separate";
  // List number 7 does not exist: the addition still reports true, but the look-up finds nothing.
  EXPECT_TRUE(rbl.addIpRanges(7, "192.0.2.1"));
  EXPECT_FALSE(rbl.isIpInList(7, "192.0.2.1"));
}

TEST(OLRblListsTest, UnparsableAddressCountsAsIgnoredOnlyInTheIgnoredList) {
  OLLog log;
  OLRbl rbl(log);
  // This look-up has to come before the additions, because the answer for an unparsable address
  // depends on whether the ignored list holds a range.
  EXPECT_FALSE(rbl.isIgnoredIp("not-an-address")) << "empty ignored list";
  rbl.addIpRanges(OLRbl::kIgnored, "10.0.0.0/8");
  // Both lists get the same range, so the different answers below can come only from the kind of
  // list.
  rbl.addIpRanges(OLRbl::kBlocked, "10.0.0.0/8");
  EXPECT_TRUE(rbl.isIgnoredIp("not-an-address"));
  EXPECT_FALSE(rbl.isBlockedIp("not-an-address"));
  EXPECT_TRUE(rbl.isIgnoredIp("10.9.8.7"));
  EXPECT_FALSE(rbl.isIgnoredIp("11.0.0.0"));
}

TEST(OLRblListsTest, ClearingLists) {
  OLLog log;
  OLRbl rbl(log);
  for (int type : {0, 1, 2, 3}) rbl.addIpRanges(type, "192.0.2.0/24");
  for (int type : {0, 1, 2}) EXPECT_TRUE(rbl.clearIpRanges(type)) << type;
  EXPECT_FALSE(rbl.clearIpRanges(3)) << "the lbl-skip list is not cleared";
  EXPECT_FALSE(rbl.clearIpRanges(-1));
  EXPECT_FALSE(rbl.isBlockedIp("192.0.2.1"));
  // The refused clearing left the range in place, so a false result here means that nothing
  // changed.
  EXPECT_TRUE(rbl.isLblSkippedIp("192.0.2.1"));

  rbl.addDomains(OLRbl::kBlocked, "spam.example");
  EXPECT_TRUE(rbl.isBlockedDomain("spam.example"));
  EXPECT_TRUE(rbl.clearDomains(OLRbl::kBlocked));
  EXPECT_FALSE(rbl.isBlockedDomain("spam.example"));
  EXPECT_FALSE(rbl.clearDomains(3));
}

// An entry matches itself and names that end in a dot plus the entry, so comparison goes by whole
// labels: "b.c.d" covers "a.b.c.d" but not "c.d". A single-label entry such as "host" matches only
// itself, not "a.host".
TEST(OLRblListsTest, DomainLookups) {
  OLLog log;
  OLRbl rbl(log);
  // A leading @ and surrounding spaces are dropped. The empty item and the lone @ must not turn
  // into an entry that matches the empty query.
  rbl.addDomains(OLRbl::kBlocked, "@Bad.Example, b.c.d ,,@, host, x.org");
  rbl.addDomains(5, "never.example");
  struct Case {
    const char* domain;
    bool want;
  };
  const Case cases[] = {
      {"bad.example", true},        {"BAD.EXAMPLE", true},  // entries and queries lower-cased
      {"mail.bad.example", true},   {"a.b.c.d", true},      {"b.c.d", true},
      {"c.d", false},               {"host", true},         {"a.host", false},
      {"org", false},               {"www.x.org", true},    {"example", false},
      {"", false},                  {"never.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rbl.isBlockedDomain(c.domain), c.want) << c.domain;
  }
  EXPECT_FALSE(rbl.isApprovedDomain("bad.example"));
  EXPECT_FALSE(rbl.isDomainInList(9, "bad.example"));
}

// Random CIDR and range entries: the ranges and the membership of random
// addresses agree with Python's ipaddress.
TEST(OLRblListsTest, CidrMatchesPythonIpaddress) {
  // With a fixed seed mt19937 yields the same sequence on each run, so a failing entry can be
  // reproduced.
  std::mt19937 rng(4711);
  std::vector<std::string> entries;
  for (int i = 0; i < 300; ++i) {
    const uint32_t a = rng() | 1u;  // never 0: 0 is only written as "0.0.0.0"
    if (i % 3 == 2) {
      const uint32_t b = a + (rng() % 100000u);
      // The 32-bit sum can wrap: 4294967295 + 5 gives 4. Such a pair would be a reversed range,
      // which the parser rejects, so it is left out and later checks count entries.size() instead
      // of 300.
      if (b < a) continue;
      entries.push_back(Dotted(a) + "-" + Dotted(b));
    } else {
      entries.push_back(Dotted(a) + "/" + std::to_string(rng() % 33));
    }
  }
  std::vector<std::string> probes;
  for (int i = 0; i < 2000; ++i) probes.push_back(Dotted(rng()));

  OLLog log;
  std::string input;
  for (const std::string& e : entries) input += e + "\n";
  // A range has a single dash between its addresses, so two dashes before a newline occur only at
  // this border between entries and probes.
  input += "--\n";
  for (const std::string& p : probes) input += p + "\n";
  // strict=False lets Python accept networks with host bits set. The output has one line per entry
  // and then one per probe, both in input order.
  const auto py = orlinde_test::RunPython(R"(
import ipaddress, sys
text = sys.stdin.read().split("--\n")
spans = []
for e in text[0].split():
    if "-" in e:
        a, b = e.split("-")
        spans.append((int(ipaddress.IPv4Address(a)), int(ipaddress.IPv4Address(b))))
    else:
        n = ipaddress.IPv4Network(e, strict=False)
        spans.append((int(n.network_address), int(n.broadcast_address)))
for lo, hi in spans:
    print(lo, hi)
for p in text[1].split():
    v = int(ipaddress.IPv4Address(p))
    print("in" if any(lo <= v <= hi for lo, hi in spans) else "out")
)",
                                           {}, input);
  ASSERT_EQ(py.status, 0) << "python peer failed";
  const std::vector<std::string> lines = orlinde_test::SplitLines(py.out);
  // Lines are indexed without further checks below, so a short output has to end the test here.
  ASSERT_EQ(lines.size(), entries.size() + probes.size());

  OLRbl rbl(log);
  std::string all;
  for (const std::string& e : entries) all += e + ",";
  rbl.addIpRanges(OLRbl::kBlocked, all);
  const auto ranges = rbl.ipRanges(OLRbl::kBlocked);
  // Ranges are stored one per entry, neither sorted nor merged, which lets index i pair entry,
  // range and Python line. The empty item after the last comma adds none.
  ASSERT_EQ(ranges.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::istringstream in(lines[i]);
    uint64_t lo = 0, hi = 0;
    in >> lo >> hi;
    EXPECT_EQ(ranges[i].start, lo) << entries[i];
    EXPECT_EQ(ranges[i].end, hi) << entries[i];
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(rbl.isBlockedIp(probes[i]), lines[entries.size() + i] == "in") << probes[i];
  }
}

// Eight threads look up, prepare and evaluate while another replaces the
// family's lists and servers; every answer must come from one consistent
// state (run under ThreadSanitizer to see the locking).
TEST(OLRblListsTest, ReadersWhileListsAreReplaced) {
  OLLog log;
  OLRbl rbl(log);
  // The first state must be complete before the threads start, or their first look-ups would count
  // as wrong.
  rbl.create_servers("bl.example:127.0.0.2:40", false);
  rbl.addIpRanges(OLRbl::kBlocked, "192.0.2.0/24");
  rbl.addDomains(OLRbl::kBlocked, "bad.example");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads already run.
    readers.emplace_back([&, t] {
      // Readers go on until stop is set but do at least 200 rounds, even if the writer finishes
      // first. Adding t shifts the last octet, so threads ask about different addresses in the
      // same round.
      for (int i = 0; !stop.load() || i < 200; ++i) {
        // Both states list 192.0.2.x and bad.example; 203.0.113.x never.
        if (!rbl.isBlockedIp("192.0.2." + std::to_string((i + t) % 256))) ++wrong;
        if (rbl.isBlockedIp("203.0.113.1")) ++wrong;
        if (!rbl.isBlockedDomain("mail.bad.example")) ++wrong;
        std::vector<OLRblNode> nodes;
        rbl.prepIps({"198.51.100.1", "198.51.100.2"}, nodes, 0);
        if (nodes.size() != 2) ++wrong;
        for (OLRblNode& n : nodes) {
          n.status = OLRblNode::kAnswered;
          n.answers = {0x7F000002u};
        }
        int32_t offset = 0;
        std::string summary;
        // Two listed nodes still give 40 and not 80, since one hit is counted.
        if (rbl.getIpOffsets(offset, nodes, summary) != OLRbl::kFound || offset != 40) ++wrong;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    // Each list and the server list is replaced in one exclusive step, so
    // a reader sees either the old or the new one.
    const bool odd = round % 2 == 1;
    rbl.create_servers(odd ? "bl.example:*:40" : "bl.example:127.0.0.2:40", false);
    // Clearing and then adding would leave a gap in which 192.0.2.x is unlisted, and readers would
    // count it.
    rbl.setIpRanges(OLRbl::kBlocked, odd ? "192.0.2.0-192.0.2.255, 198.51.100.0/24"
                                         : "192.0.2.0/24");
    rbl.setDomains(OLRbl::kBlocked, odd ? "bad.example, other.example" : "bad.example");
  }
  // The flag must be set before the joins, or the readers would not end; the joins must come
  // before the locals they use by reference go away.
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Orlinde
