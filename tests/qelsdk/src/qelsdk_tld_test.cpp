// TLD list and TLD check: fixed cases, the edges of the length limits, the
// host callback, and a differential run against libpsl over the Public
// Suffix List data the built-in list is generated from.
#include "qelsdk_tld.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk.h"

namespace {

struct TldResult {
  int code;
  unsigned predomain;
};

// The name is copied to a buffer of exactly its size, so that a read past
// either end of it is a fault the address sanitizer reports.
TldResult Check(const std::string &d) {
  unsigned pre = 12345;
  const std::unique_ptr<char[]> exact(new char[d.size() + (d.empty() ? 1 : 0)]);
  std::memcpy(exact.get(), d.data(), d.size());
  const int rc = qelsdk_check_tld_internal(exact.get(), static_cast<unsigned>(d.size()), &pre);
  return {rc, pre};
}

std::string Label(size_t n) { return std::string(n, 'a'); }

namespace table {
#include "qelsdk/src/qelsdk_tld_table.inc"
}

// The names of the built-in list, read from its generated table.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  for (unsigned i = 0; i < table::kTldListCount; ++i) {
    const unsigned off = table::qelsdk_tld_list_table[i];
    names.emplace_back(reinterpret_cast<const char *>(table::qelsdk_tld_list_keys + off + 1),
                       table::qelsdk_tld_list_keys[off]);
  }
  return names;
}

TEST(TldCheck, Cases) {
  struct Case {
    std::string domain;
    int code;
    unsigned predomain;
  };
  const Case cases[] = {
      {"mail.example.co.uk", QELSDK_CTLD_OK, 5},
      {"example.co.uk", QELSDK_CTLD_OK, 0},
      {"co.uk", QELSDK_CTLD_ISTLD, 0},
      {"com", QELSDK_CTLD_PURETLD, 0},
      {"com.", QELSDK_CTLD_PURETLD, 0},
      {"example.nosuchtld", QELSDK_CTLD_INVTLD, 0},
      {"localhost", QELSDK_CTLD_INVFMT, 0},
      {"example.com", QELSDK_CTLD_OK, 0},
      {"example.com.", QELSDK_CTLD_OK, 0},
      {"example.com..", QELSDK_CTLD_INVTLD, 0},
      {"EXAMPLE.COM", QELSDK_CTLD_INVTLD, 0},
      {".com", QELSDK_CTLD_ISTLD, 0},
      {".co.uk", QELSDK_CTLD_ISTLD, 0},
      {"a..com", QELSDK_CTLD_OK, 2},  // two dots in a row end the walk at the dot
      {"..com", QELSDK_CTLD_OK, 1},
      {".", QELSDK_CTLD_INVFMT, 0},
      {"a.b.c.d.example.org", QELSDK_CTLD_OK, 8},
      {"x.europa.eu.int", QELSDK_CTLD_OK, 0},
      {"europa.eu.int", QELSDK_CTLD_ISTLD, 0},
      {"www.shop.ltd.co.im", QELSDK_CTLD_OK, 4},
      {"lkd.co.im", QELSDK_CTLD_ISTLD, 0},
      {"www.lkd.co.im", QELSDK_CTLD_OK, 0},
      {"www.example.xn--p1ai", QELSDK_CTLD_OK, 4},
      {Label(63) + ".com", QELSDK_CTLD_OK, 0},
      {Label(64) + ".com", QELSDK_CTLD_INVFMT, 0},
      {"x." + Label(64) + ".com", QELSDK_CTLD_INVFMT, 0},
      {"example." + Label(64), QELSDK_CTLD_INVFMT, 0},
      {"example." + Label(63), QELSDK_CTLD_INVTLD, 0},
      // Labels beyond the registrable name are not examined.
      {Label(64) + ".example.com", QELSDK_CTLD_OK, 65},
  };
  for (const auto &c : cases) {
    const TldResult r = Check(c.domain);
    EXPECT_EQ(r.code, c.code) << c.domain << ": got " << r.code << ", want " << c.code;
    EXPECT_EQ(r.predomain, c.predomain)
        << c.domain << ": predomain got " << r.predomain << ", want " << c.predomain;
  }
}

// The check grows one hash over the suffix as it walks left; it must give
// what looking every suffix up on its own gives (qelsdk_tld_list_nsearch
// hashes each key whole). Random names of listed and unlisted labels, empty
// labels, over-long labels and a trailing dot.
TEST(TldCheck, WalkMatchesWholeKeyLookups) {
  auto reference = [](const std::string &d) -> TldResult {
    if (d.empty() || d[0] == '\0') return {QELSDK_CTLD_INVPARAM, 0};
    if (d.size() > 255) return {QELSDK_CTLD_TOOLONG, 0};
    size_t len = d.size();
    if (d[len - 1] == '.') --len;
    auto listed = [&](size_t from) {
      return qelsdk_tld_list_nsearch(d.data() + from, static_cast<unsigned>(len - from)) == 1;
    };
    size_t start = d.rfind('.', len - 1);
    start = start == std::string::npos || len == 0 ? 0 : start + 1;
    if (len > 0 && start > len) start = len;
    if (start == 0) return {listed(0) ? QELSDK_CTLD_PURETLD : QELSDK_CTLD_INVFMT, 0};
    if (len - start > 63) return {QELSDK_CTLD_INVFMT, 0};
    if (!listed(start)) return {QELSDK_CTLD_INVTLD, 0};
    for (;;) {
      const size_t dot = start - 1;
      if (dot == 0) return {QELSDK_CTLD_ISTLD, 0};
      size_t label = dot;
      while (label > 0 && d[label - 1] != '.') --label;
      if (dot - label > 63) return {QELSDK_CTLD_INVFMT, 0};
      if (!listed(label)) return {QELSDK_CTLD_OK, static_cast<unsigned>(label)};
      if (label == 0) return {QELSDK_CTLD_ISTLD, 0};
      start = label;
    }
  };
  // Labels of every length around the eight-byte windows the dot search
  // reads, so that dots fall at every place of a window and across two.
  const std::string labels[] = {"a", "example", "co", "uk", "com", "bg", "0", "xn--p1ai", "im",
                                "ltd", "lkd", "eu", "int", "europa", "", "www", "nosuchtld",
                                Label(63), Label(64), Label(6), Label(7), Label(8), Label(9),
                                Label(15), Label(16), Label(17), "co.uk", "a\xae" "b", "\xae",
                                "\xee", "-_"};
  std::mt19937 gen(90210);
  for (int round = 0; round < 20000; ++round) {
    std::string d;
    const int n = 1 + static_cast<int>(gen() % 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) d += '.';
      d += labels[gen() % (sizeof labels / sizeof labels[0])];
    }
    if (gen() % 5 == 0) d += '.';
    if (d.empty()) continue;
    const TldResult got = Check(d);
    const TldResult want = reference(d);
    ASSERT_EQ(got.code, want.code) << d;
    ASSERT_EQ(got.predomain, want.predomain) << d;
  }
}

// Every listed name is found, and names one edit away from a listed one
// (a byte changed at the start, middle or end, one byte more or less) are
// found exactly when they are listed themselves: the look-up compares
// whole names of every length, not only the bytes its hash reads.
TEST(TldList, EveryNameAndItsNeighbours) {
  const std::vector<std::string> names = ListedNames();
  ASSERT_EQ(names.size(), table::kTldListCount);
  const std::set<std::string> listed(names.begin(), names.end());
  auto search = [](const std::string &k) {
    return qelsdk_tld_list_nsearch(k.data(), static_cast<unsigned>(k.size()));
  };
  size_t lengths[64] = {};
  for (const std::string &name : names) {
    ASSERT_EQ(search(name), 1) << name;
    ++lengths[name.size() < 63 ? name.size() : 63];
    std::vector<std::string> near;
    for (size_t at : {size_t{0}, name.size() / 2, name.size() - 1}) {
      for (char c : {'a', 'z', '-', '.', '0'}) {
        std::string v = name;
        v[at] = v[at] == c ? 'q' : c;
        near.push_back(v);
      }
    }
    near.push_back(name + "a");
    near.push_back(name + ".");
    near.push_back("a" + name);
    near.push_back(name.substr(0, name.size() - 1));
    near.push_back(name.substr(1));
    for (const std::string &v : near) {
      ASSERT_EQ(search(v), listed.count(v) ? 1 : 0) << name << " -> " << v;
    }
  }
  // The list holds names of one to three, four to seven, eight to sixteen
  // and more bytes, each a different path of the comparison.
  size_t short3 = 0, mid7 = 0, mid16 = 0, longer = 0;
  for (size_t n = 0; n < 64; ++n) {
    (n <= 3 ? short3 : n <= 7 ? mid7 : n <= 16 ? mid16 : longer) += lengths[n];
  }
  EXPECT_GT(short3, 0u);
  EXPECT_GT(mid7, 0u);
  EXPECT_GT(mid16, 0u);
  EXPECT_GT(longer, 0u);
}

TEST(TldCheck, LengthLimitsAndParameters) {
  // 255 bytes are examined, 256 are too long.
  std::string d255 = "example.com";
  while (d255.size() < 255) d255 = "a." + d255;
  d255 = d255.substr(d255.size() - 255);
  if (d255[0] == '.') d255[0] = 'b';
  ASSERT_EQ(d255.size(), 255u);
  EXPECT_EQ(Check(d255).code, QELSDK_CTLD_OK);
  EXPECT_EQ(Check(d255).predomain, 255u - 11);
  EXPECT_EQ(Check("a" + d255).code, QELSDK_CTLD_TOOLONG);

  unsigned pre = 7;
  EXPECT_EQ(qelsdk_check_tld_internal(nullptr, 3, &pre), QELSDK_CTLD_INVPARAM);
  EXPECT_EQ(pre, 0u);
  EXPECT_EQ(qelsdk_check_tld_internal("com", 0, &pre), QELSDK_CTLD_INVPARAM);
  EXPECT_EQ(qelsdk_check_tld_internal("", 1, &pre), QELSDK_CTLD_INVPARAM);
  EXPECT_EQ(qelsdk_check_tld_internal("example.com", 11, nullptr), QELSDK_CTLD_OK);
  // Only dom_len bytes count: "example.com" cut to "example.co".
  EXPECT_EQ(qelsdk_check_tld_internal("example.com", 10, &pre), QELSDK_CTLD_OK);
}

TEST(TldList, Search) {
  struct Case {
    const char *key;
    int want;
  };
  const Case cases[] = {{"com", 1},       {"uk", 1},        {"co.uk", 1},     {"ab.ca", 1},
                        {"2000.hu", 1},   {"europa.eu.int", 1}, {"lkd.co.im", 1},
                        {"ltd.co.im", 1}, {"plc.co.im", 1}, {"xn--p1ai", 1},  {"zw", 1},
                        {"aaa", 1},       {"ck", 1},        {"COM", 0},       {"co", 1},
                        {"example.com", 0}, {"c", 0},        {"", 0},          {"blogspot.com", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(qelsdk_tld_list_search(c.key), c.want) << c.key;
    EXPECT_EQ(qelsdk_tld_list_nsearch(c.key, static_cast<unsigned>(std::string(c.key).size())),
              c.want)
        << c.key;
  }
  EXPECT_EQ(qelsdk_tld_list_nsearch("comx", 3), 1);  // length-bounded
  EXPECT_EQ(qelsdk_tld_list_nsearch(nullptr, 3), 0);
  EXPECT_EQ(qelsdk_tld_list_search(nullptr), 0);
  const std::string longkey(256, 'a');
  EXPECT_EQ(qelsdk_tld_list_nsearch(longkey.data(), 256), 0);
  EXPECT_EQ(qelsdk_tld_list_search(longkey.c_str()), 0);
}

int AlwaysInvTld(void *ctx, const char *, unsigned, unsigned *pre) {
  ++*static_cast<int *>(ctx);
  *pre = 99;
  return QELSDK_CTLD_INVTLD;
}

int AlwaysOk(void *ctx, const char *, unsigned len, unsigned *pre) {
  ++*static_cast<int *>(ctx);
  *pre = len > 4 ? 4 : 0;
  return QELSDK_CTLD_OK;
}

TEST(TldCheck, HostCallback) {
  QELSDK h = qelsdk_init(1);
  ASSERT_NE(h, nullptr);
  const std::string names[] = {"mail.example.co.uk", "co.uk", "localhost", "example.nosuchtld"};
  int calls = 0;
  qelsdk_set_check_tld_callback(h, AlwaysInvTld, &calls);
  for (const auto &n : names) {
    unsigned pre = 1, want_pre = 1;
    const int want = qelsdk_check_tld_internal(n.data(), static_cast<unsigned>(n.size()), &want_pre);
    EXPECT_EQ(qelsdk_check_tld(h, n.data(), static_cast<unsigned>(n.size()), &pre), want) << n;
    EXPECT_EQ(pre, want_pre) << n;
  }
  EXPECT_EQ(calls, 4);
  qelsdk_set_check_tld_callback(h, AlwaysOk, &calls);
  for (const auto &n : names) {
    unsigned pre = 1;
    EXPECT_EQ(qelsdk_check_tld(h, n.data(), static_cast<unsigned>(n.size()), &pre), QELSDK_CTLD_OK)
        << n;
    EXPECT_EQ(pre, n.size() > 4 ? 4u : 0u) << n;
  }
  EXPECT_EQ(calls, 8);
  unsigned pre = 1;
  EXPECT_EQ(qelsdk_check_tld(nullptr, "co.uk", 5, &pre), QELSDK_CTLD_ISTLD);
  qelsdk_close(h);
}

// Every plain ICANN name of one or two labels, alone and with labels in
// front, must split where libpsl puts the public suffix.
TEST(TldCheck, MatchesLibpsl) {
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("tld_peer.py"),
                                                  {"/usr/share/publicsuffix/public_suffix_list.dat"});
  ASSERT_EQ(peer.status, 0) << "tld_peer.py";
  size_t checked = 0, mismatches = 0;
  for (const std::string &line : orlinde_test::SplitLines(peer.out)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string domain = line.substr(0, tab);
    const std::string suffix = line.substr(tab + 1);
    int want;
    unsigned want_pre = 0;
    if (suffix == "-") {
      want = domain.find('.') == std::string::npos ? QELSDK_CTLD_INVFMT : QELSDK_CTLD_INVTLD;
    } else if (suffix == domain) {
      want = domain.find('.') == std::string::npos ? QELSDK_CTLD_PURETLD : QELSDK_CTLD_ISTLD;
    } else {
      // The registrable name is the suffix with one more label in front.
      const size_t dot = domain.size() - suffix.size() - 1;
      const size_t start = domain.rfind('.', dot - 1);
      want = QELSDK_CTLD_OK;
      want_pre = start == std::string::npos ? 0 : static_cast<unsigned>(start + 1);
    }
    const TldResult r = Check(domain);
    ++checked;
    if (r.code != want || r.predomain != want_pre) {
      if (++mismatches <= 20) {
        ADD_FAILURE() << domain << ": got " << r.code << "/" << r.predomain << ", want " << want
                      << "/" << want_pre;
      }
    }
  }
  EXPECT_GT(checked, 10000u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
