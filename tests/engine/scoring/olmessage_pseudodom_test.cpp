// A scored message's query domains gain the pseudo-domains of its URLs and
// of its addresses at e-mail hosters, and lose the hosting and ignored
// domains of its body: a data-set 17 file written by the data-set writer is
// read by the record reader into the current rule copy's pseudo-domain list
// (the engine's reload does not read that set), then whole messages are
// scored. The hoster types of URL hosts come from a domain block list served
// by rbldnsd.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/olcache.h"
#include "engine/scoring/message_fixture.h"
#include "network/olrbl.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"
#include "reputation/olpseudodom.h"
#include "update/oldatasetstores.h"

namespace Orlinde {
namespace {

using orlinde_test::ShowList;

class PseudoDomainMessageTest : public orlinde_test::MessageFixture {
 protected:
  // Writes `records` as ol17.bin and loads it the way a reload does:
  // codes into the build, then hosters into the context.
  void LoadSet(const std::string& records) {
    const std::string source = dir.file("ol17.txt");
    ASSERT_TRUE(orlinde_test::WriteFile(source, records));
    const auto r = orlinde_test::RunPythonScript(
        orlinde_test::PeerScript("make_data_set.py"),
        {dir.path(), "ol17.bin.full.2024-01-02_03-04-05=" + source});
    ASSERT_EQ(r.status, 0) << "make_data_set.py failed";
    auto& copies = engine->ruleCopies();
    OLPseudoDom& list = *copies.copy(copies.currentIndex()).pseudoDom;
    OLDataSetStores stores(engine->engineLog());
    stores.pseudoDom = &list;
    ASSERT_TRUE(list.init(0));
    ASSERT_TRUE(list.pass1());
    ASSERT_TRUE(OLCache::read_cache(dir.path(), dir.path(), "ol17.bin", false, &stores, nullptr,
                                    nullptr, 0, 0, 0));
    ASSERT_TRUE(list.pass2());
    ASSERT_TRUE(OLCache::read_cache(dir.path(), dir.path(), "ol17.bin", false, &stores, nullptr,
                                    nullptr, 0, 0, 0));
    list.pass3();
    list.clear_temp();
  }
  // Scores `body` as a whole message; returns its query domains.
  std::vector<std::string> Score(const std::string& body, int* hosterCount = nullptr,
                                 std::set<int>* hits = nullptr) {
    const std::string text =
        "From: a@sender.net\r\nTo: b@rcpt.net\r\nSubject: links\r\n\r\n" + body + "\r\n";
    auto m = newMessage();
    unsigned score = 0;
    EXPECT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
    if (hosterCount != nullptr) *hosterCount = m->parsedMsg.hosterCount;
    if (hits != nullptr) {
      for (const auto& [rule, hit] : m->passState.ruleHits) {
        if (rule != 0 && hit == 1) hits->insert(rule);
      }
    }
    return m->parsedMsg.queryDomains;
  }
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(PseudoDomainMessageTest, UrlsBecomePseudoDomains) {
  const std::string body =
      "See http://www.host.net/~Ann/page and http://host.net/~bob and "
      "http://shop.org/item and again http://host.net/~Ann/other";
  // No pseudo-domains before the set is loaded.
  int count = -1;
  const auto before = Score(body, &count);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Has(before, "ann.host.net")) << ShowList(before);

  LoadSet("+,code,0,^[a-z]+://([^/]+),site-$1\n"
          "+,code,5,^https?://(?:www\\\\.)?host\\\\.net/~(\\\\w+),"
          "${tolower($1)}.${get_hoster()}\n"
          "+,hosters,host.net,5\n");
  const auto after = Score(body, &count);
  for (const char* want : {"ann.host.net", "bob.host.net", "site-shop.org"}) {
    EXPECT_TRUE(Has(after, want)) << want << " not in " << ShowList(after);
  }
  // Four URLs converted; the repeated pseudo-domain is listed once.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::count(after.begin(), after.end(), "ann.host.net"), 1);
}

// Hosting domains (by the set's hoster list), e-mail hosting domains and
// the site's ignored domains do not become query domains of the body; other
// domains still do.
TEST_F(PseudoDomainMessageTest, HostingAndIgnoredDomainsLeaveTheBodyDomains) {
  const std::string body = "Shops: shop.org, host.net, mailhost.net and quiet.org";
  const std::vector<std::string> all = {"shop.org", "host.net", "mailhost.net", "quiet.org"};
  const auto before = Score(body);
  for (const std::string& d : all) {
    EXPECT_TRUE(Has(before, d)) << d << " not in " << ShowList(before);
  }

  LoadSet("+,code,5,^https?://(?:www\\\\.)?host\\\\.net/~(\\\\w+),$1.${get_hoster()}\n"
          "+,hosters,host.net,5\n"
          "+,ehosters,mailhost.net\n");
  engine->rblChecker().addDomains(OLRbl::kIgnored, "quiet.org");
  const auto after = Score(body);
  const struct {
    const char* domain;
    bool kept;
  } cases[] = {
      {"shop.org", true},
      {"host.net", false},
      {"mailhost.net", false},
      {"quiet.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Has(after, c.domain), c.kept) << c.domain << " in " << ShowList(after);
  }
}

// An address at an e-mail hoster (or a host under one) adds the pseudo-domain
// user + ".AT." + the hoster's registrable domain, once; addresses elsewhere
// add none. Before the set is loaded no address adds one.
TEST_F(PseudoDomainMessageTest, AddressesAtEmailHostersBecomePseudoDomains) {
  const std::string body =
      "Write to ann@freemail.net, bob@mx.freemail.net or carl@shop.org; "
      "again ann@freemail.net";
  auto withAt = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& d : list) {
      if (d.find(".AT.") != std::string::npos) out.push_back(d);
    }
    return out;
  };
  const auto before = Score(body);
  EXPECT_TRUE(withAt(before).empty()) << ShowList(before);

  LoadSet("+,code,5,^https?://host\\\\.net/~(\\\\w+),$1.${get_hoster()}\n"
          "+,hosters,host.net,5\n"
          "+,ehosters,freemail.net\n");
  const auto after = Score(body);
  EXPECT_EQ(withAt(after), (std::vector<std::string>{"ann.AT.freemail.net", "bob.AT.freemail.net"}))
      << ShowList(after);
}

// Hoster types carried by a domain block list (rbldnsd): the URL hosts that
// are query domains of the message are looked up in the engine's domain
// family, and an answer's hoster type (bits 18 to 20; type 1 meaning
// transform 100) selects the conversion with that hoster. Hosts without an
// answer, answered with type 0 or not asked about take the plain
// conversion.
class HosterLookupMessageTest : public PseudoDomainMessageTest {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"dnscache_dns_server", "127.0.0.1:" + std::to_string(port_)},
            {"dnscache_enable_filecache", "no"}};
  }
  std::string ruleSource() const override {
    return std::string(ORLINDE_TEST_DATA) + "/rules/hosters.rules";
  }

  void SetUp() override {
    ASSERT_TRUE(orlinde_test::WriteFile(peerDir_.file("hst.txt"),
                                        ".host.net :127.4.0.2:\n"
                                        "pages.org :127.8.0.2:\n"
                                        "plain.org :127.0.0.2:\n"));
    peer_ = std::make_unique<dns_engine_test::Peer>(
        orlinde_test::PeerScript("dns_peer.py"),
        std::vector<std::string>{"rbldnsd", "hst.test:dnset:" + peerDir_.file("hst.txt")});
    if (peer_->port() == 0) {
      GTEST_SKIP() << "rbldnsd or dnspython is not installed (see scripts/setup)";
    }
    port_ = peer_->port();
    PseudoDomainMessageTest::SetUp();
    if (HasFatalFailure()) return;
    // A bound on the look-ups, not a wait: the local server answers at once.
    engine->rblChecker().timeout_s = 30;
    LoadSet(
        "+,code,100,^https?://[^/]+/~(\\\\w+),${tolower($1)}.t100.${get_hoster()}\n"
        "+,code,2,^https?://[^/]+/(\\\\w+),${tolower($1)}.t2.${get_hoster()}\n"
        "+,code,5,^https?://[^/]+/~(\\\\w+),${tolower($1)}.t5.${get_hoster()}\n"
        "+,hosters,blog.net,5\n"
        "+,hosters,shop.blog2.net,5\n"
        "+,hosters,shop.plain.org,5\n");
  }
  void TearDown() override {
    PseudoDomainMessageTest::TearDown();
    peer_.reset();
  }

  orlinde_test::TempDir peerDir_{"hoster_peer"};
  std::unique_ptr<dns_engine_test::Peer> peer_;
  int port_ = 0;
};

TEST_F(HosterLookupMessageTest, AnsweredHosterTypesSelectTheConversion) {
  const std::string body =
      "Pages: http://host.net/~Ann/a http://www.host.net/~Hal/h http://pages.org/shop/x "
      "http://plain.org/~Cy/c http://blog.net/~Dee/d http://none.org/~Eve/e "
      "http://shop.blog2.net/~Fay/f http://shop.plain.org/~Gus/g";
  // ann: host.net answers type 1 (transform 100); hal: www.host.net is no
  // query domain, its parent host.net was asked; shop: type 2. cy: answered
  // with type 0, and plain.org has no plain transform; eve: no answer and no
  // plain transform. dee: blog.net is a hoster of the set, so no query
  // domain, never asked; fay: blog2.net was asked without an answer; gus:
  // plain.org answered type 0. These three take the plain conversion by
  // their hosters of the set.
  const std::vector<std::string> withFamily = {
      "ann.t100.host.net", "hal.t100.host.net",     "shop.t2.pages.org",
      "dee.t5.blog.net",   "fay.t5.shop.blog2.net", "gus.t5.shop.plain.org"};
  const std::vector<std::string> plainOnly = {"dee.t5.blog.net", "fay.t5.shop.blog2.net",
                                              "gus.t5.shop.plain.org"};
  const struct {
    const char* name;
    const char* servers;  // the domain family's servers; empty: none
    const char* check;    // enable_dnsbl_check
    const std::vector<std::string>* want;
  } cases[] = {
      {"family asked", "hst.test", "yes", &withFamily},
      {"check off", "hst.test", "no", &plainOnly},
      {"no servers", "", "yes", &plainOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->dnsblChecker().create_servers(c.servers, false);
    ASSERT_EQ(engine->setOption("enable_dnsbl_check", c.check, true), 0);
    ASSERT_EQ(engine->reloadOptions(), 0);
    int count = -1;
    std::set<int> hits;
    const auto domains = Score(body, &count, &hits);
    for (const std::string& p : withFamily) {
      const bool want = std::find(c.want->begin(), c.want->end(), p) != c.want->end();
      EXPECT_EQ(Has(domains, p), want) << p << " in " << ShowList(domains);
    }
    for (const char* user : {"cy.", "eve."}) {
      for (const std::string& d : domains) EXPECT_NE(d.rfind(user, 0), 0u) << d;
    }
    // Each pseudo-domain counts once; the rule on the count sees it.
    EXPECT_EQ(count, static_cast<int>(c.want->size()));
    EXPECT_EQ(hits.count(3201) == 1, c.want->size() == 6) << "hoster_count rule";
  }
}

}  // namespace
}  // namespace Orlinde
