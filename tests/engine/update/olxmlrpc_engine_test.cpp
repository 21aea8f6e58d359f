// The public interface's rule retrieval reaching the update service peer:
// Veskara_retrieveRules downloads, checks and stores the main rule file
// (delivered in the answer or fetched from a URL), and reports a failure as
// one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/update/update_peer.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "api/orlinde.h"

namespace Orlinde {
namespace {

using orlinde_test::ChildProcess;
using orlinde_test::TempDir;

TEST(RetrieveRules, StoresTheMainRuleFileFromTheService) {
  TempDir conf("olconf"), peerDir("olpeer");
  ChildProcess peer;
  ASSERT_TRUE(orlinde_test::StartServicePeer(peer, peerDir.path())) << "update service peer";
  const std::string body = "rule text\n";
  std::string rules = "BEGIN\r\n" + body + "END\r\n" + OLUtils::getMD5(body);
  OLUtils::doxor(rules);
  const std::string name = "ol1.bin.full.2026-03-04_05-06-07";
  ASSERT_TRUE(orlinde_test::WriteFile(
      peerDir.file("scenario.json"),
      R"({"orlinde.getCacheFile": {"result": [{"fname": ")" + name + R"(", "checksum": ")" +
          OLUtils::getMD5(rules) + R"(", "data": {"$b64hex": ")" + orlinde_test::Hex(rules) +
          R"("}}]}})"));

  VeskaraHandle* h = Veskara_constructor(conf.path().c_str());
  ASSERT_NE(h, nullptr);
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(Veskara_setOption(h, "nethost", host.c_str()), 0);
  ASSERT_EQ(Veskara_setOption(h, "productid", "ENGINE-PID"), 0);
  EXPECT_EQ(Veskara_retrieveRules(h, conf.path().c_str()), 0);
  EXPECT_EQ(orlinde_test::ReadFile(conf.file(name)), rules);
  const std::string request = orlinde_test::PeerRequests(peerDir.path()).at(0);
  EXPECT_NE(request.find(R"("index": 0)"), std::string::npos) << request;
  EXPECT_NE(request.find(R"("productid": "ENGINE-PID")"), std::string::npos) << request;

  // The service gone: a failure, not "up to date", and nothing written.
  peer.stop();
  const int rc = Veskara_retrieveRules(h, conf.path().c_str());
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ORLINDE_RC_RULES_UP_TO_DATE);
  Veskara_destructor(h);
}

TEST(RetrieveRules, RuleFileFromAUrlIsStoredOnlyWhenWhole) {
  TempDir conf("olconf"), peerDir("olpeer");
  ChildProcess peer;
  ASSERT_TRUE(orlinde_test::StartServicePeer(peer, peerDir.path())) << "update service peer";
  const std::string body = std::string(50000, 'r') + "\n";
  std::string rules = "BEGIN\r\n" + body + "END\r\n" + OLUtils::getMD5(body);
  OLUtils::doxor(rules);
  std::filesystem::create_directories(peerDir.file("files"));
  ASSERT_TRUE(orlinde_test::WriteFile(peerDir.file("files/rules"), rules));
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const std::string name = "ol1.bin.full.2026-03-04_05-06-07";
  auto serveFrom = [&](const std::string& route) {
    return orlinde_test::WriteFile(
        peerDir.file("scenario.json"), R"({"orlinde.getCacheFile": {"result": [{"fname": ")" +
                                           name + R"(", "urls": [")" + base + route +
                                           R"("]}]}})");
  };

  VeskaraHandle* h = Veskara_constructor(conf.path().c_str());
  ASSERT_NE(h, nullptr);
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(Veskara_setOption(h, "nethost", host.c_str()), 0);
  // The connection is lost half-way through the file: a failure, and no
  // rule file (whole or partial) appears.
  ASSERT_TRUE(serveFrom("/cut/rules"));
  const int rc = Veskara_retrieveRules(h, conf.path().c_str());
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ORLINDE_RC_RULES_UP_TO_DATE);
  EXPECT_FALSE(orlinde_test::TryReadFile(conf.file(name)).has_value());
  // Sent whole, in chunks with no length announced: stored as sent.
  ASSERT_TRUE(serveFrom("/chunked/rules"));
  EXPECT_EQ(Veskara_retrieveRules(h, conf.path().c_str()), 0);
  EXPECT_EQ(orlinde_test::ReadFile(conf.file(name)), rules);
  Veskara_destructor(h);
}

}  // namespace
}  // namespace Orlinde
