// The engine's resolvers as a host sets them up: an engine initialised
// through the public interface with its DNS server setting pointing at a
// local unbound resolves through that server, and its update client reaches
// the update service under a host name only that server knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/orlinde.h"
#include "api/veskarahandle_internal.h"
#include "core/olengine.h"
#include "engine/update/update_peer.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;

std::string BatchZone() { return std::string(ORLINDE_TEST_DATA) + "/dns/resolver_batch.conf"; }

TEST(EngineResolver, InitialiseUsesTheDnsServerSetting) {
  dns_engine_test::Peer dns(orlinde_test::PeerScript("dns_peer.py"), {"serve", BatchZone()});
  if (dns.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  TempDir conf("olconf"), peerDir("olpeer");
  orlinde_test::ChildProcess service;
  ASSERT_TRUE(orlinde_test::StartServicePeer(service, peerDir.path())) << "update service peer";

  VeskaraHandle* h = Veskara_constructor(conf.path().c_str());
  ASSERT_NE(h, nullptr);
  const std::string server = "127.0.0.1:" + std::to_string(dns.port());
  ASSERT_EQ(Veskara_setOption(h, "dnscache_dns_server", server.c_str()), 0);
  // A name the system resolver does not know: only the engine's resolver
  // can turn it into the service's address.
  const std::string nethost = "update.test:" + std::to_string(service.port());
  ASSERT_EQ(Veskara_setOption(h, "nethost", nethost.c_str()), 0);
  ASSERT_EQ(Veskara_initialize(h), 0);

  OLEngine* engine = static_cast<OLEngine*>(h->engine);
  OLDnsResolver& resolver = engine->dnsResolver();
  ASSERT_TRUE(resolver.hasContext());
  EXPECT_EQ(resolver.dnsServerSetting, server);
  EXPECT_EQ(resolver.dumpPath, engine->workingDirectory() + "/oldns.bin");
  std::vector<OLRblNode> nodes = {OLRblNode("n3.test", "", 0, 1, "", nullptr, nullptr),
                                  OLRblNode("update.test", "", 0, 16, "", nullptr, nullptr)};
  resolver.multi_query(nodes, 5, false, false);
  EXPECT_EQ(nodes[0].sresp, "192.0.2.4");
  EXPECT_EQ(nodes[1].txts, std::vector<std::string>{"service host"});

  // The update client resolves its host through the same resolver.
  EXPECT_EQ(engine->updateClient().getBestHost(), "127.0.0.1:" + std::to_string(service.port()));
  int time = 0;
  EXPECT_TRUE(engine->updateClient().ping(time));
  EXPECT_EQ(orlinde_test::PeerRequests(peerDir.path()).size(), 1u);
  const std::string workdir = engine->workingDirectory();
  EXPECT_EQ(Veskara_destructor(h), 0);
  EXPECT_TRUE(orlinde_test::TryReadFile(workdir + "/oldns.bin").has_value()) << "dump written at shutdown";
}

}  // namespace
}  // namespace Orlinde
