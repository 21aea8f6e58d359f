// OLXmlRpc requests and hosts against the update-service peer (Python's
// xmlrpc.client on the far side, Blowfish from python3-cryptography).
#include "update/olxmlrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "data/olxmlrpcval.h"
#include "engine/update/update_peer.h"
#include "foundation/ollog.h"
#include "network/oldnsresolver.h"

namespace Orlinde {
namespace {

using orlinde_test::ChildProcess;
using orlinde_test::TempDir;

// Drives OLXmlRpc both as a table of scored hosts and as a client of a live peer process. The host
// tests need no peer: they change the table through setHost, hostchange and updateTimes and read
// back which entry getBestHost picks. The XmlRpcTest cases start a peer on a shared directory: a
// test writes scenario.json there to script the answers, makes its calls, then reads the logged
// requests with PeerRequests. A scenario must be in place before the call it is to answer.
TEST(XmlRpcHosts, MovingAverageChoosesTheBestHost) {
  OLLog log;
  OLXmlRpc c(log);
  c.setHost("configured", {});
  EXPECT_EQ(c.getBestHost(), "configured") << "empty table";
  c.setHost("configured", {"B", "A", "A"});
  EXPECT_EQ(c.hostTable().size(), 2u);
  EXPECT_EQ(c.getBestHost(), "A") << "equal scores: the first in byte order";
  // A reported time enters its host's score as one tenth, and the other entries fall by a tenth as
  // if they had taken no time. From 100 each, A becomes (50 + 9 * 100) / 10 = 95 and B 9 * 100 /
  // 10 = 90, so the lower score, B, is now the better host.
  c.updateTimes("A", 50);
  EXPECT_EQ(c.hostTable()["A"], 95);
  EXPECT_EQ(c.hostTable()["B"], 90);
  EXPECT_EQ(c.getBestHost(), "B");
  // B becomes (50 + 9 * 90) / 10 = 86, and A 9 * 95 / 10 = 85.5, cut to 85.
  c.updateTimes("B", 50);
  EXPECT_EQ(c.hostTable()["A"], 85);
  EXPECT_EQ(c.hostTable()["B"], 86);
  EXPECT_EQ(c.getBestHost(), "A");
  // Entries at 10,000,000 or more are never chosen.
  c.setHost("configured", {"slow"});
  // The score becomes (2000000000 + 9 * 100) / 10 = 200000090, far over the limit.
  c.updateTimes("slow", 2000000000);
  EXPECT_GE(c.hostTable()["slow"], 10000000);
  EXPECT_EQ(c.getBestHost(), "configured");
  // Without a resolver a host change leaves the table and the stale mark;
  // the new host is the one used.
  c.hostchange("other");
  EXPECT_EQ(c.getBestHost(), "other");
  EXPECT_EQ(c.hostTable().size(), 1u);
  EXPECT_TRUE(c.hostNeedsResolving());
}

// With a resolver the table is rebuilt from the host: an address (with or
// without a port) is the only entry; a name is looked up (here through the
// system resolver's hosts file) and keeps its port on every address.
TEST(XmlRpcHosts, ResolverRebuildsTheTable) {
  OLLog log;
  OLDnsResolver resolver(log, nullptr);  // no lookup context: the system resolver
  resolver.lookupTimeout = 1;
  OLXmlRpc c(log);
  // The client gets a plain pointer, so the resolver is declared first and destroyed last.
  c.setResolver(&resolver);
  struct Case {
    const char* host;
    std::vector<std::string> table;
    const char* best;
  } const cases[] = {
      {"192.0.2.5", {"192.0.2.5"}, "192.0.2.5"},
      {"192.0.2.5:8080", {"192.0.2.5:8080"}, "192.0.2.5:8080"},
      {"[2001:db8::5]", {"[2001:db8::5]"}, "[2001:db8::5]"},
      {"localhost:8080", {"127.0.0.1:8080"}, "127.0.0.1:8080"},
  };
  for (const Case& k : cases) {
    c.hostchange(k.host);
    EXPECT_EQ(c.getBestHost(), k.best) << k.host;
    EXPECT_FALSE(c.hostNeedsResolving()) << k.host;
    std::vector<std::string> table;
    for (const auto& [entry, score] : c.hostTable()) {
      table.push_back(entry);
      EXPECT_EQ(score, OLXmlRpc::kNewHostScore) << k.host;
    }
    EXPECT_EQ(table, k.table) << k.host;
    EXPECT_EQ(c.host(), k.host);
  }
}

// The divisor does not simply grow with the length: 10000 gives 10000 but 25000 gives 2500. Length
// 0 gives 1, which keeps a division by the result defined.
TEST(XmlRpcHosts, AnswerDivisor) {
  const struct {
    size_t length;
    unsigned want;
  } cases[] = {{0, 1}, {1, 1}, {10000, 10000}, {25000, 2500}, {250000, 2500},
               {2500000, 2500}, {25000000, 25000}};
  for (const auto& c : cases) {
    EXPECT_EQ(OLXmlRpc::answerDivisor(c.length), c.want) << c.length;
  }
}

// Members are destroyed in reverse order, so the peer is stopped before its directory object goes,
// and log_ outlives client_, which is built on it.
class XmlRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(orlinde_test::StartServicePeer(peer_, dir_.path())) << "update service peer";
    client_.setProductName("TestProduct");
    client_.setProductVersion("2.5");
    client_.setProductId("PID-1234");
    client_.setHost("127.0.0.1:" + std::to_string(peer_.port()), {});
  }
  void Scenario(const std::string& json) {
    ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("scenario.json"), json));
  }
  // Sends a call with no parameters filled in and drops the measured time. The return value is the
  // client's result code, 0 on success; error separately receives the transfer's curl code.
  int Call(const std::string& method, OLXmlRpcVal& answer, int& error) {
    OLXmlRpcVal params;
    int time = 0;
    return client_.doRequest(method, params, false, false, answer, time, error, false, -1);
  }

  TempDir dir_{"olxmlrpc"};
  ChildProcess peer_;
  OLLog log_;
  OLXmlRpc client_{log_};
};

TEST_F(XmlRpcTest, RequestCarriesControlAndIdentity) {
  for (bool readOnly : {false, true}) {
    OLXmlRpc::TransferSettings t = client_.transferSettings();
    t.readOnly = readOnly;
    client_.setTransferSettings(t);
    int time = -1;
    EXPECT_TRUE(client_.ping(time));
    EXPECT_GE(time, 0);
  }
  const std::vector<std::string> requests = orlinde_test::PeerRequests(dir_.path());
  ASSERT_EQ(requests.size(), 2u);
  // The closing brace is left out so that the same text can be matched with the object ending
  // there or going on with skipUpdate, which only the second, readOnly request carries.
  const std::string control =
      R"("control": {"pname": "TestProduct", "productid": "PID-1234", "pver": "2.5")";
  EXPECT_NE(requests[0].find(control + "}"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find(control + R"(, "skipUpdate": 1})"), std::string::npos)
      << requests[1];
  EXPECT_NE(requests[0].find(R"("method": "orlinde.ping")"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("agent": "TestProduct-2.5")"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("ctype": "text/xml")"), std::string::npos);
}

TEST_F(XmlRpcTest, SmallMethods) {
  Scenario(R"({"orlinde.getserverlist": {"result": {"servers": ["s1.example", 7, "s2.example"]}},
               "orlinde.getNewProductId": {"result": "NEW-ID"}})");
  std::vector<std::string> servers = {"kept"};
  // Strings are appended to what the list already holds, and the number 7 in the answer is
  // skipped.
  EXPECT_TRUE(client_.getServerList(servers));
  EXPECT_EQ(orlinde_test::ShowList(servers), "[kept|s1.example|s2.example]");
  EXPECT_EQ(client_.getNewProductId(), "NEW-ID");
  EXPECT_TRUE(client_.generateBounce("bounce@example.org", "Subject: x"));
  const std::vector<std::string> requests = orlinde_test::PeerRequests(dir_.path());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].find(R"("senderdata": {"bounceAddress": "bounce@example.org", )"
                             R"("headers": "Subject: x"})"),
            std::string::npos)
      << requests[2];
  Scenario(R"({"orlinde.getNewProductId": {"result": 12}})");
  EXPECT_EQ(client_.getNewProductId(), "") << "an answer that is no string";
}

// The HTTP status does not decide: a 500 with a readable answer still gives 0. The two noise cases
// are 5 and 8 bytes long; Blowfish works on 8-byte blocks, so only the second has a length that
// can be decrypted.
TEST_F(XmlRpcTest, AnswersThatAreNotValidFail) {
  const struct {
    const char* name;
    const char* scenario;
    int want;
  } cases[] = {
      {"status 500 with a valid answer", R"({"status": 500, "result": 1})", 0},
      {"empty", R"({"raw_hex": ""})", 10016},
      {"not whole cipher blocks", R"({"raw_hex": "3c3f786d6c"})", 10016},
      {"whole blocks of noise", R"({"raw_hex": "0011223344556677"})", 10016},
      {"fault", R"({"fault": "no such data set"})", 10016},
  };
  for (const auto& c : cases) {
    Scenario(std::string(R"({"orlinde.x": )") + c.scenario + "}");
    OLXmlRpcVal answer;
    int error = -1;
    EXPECT_EQ(Call("orlinde.x", answer, error), c.want) << c.name;
    // The transfer itself worked, so error goes from -1 to 0 even where the call fails.
    EXPECT_EQ(error, 0) << c.name;
    if (c.want != 0) {
      EXPECT_FALSE(answer.valid()) << c.name;
    }
  }
}

TEST_F(XmlRpcTest, WrongRequestKeyIsAFailure) {
  OLXmlRpc::TransferSettings t = client_.transferSettings();
  t.requestKey = "another-key-1234";
  client_.setTransferSettings(t);
  OLXmlRpcVal answer;
  int error = 0;
  EXPECT_EQ(Call("orlinde.x", answer, error), 10016);
  EXPECT_TRUE(orlinde_test::PeerRequests(dir_.path()).empty()) << "the peer cannot read it";
}

TEST_F(XmlRpcTest, UnreachableHostIsChargedTheConnectTimeout) {
  int holder = -1;
  const int dead = orlinde_test::FreePort(&holder);  // bound, not listening: refused
  const std::string host = "127.0.0.1:" + std::to_string(dead);
  client_.setHost(host, {host});
  OLXmlRpcVal params, answer;
  int time = 0, error = 0;
  // doRequest is called directly because Call would discard the time.
  EXPECT_EQ(client_.doRequest("orlinde.ping", params, false, true, answer, time, error, true, -1),
            10016);
  close(holder);
  EXPECT_EQ(error, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(time, 5000000);
  // The charge is the full 5000000, not the short time a refusal takes: (5000000 + 9 * 100) / 10 =
  // 500090, still under the limit for being chosen.
  EXPECT_EQ(client_.hostTable()[host], (5000000 + 9 * 100) / 10);
}

TEST_F(XmlRpcTest, ConcurrentCallsEachHaveTheirOwnSession) {
  Scenario(R"({"orlinde.getNewProductId": {"result": "ID"}})");
  constexpr int kThreads = 4, kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kCalls; ++k) {
        int time = 0;
        // The && skips the second call after a failed ping, so a failure can lower the request
        // count too. In full, 4 threads times 5 rounds make 20 good rounds and 40 requests.
        if (client_.ping(time) && client_.getNewProductId() == "ID") ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(orlinde_test::PeerRequests(dir_.path()).size(), 2u * kThreads * kCalls);
}

TEST_F(XmlRpcTest, SecureModeIsVerifiedTls) {
  ASSERT_TRUE(orlinde_test::MakeCertificate(dir_.path())) << "openssl req";
  ChildProcess tls;
  // This second peer serves the same directory and so shares the scenario; the certificate must
  // exist before it starts.
  ASSERT_TRUE(orlinde_test::StartServicePeer(tls, dir_.path(), dir_.file("cert.pem"),
                                             dir_.file("key.pem")));
  Scenario(R"({"orlinde.getNewProductId": {"result": "TLS-ID"}})");
  client_.setHost("127.0.0.1:" + std::to_string(tls.port()), {});
  OLXmlRpc::TransferSettings t = client_.transferSettings();
  t.secure = true;
  client_.setTransferSettings(t);
  EXPECT_EQ(client_.getNewProductId(), "") << "the system store does not trust the peer";
  t.caFile = dir_.file("cert.pem");
  // t is a copy, so the new caFile takes effect only once the settings are set again.
  client_.setTransferSettings(t);
  EXPECT_EQ(client_.getNewProductId(), "TLS-ID");
}

}  // namespace
}  // namespace Orlinde
