// OLHttp against local peers: the update-service peer's plain routes
// (files whole, in chunks or cut short, redirect chains, a stalling server,
// a server error, uploads), its TLS variant with a certificate made by
// openssl, and tinyproxy with basic authentication.
#include "update/olhttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/update/update_peer.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::ChildProcess;
using orlinde_test::TempDir;

// Gives a test its own directory and its own plain-HTTP peer started on it. Files a test puts
// under files/ are what the peer serves, and uploads appear under uploads/, so a test can check
// both ends of a transfer through dir_.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(orlinde_test::StartServicePeer(peer_, dir_.path())) << "update service peer";
    // The port is asked for after the peer has started, so the base address has to be built last.
    base_ = "http://127.0.0.1:" + std::to_string(peer_.port());
  }
  // One transfer with fresh settings; `prepare` adjusts the session.
  template <typename F>
  int Run(const std::string& url, std::string& answer, int& error, F prepare,
          const std::string& body = "", bool post = false, int index = -1,
          bool lowSpeed = false) {
    OLHttp http(log_);
    http.setUrl(url);
    // The settings go in before initSession, so a test's lambda must not rely on an open session.
    prepare(http);
    // EXPECT, because ASSERT needs a function returning void; after a failed start the transfer is
    // still tried and its result returned.
    EXPECT_EQ(http.initSession(), 0);
    return http.post(answer, body, error, index, lowSpeed, false, post);
  }
  int Get(const std::string& url, std::string& answer, int& error) {
    return Run(url, answer, error, [](OLHttp&) {});
  }

  // Declared before peer_, so it is destroyed after it: the directory outlives the handle of the
  // process that serves it.
  TempDir dir_{"olhttp"};
  ChildProcess peer_;
  std::string base_;
  OLLog log_;
};

// The return value alone does not tell failures apart: 10016 comes back for a server error status
// as well as for a transfer curl gave up. The separate error value does, being 0 in the first case
// and the curl code in the second.
TEST_F(HttpTest, StatusAndRedirects) {
  struct Case {
    const char* path;
    int want;
    int wantError;
    const char* wantBody;
  } cases[] = {
      {"/redirect/0", 0, 0, "end"},
      {"/redirect/10", 0, 0, "end"},                   // ten redirections are followed
      {"/redirect/11", 10016, CURLE_TOO_MANY_REDIRECTS, ""},  // the eleventh fails
      {"/error", 10016, 0, "server error"},            // body kept for the caller
      {"/scheme", 10016, CURLE_UNSUPPORTED_PROTOCOL, ""},   // redirect to file: refused
  };
  for (const Case& c : cases) {
    std::string answer;
    // Starts at a value no case expects, so a 0 afterwards shows that the transfer wrote it.
    int error = -1;
    EXPECT_EQ(Get(base_ + c.path, answer, error), c.want) << c.path;
    EXPECT_EQ(error, c.wantError) << c.path;
    EXPECT_EQ(answer, c.wantBody) << c.path;
  }
  std::string answer;
  int error = 0;
  // The file scheme must be refused as the first address too, not just as the goal of a redirect.
  EXPECT_EQ(Get("file:///etc/passwd", answer, error), 10016);
  EXPECT_EQ(error, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(answer.empty());
}

TEST_F(HttpTest, PostBodyWithZeroBytesArrivesWhole) {
  // The explicit length 6 keeps the zero bytes; built from the literal alone, the string would end
  // at the first one and hold just "a".
  const std::string body("a\0b\0\0c", 6);
  std::string answer;
  int error = -1;
  EXPECT_EQ(Run(base_ + "/upload", answer, error, [](OLHttp&) {}, body, true), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(orlinde_test::ReadFile(dir_.file("uploads/1")), body);
}

TEST_F(HttpTest, LowSpeedAbandonsAStalledTransfer) {
  std::string answer;
  int error = 0;
  // The last argument turns on the low-speed check for this transfer; the limits set in the lambda
  // go with it. Other tests leave the flag false.
  const int rc = Run(base_ + "/stall", answer, error,
                     [](OLHttp& h) { h.setLowSpeed(500, 1); }, "", false, -1, true);
  EXPECT_EQ(rc, 10016);
  EXPECT_EQ(error, CURLE_OPERATION_TIMEDOUT);
}

// Tries both sides of the limit with a 1000-byte file: a cap of 999 fails the transfer, while a
// cap of 1000 lets the whole body through.
TEST_F(HttpTest, AnswerCapFailsTheTransfer) {
  std::filesystem::create_directories(dir_.file("files"));
  ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("files/big"), std::string(1000, 'x')));
  std::string answer;
  int error = 0;
  EXPECT_EQ(Run(base_ + "/files/big", answer, error, [](OLHttp& h) { h.setMaxAnswerBytes(999); }),
            10016);
  // Any curl error will do here; as the fetch cases show, the code depends on whether the length
  // was announced.
  EXPECT_NE(error, 0);
  EXPECT_LE(answer.size(), 999u);
  EXPECT_EQ(Run(base_ + "/files/big", answer, error, [](OLHttp& h) { h.setMaxAnswerBytes(1000); }),
            0);
  EXPECT_EQ(answer.size(), 1000u);
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so comparing with a fixed list needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(HttpTest, FetchStreamsTheBodyIntoAPendingFile) {
  // The body of `file` is 1000 bytes; the routes send it whole or cut in
  // half, with its length announced or in chunks.
  std::filesystem::create_directories(dir_.file("files"));
  std::string file(1000, '\0');
  // The pattern repeats only after 256 bytes, so a lost or shifted piece shows up in the
  // comparison. It also contains zero bytes: index 73 gives 73 * 7 + 1 = 512, which is 0 as a
  // char.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("files/file"), file));
  struct Case {
    const char* path;
    size_t cap;
    int want;
    int wantError;
  } cases[] = {
      {"/files/file", 1000, 0, 0},                          // exactly at the cap
      {"/chunked/file", 1000, 0, 0},                        // no length announced
      {"/files/file", 999, 10016, CURLE_FILESIZE_EXCEEDED},  // announced over the cap
      {"/chunked/file", 999, 10016, CURLE_WRITE_ERROR},      // grows over the cap
      {"/cut/file", 1000, 10016, CURLE_PARTIAL_FILE},        // connection lost mid-way
      {"/cut-chunked/file", 1000, 10016, CURLE_PARTIAL_FILE},
      {"/files/missing", 1000, 10016, 0},                    // status 404
  };
  for (const Case& c : cases) {
    orlinde_test::TempDir out("olhttp_fetch");
    const std::string target = out.file("target");
    // Old content in the target lets a failed transfer prove that it left the file alone.
    ASSERT_TRUE(orlinde_test::WriteFile(target, "previous"));
    {
      // The inner block ends the pending file's life before the directory is checked again.
      // Without a commit, its destruction must remove the temporary file and keep the target.
      OLPendingFile pending;
      ASSERT_TRUE(pending.open(target));
      OLHttp http(log_);
      http.setUrl(base_ + c.path);
      http.setMaxAnswerBytes(c.cap);
      ASSERT_EQ(http.initSession(), 0);
      int error = -1;
      EXPECT_EQ(http.fetch(pending, error, -1, false), c.want) << c.path << " cap " << c.cap;
      EXPECT_EQ(error, c.wantError) << c.path << " cap " << c.cap;
      EXPECT_LE(pending.size(), c.cap) << c.path << ": bytes over the cap reached the disk";
      // Two names are the target and the temporary file, counted while the pending file is still
      // open.
      EXPECT_EQ(Names(out.path()).size(), 2u) << c.path << ": the body goes beside the target";
      if (c.want == 0) {
        EXPECT_TRUE(pending.commit()) << c.path;
      }
    }
    EXPECT_EQ(orlinde_test::ReadFile(target), c.want == 0 ? file : "previous") << c.path;
    EXPECT_EQ(Names(out.path()), std::vector<std::string>{"target"})
        << c.path << ": no temporary file is left behind";
  }
}

// Counts progress calls and can ask for a stop at a chosen one. The object travels through the
// callback's void pointer, so it must outlive the transfer.
struct Progress {
  int calls = 0;
  int lastIndex = 0;
  int stopAt = -1;  // call number that asks to stop; -1 never
  static int Callback(void* data, int index, int, int, int, int) {
    auto* p = static_cast<Progress*>(data);
    p->lastIndex = index;
    // The count is raised before the comparison: with stopAt 1 the first call already returns 1
    // and stops the transfer, while -1 is never reached by a count rising from 0.
    return ++p->calls == p->stopAt ? 1 : 0;
  }
};

// Indexes -1 and 0 must leave the callback uncalled although it is set; a positive index switches
// it on and is handed through to it.
TEST_F(HttpTest, ProgressCallbackByIndex) {
  std::filesystem::create_directories(dir_.file("files"));
  ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("files/f"), std::string(5000, 'y')));
  for (int index : {-1, 0}) {
    Progress p;
    std::string answer;
    int error = 0;
    EXPECT_EQ(Run(base_ + "/files/f", answer, error,
                  [&](OLHttp& h) { h.setProgressCallback(&Progress::Callback, &p); }, "", false,
                  index),
              0);
    EXPECT_EQ(p.calls, 0) << "index " << index;
  }
  Progress p;
  std::string answer;
  int error = 0;
  EXPECT_EQ(Run(base_ + "/files/f", answer, error,
                [&](OLHttp& h) { h.setProgressCallback(&Progress::Callback, &p); }, "", false, 7),
            0);
  EXPECT_GT(p.calls, 0);
  EXPECT_EQ(p.lastIndex, 7);
  Progress stop;
  stop.stopAt = 1;
  // A stop asked for by the callback returns -2, which sets it apart from the 10016 of a failed
  // transfer.
  EXPECT_EQ(Run(base_ + "/files/f", answer, error,
                [&](OLHttp& h) { h.setProgressCallback(&Progress::Callback, &stop); }, "", false,
                3),
            -2);
  EXPECT_EQ(error, CURLE_ABORTED_BY_CALLBACK);
}

TEST(HttpCredentials, ProxyUserPwdSplitsAtTheFirstColon) {
  struct Case {
    const char* first;
    const char* second;
    const char* user;
    const char* password;
  } cases[] = {
      {"u:p", "v", "v", "p"},      // no colon: the password is kept
      {"u:p", "v:", "v", ""},      // trailing colon: empty password
      {"u:p", "v:a:b", "v", "a:b"},  // the second colon belongs to the password
  };
  OLLog log;
  for (const Case& c : cases) {
    OLHttp h(log);
    // The first call leaves a password behind, so the second shows what is kept and what is
    // replaced: after "u:p", "v" keeps "p" but "v:" empties it.
    h.setProxyUserPwd(c.first);
    h.setProxyUserPwd(c.second);
    EXPECT_EQ(h.proxyUser(), c.user) << c.second;
    EXPECT_EQ(h.proxyPassword(), c.password) << c.second;
  }
}

// Runs a second peer with TLS beside the plain one. The same request is made with the peer's
// certificate as CA file and without it, so the trust setting is the only difference.
TEST_F(HttpTest, TlsVerifiesThePeer) {
  ASSERT_TRUE(orlinde_test::MakeCertificate(dir_.path())) << "openssl req";
  ChildProcess tls;
  ASSERT_TRUE(orlinde_test::StartServicePeer(tls, dir_.path(), dir_.file("cert.pem"),
                                             dir_.file("key.pem")));
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/redirect/0";
  std::string answer;
  int error = 0;
  EXPECT_EQ(Run(url, answer, error, [&](OLHttp& h) { h.setCaFile(dir_.file("cert.pem")); }), 0);
  EXPECT_EQ(answer, "end");
  // Without the certificate's CA the system store does not trust it.
  EXPECT_EQ(Get(url, answer, error), 10016);
  EXPECT_EQ(error, CURLE_PEER_FAILED_VERIFICATION);
}

// Adds a tinyproxy with basic authentication in front of the plain peer. The tests are skipped
// where the program is not installed, and each test hands proxyHost_ to its own session.
class ProxyTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    if (!orlinde_test::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(orlinde_test::StartTinyproxy(proxy_, dir_.path(), "pxuser", "pxsecret"));
    proxyHost_ = "127.0.0.1:" + std::to_string(proxy_.port());
  }
  ChildProcess proxy_;
  std::string proxyHost_;
};

// The last recognised name in the list decides: "ntlm,basic" ends on basic and succeeds,
// "basic,ntlm" ends on ntlm and fails. Names are not trimmed, so " digest" is passed over and
// basic stands.
TEST_F(ProxyTest, AuthenticationListPicksTheLastKnownMethod) {
  struct Case {
    const char* list;
    const char* credentials;
    int want;
  } cases[] = {
      {"basic", "pxuser:pxsecret", 0},
      {"ntlm,basic", "pxuser:pxsecret", 0},
      {"basic,ntlm", "pxuser:pxsecret", 10016},  // NTLM, which the proxy does not offer
      {"basic, digest", "pxuser:pxsecret", 0},   // " digest" is not a method
      {"basic", "pxuser:wrong", 10016},
      {"basic", "", 10016},                      // no user: no credentials sent
  };
  for (const Case& c : cases) {
    std::string answer;
    int error = 0;
    const int rc = Run(base_ + "/redirect/0", answer, error, [&](OLHttp& h) {
      h.setProxyHost(proxyHost_);
      h.setProxyUserPwd(c.credentials);
      h.setProxyAuthList(c.list);
    });
    EXPECT_EQ(rc, c.want) << c.list << " " << c.credentials;
    if (c.want == 0) {
      EXPECT_EQ(answer, "end") << c.list;
    }
  }
}

// Sends credentials, a user agent and a body through the proxy with detailed logging on, then
// searches the log for traces of them.
TEST_F(ProxyTest, DiagnosticsCarryNoCredentialsOrHeaders) {
  log_.setFilename(dir_.path(), "diag.log");
  log_.verbosity = 7;
  int events = 0;
  std::string answer;
  int error = 0;
  ASSERT_EQ(Run(base_ + "/upload", answer, error,
                [&](OLHttp& h) {
                  h.setProxyHost(proxyHost_);
                  h.setProxyUserPwd("pxuser:pxsecret");
                  h.setProxyAuthList("basic");
                  h.setUserAgent("agent-under-test");
                  // A lambda without captures converts to a plain function pointer, so the counter
                  // has to come in through the data argument.
                  h.setNetworkCallback([](void* d) { ++*static_cast<int*>(d); }, &events);
                },
                "productid=secret-product", true),
            0);
  EXPECT_GT(events, 0) << "the network callback sees the transfer";
  log_.verbosity = 0;
  const std::string diag = orlinde_test::ReadFile(dir_.file("diag.log"));
  // Shows that the log did record the connection; with an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(diag.find("Connected"), std::string::npos) << diag;
  for (const char* secret : {"pxsecret", "pxuser", "Proxy-Authorization", "agent-under-test",
                             "secret-product", "cHh1c2Vy"}) {
    EXPECT_EQ(diag.find(secret), std::string::npos) << secret << " in\n" << diag;
  }
}

}  // namespace
}  // namespace Orlinde
