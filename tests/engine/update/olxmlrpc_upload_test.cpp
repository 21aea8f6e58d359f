// Statistics upload and sender reports against the update-service peer; the
// uploaded statistics files are checked with zcat.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "data/olgzbf.h"
#include "engine/update/update_peer.h"
#include "foundation/ollog.h"
#include "update/olreportsender.h"
#include "update/olxmlrpc.h"

namespace Orlinde {
namespace {

using orlinde_test::ChildProcess;
using orlinde_test::TempDir;

// Sets the file's modification time `age_s` seconds into the past.
void Age(const std::string& path, long age_s) {
  const time_t t = time(nullptr) - age_s;
  const timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// A gzip file of `text` made by gzip itself.
std::string Gzip(const std::string& text) {
  return orlinde_test::RunCommand("gzip -c -n", text).out;
}

// Keeps the client's files and the peer's apart: uploadAllMstat scans and deletes in stats_, while
// the peer logs requests and stores uploads under peerDir_. Reverse destruction stops the peer
// before either directory object goes.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(orlinde_test::StartServicePeer(peer_, peerDir_.path())) << "update service peer";
    base_ = "http://127.0.0.1:" + std::to_string(peer_.port());
    client_.setHost("127.0.0.1:" + std::to_string(peer_.port()), {});
  }
  std::string Stat(const std::string& name, const std::string& bytes, long age_s = 0) {
    const std::string path = stats_.file(name);
    EXPECT_TRUE(orlinde_test::WriteFile(path, bytes));
    // The age is set last because writing the file would reset its modification time.
    Age(path, age_s);
    return path;
  }
  bool Exists(const std::string& path) { return orlinde_test::TryReadFile(path).has_value(); }
  // Uploads are numbered from 1 across the whole test, so a later uploadAllMstat call continues
  // the count.
  std::string Uploaded(int n) { return peerDir_.file("uploads/" + std::to_string(n)); }

  TempDir stats_{"olstats"};
  TempDir peerDir_{"olpeer"};
  ChildProcess peer_;
  std::string base_;
  OLLog log_;
  OLXmlRpc client_{log_};
};

TEST_F(UploadTest, PostsGzipFilesAndDeletesWhatWasDelivered) {
  const std::string gz = Stat("mstat.1.gz", Gzip("counts one\n"));
  const std::string buffer = stats_.file("mstat.2");
  ASSERT_TRUE(OLgzbf::fromString("counts two\n", buffer));
  const std::string notGzip = Stat("mstat.3", "plain text, not gzip");
  const std::string other = Stat("error.1.gz", Gzip("other kind\n"));
  // The prefix picks the files, and the result is true even though one matching file could not be
  // read.
  EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload", "mstat", false, false));
  EXPECT_FALSE(Exists(gz));
  EXPECT_FALSE(Exists(buffer));
  EXPECT_TRUE(Exists(notGzip)) << "unreadable files stay";
  EXPECT_TRUE(Exists(other)) << "another prefix";
  // A ".gz" file goes as stored (zcat reads it); a buffer file goes
  // decompressed.
  std::vector<std::string> texts;
  for (int n = 1; n <= 2; ++n) {
    const auto r = orlinde_test::RunCommand("zcat " + orlinde_test::ShellQuote(Uploaded(n)) +
                                            " 2>/dev/null");
    // zcat fails on text that was not compressed, so the gz or raw mark records in which form each
    // file was sent.
    texts.push_back(r.status == 0 ? "gz:" + r.out : "raw:" + orlinde_test::ReadFile(Uploaded(n)));
  }
  // The test does not depend on the order in which the files are sent; sorting evens it out.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(orlinde_test::ShowList(texts), "[gz:counts one\n|raw:counts two\n]");
  EXPECT_FALSE(Exists(Uploaded(3)));
}

TEST_F(UploadTest, TooManyPendingFilesAreDeletedUnsent) {
  // The limit lies between the two counts: 25 files are sent and deleted, 26 are deleted without a
  // transfer. The first round therefore fills uploads 1 to 25, and a transfer in the second would
  // show as number 26.
  for (int pending : {25, 26}) {
    for (int i = 0; i < pending; ++i) Stat("mstat." + std::to_string(i) + ".gz", Gzip("x\n"));
    EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload", "mstat", false, false));
    for (int i = 0; i < pending; ++i) {
      EXPECT_FALSE(Exists(stats_.file("mstat." + std::to_string(i) + ".gz"))) << pending;
    }
  }
  EXPECT_TRUE(Exists(Uploaded(25)));
  EXPECT_FALSE(Exists(Uploaded(26))) << "26 pending: nothing sent";
}

TEST_F(UploadTest, AgeRules) {
  // A failed upload keeps a young file and deletes one older than a day.
  const std::string young = Stat("mstat.young.gz", Gzip("y\n"), 2 * 3600);
  const std::string old = Stat("mstat.old.gz", Gzip("o\n"), 25 * 3600);
  // The result is true although the uploads fail, so it says nothing about delivery.
  EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload-fail", "mstat", false, false));
  EXPECT_TRUE(Exists(young));
  EXPECT_FALSE(Exists(old));
  // At initialisation nothing is sent; files older than three days go.
  const std::string recent = Stat("error.recent.gz", Gzip("r\n"), 259100);
  // Three days are 259200 s; the two files lie 100 s on either side, so slow test steps do not tip
  // the younger one over.
  const std::string stale = Stat("error.stale.gz", Gzip("s\n"), 259300);
  const std::string empty = Stat("error.empty.gz", "", 400000);
  EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload", "error", true, false));
  EXPECT_TRUE(Exists(recent));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(empty)) << "an empty file is never deleted here";
  EXPECT_FALSE(Exists(Uploaded(1)));
}

TEST_F(UploadTest, ProxyBypassRetriesWithoutTheProxy) {
  int holder = -1;
  const int dead = orlinde_test::FreePort(&holder);
  OLXmlRpc::TransferSettings t = client_.transferSettings();
  t.proxyHost = "127.0.0.1:" + std::to_string(dead);
  client_.setTransferSettings(t);
  // The file is new, so the failed upload keeps it and the second call has something to send. The
  // holder stays open until both calls are over, so that the proxy's port keeps refusing.
  const std::string file = Stat("mstat.p.gz", Gzip("p\n"));
  EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload", "mstat", false, false));
  EXPECT_TRUE(Exists(file)) << "no bypass: the failed upload stays";
  EXPECT_TRUE(client_.uploadAllMstat(stats_.path(), base_ + "/upload", "mstat", false, true));
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(Exists(Uploaded(1)));
  close(holder);
}

TEST_F(UploadTest, SenderReports) {
  OLReportSender reports(&client_);
  EXPECT_TRUE(reports.reportSenders(1)) << "empty batch";
  EXPECT_TRUE(orlinde_test::PeerRequests(peerDir_.path()).empty());
  ASSERT_TRUE(reports.addSender(1, "a@a.example", "ha", "fa", {}, {"", "192.0.2.1"}));
  ASSERT_TRUE(reports.addSender(2, "b@b.example", "hb", "fb", {{"b.example", 2}, {"c.example", 1}},
                                {}));
  ASSERT_TRUE(reports.addSender(0, "z@z.example", "hz", "fz", {}, {}));
  // The entries added with 1 and 2 share one batch, which goes out under the 5 given here; the
  // entry added with 0 waits in a batch of its own.
  EXPECT_TRUE(reports.reportSenders(5));
  EXPECT_EQ(reports.pending(1), 0u);
  EXPECT_EQ(reports.pending(0), 1u);
  const std::vector<std::string> requests = orlinde_test::PeerRequests(peerDir_.path());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("method": "orlinde.reportBlockAllowSender")"), std::string::npos);
  // The lists run in parallel: position i in each belongs to sender i, so a sender without domains
  // still takes up an empty list. Each domain is joined with its count, as in b.example:2.
  EXPECT_NE(requests[0].find(R"("senderdata": {"action": 5, )"
                             R"("domains": [[], ["b.example:2", "c.example:1"]], )"
                             R"("ips": [["192.0.2.1"], []], "olfprints": ["ha", "hb"], )"
                             R"("olfprints2": ["fa", "fb"], )"
                             R"("senders": ["a@a.example", "b@b.example"]})"),
            std::string::npos)
      << requests[0];
}

TEST_F(UploadTest, FailedReportBatchIsKept) {
  OLReportSender none(nullptr);
  // Without a client the result is false even for an empty batch, which with a client counts as
  // success.
  EXPECT_FALSE(none.reportSenders(0));
  int holder = -1;
  const int dead = orlinde_test::FreePort(&holder);
  const std::string live = client_.host();
  client_.setHost("127.0.0.1:" + std::to_string(dead), {});
  OLReportSender reports(&client_);
  ASSERT_TRUE(reports.addSender(0, "a@a.example", "h", "f", {}, {}));
  EXPECT_FALSE(reports.reportSenders(0));
  EXPECT_EQ(reports.pending(0), 1u);
  close(holder);
  client_.setHost(live, {});
  // The sender works through a pointer to the client, so the restored host applies to this retry,
  // which sends the kept entry without its being added again.
  EXPECT_TRUE(reports.reportSenders(0));
  EXPECT_EQ(reports.pending(0), 0u);
  EXPECT_EQ(orlinde_test::PeerRequests(peerDir_.path()).size(), 1u);
}

}  // namespace
}  // namespace Orlinde
