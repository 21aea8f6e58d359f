// A scored message's query domains gain the pseudo-domains of its URLs:
// a data-set 17 file written by the data-set writer is read by the record
// reader into the current rule copy's pseudo-domain list (the engine's
// reload does not read that set), then whole messages are scored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/olcache.h"
#include "engine/scoring/message_fixture.h"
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
  std::vector<std::string> Score(const std::string& body, int* hosterCount = nullptr) {
    const std::string text =
        "From: a@sender.net\r\nTo: b@rcpt.net\r\nSubject: links\r\n\r\n" + body + "\r\n";
    auto m = newMessage();
    unsigned score = 0;
    EXPECT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
    if (hosterCount != nullptr) *hosterCount = m->parsedMsg.hosterCount;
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

}  // namespace
}  // namespace Orlinde
