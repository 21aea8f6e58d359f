// SPF through an initialised engine: the records of the spf_list setting
// answer the evaluation's TXT look-ups in the engine's resolver wrapper
// without DNS, and a changed setting takes effect after reloadOptions.
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/olengine.h"
#include "network/oldnsresolver.h"
#include "network/olspf.h"

namespace Orlinde {
namespace {

SPF_RESULT Evaluate(OLEngine& e, const char* client, const char* sender) {
  auto state = SPF_init("rx.example", client, "", "", "", 0, 0, 1, 20);
  EXPECT_NE(state, nullptr);
  SPF_smtp_helo(*state, "helo.example");
  SPF_smtp_from(*state, sender);
  OLSpfResolverLookup lookup(e.dnsResolver(), nullptr, 1);
  return _SPF_fetch_policy(*state, "", lookup);
}

TEST(SpfEngine, SettingListAnswersTheEvaluation) {
  orlinde_test::TempDir dir("olspf_engine");
  auto e = std::make_unique<OLEngine>(dir.path());
  ASSERT_EQ(e->setOption("spf_list",
                         "listed.example:fp=-3:v=spf1 ip4:192.0.2.0/24 include:inner.example -all,"
                         " inner.example::v=spf1 ip4:198.51.100.7 ~all",
                         true),
            0);
  ASSERT_EQ(e->initialize(), 0);
  EXPECT_EQ(Evaluate(*e, "192.0.2.10", "a@listed.example"), SPF_RES_PASS);
  EXPECT_EQ(Evaluate(*e, "198.51.100.7", "a@Listed.Example"), SPF_RES_PASS);  // through the include
  EXPECT_EQ(Evaluate(*e, "203.0.113.1", "a@listed.example"), SPF_RES_FAIL);

  ASSERT_EQ(e->setOption("spf_list", "listed.example::v=spf1 ?all", false), 0);
  ASSERT_EQ(e->reloadOptions(), 0);
  EXPECT_EQ(Evaluate(*e, "192.0.2.10", "a@listed.example"), SPF_RES_NEUTRAL);
}

}  // namespace
}  // namespace Orlinde
