// Data-set download and the bulk check against the update-service peer:
// which files are asked for, how delivered files are checked before they
// are stored, and what each failure returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olxmlrpcval.h"
#include "engine/update/update_peer.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "update/olxmlrpc.h"

namespace Orlinde {
namespace {

using orlinde_test::ChildProcess;
using orlinde_test::TempDir;

constexpr const char* kDate = "2026-01-02_03-04-05";

// `bytes` with one byte in the middle changed.
std::string Flipped(std::string bytes) {
  // Needs a non-empty string. Flipping a bit with xor changes the byte whatever its value, and the
  // length stays the same.
  bytes[bytes.size() / 2] ^= 0x40;
  return bytes;
}

// Text that does not compress: `n` bytes of a fixed pseudo-random series.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the series is the same on every
    // platform. The letter is taken from the upper half because the low bits of such a generator
    // repeat after short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

std::string Upper(std::string s) {
  OLUtils::upperstring(s);
  return s;
}

// A data-set container (enciphered gzip text with its MD5 trailer).
std::string Container(const TempDir& dir, const std::string& text) {
  // The scratch file lies in the caller's directory and is removed before returning, so it cannot
  // appear in a later listing of that directory.
  const std::string path = dir.file("container.tmp");
  OLgzbf gz;
  EXPECT_TRUE(gz.openWrite(path, true, true));
  EXPECT_EQ(gz.write(text.data(), static_cast<uint32_t>(text.size())),
            static_cast<int>(text.size()));
  EXPECT_TRUE(gz.close());
  const std::string bytes = orlinde_test::ReadFile(path);
  EXPECT_TRUE(OLCache::verifyFileMD5String(bytes, true)) << "fixture must pass the check";
  std::remove(path.c_str());
  return bytes;
}

// A scrambled main rule file: "BEGIN\r\n" body "END\r\n" and the body's MD5.
std::string RuleFile(const std::string& body) {
  // The digest covers the body alone, not the BEGIN and END lines. The scrambling that follows
  // runs over everything, digest included.
  std::string text = "BEGIN\r\n" + body + "END\r\n" + OLUtils::getMD5(body);
  OLUtils::doxor(text);
  OLLog log;
  // The check gets a copy, so whatever it does to its argument, the returned text stays scrambled.
  std::string check = text;
  EXPECT_TRUE(OLUtils::validateString(check, false, log)) << "fixture must pass the check";
  return text;
}

// Each test scripts the peer through files in peerDir_, lets client_ download into data_, and then
// looks at the return code, the stored files and, where it matters, the requests the peer
// recorded.
class DownloadTest : public ::testing::Test {
 protected:
  // The peer has to be started before setHost, because host() is built from the port the peer
  // listens on.
  void SetUp() override {
    ASSERT_FALSE(data_.path().empty());
    ASSERT_TRUE(orlinde_test::StartServicePeer(peer_, peerDir_.path())) << "update service peer";
    std::filesystem::create_directories(peerDir_.file("files"));
    client_.setHost(host(), {});
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  std::string url(const std::string& name) const { return "http://" + host() + "/files/" + name; }
  // Serves `bytes` at /files/<name> and returns a path the scenario can name.
  std::string Serve(const std::string& name, const std::string& bytes) {
    const std::string path = peerDir_.file("files/" + name);
    EXPECT_TRUE(orlinde_test::WriteFile(path, bytes));
    return path;
  }
  // An item delivering `bytes` inside the answer with checksum `sum` ("" for
  // the bytes' true MD5).
  std::string DataItem(const std::string& fname, const std::string& bytes,
                       std::string sum = "") {
    // An empty sum is replaced by the real one, so this helper cannot build an item whose checksum
    // is empty.
    if (sum.empty()) sum = OLUtils::getMD5(bytes);
    // The name and sum go into the JSON text unescaped, so they must not contain quotes or
    // backslashes. The bytes travel as hex and may hold anything.
    return R"({"fname": ")" + fname + R"(", "checksum": ")" + sum + R"(", "data": {"$b64hex": ")" +
           orlinde_test::Hex(bytes) + R"("}})";
  }
  // Overwrites the whole scenario, so only the latest call counts. Several items are passed as one
  // string joined by commas, and an empty string gives an empty list.
  void Answer(const std::string& items) {
    ASSERT_TRUE(orlinde_test::WriteFile(peerDir_.file("scenario.json"),
                                        R"({"orlinde.getCacheFile": {"result": [)" + items +
                                            "]}}"));
  }
  // The default version is the largest possible one, so files already on disk do not keep the
  // client from asking. Tests of the version rule pass their own.
  int Download(int set, uint32_t version = UINT32_MAX, int onlyIncr = 0,
               const std::string& size = "") {
    return client_.getCacheFiles(data_.path(), set, onlyIncr, size, true, version);
  }
  // A missing file and an empty one are different results here: without has_value(), an absent
  // file could not be told from one stored with no bytes.
  bool Stored(const std::string& name, const std::string& bytes) {
    const auto got = orlinde_test::TryReadFile(data_.file(name));
    return got.has_value() && *got == bytes;
  }
  bool Exists(const std::string& name) {
    return orlinde_test::TryReadFile(data_.file(name)).has_value();
  }
  // The names in the data directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir data_{"oldata"};
  TempDir peerDir_{"olpeer"};
  // Members are destroyed in reverse order, so the peer goes away before the directories it works
  // with.
  ChildProcess peer_;
  OLLog log_;
  // Holds on to log_ from its initialiser, so log_ has to stay declared above it: built earlier
  // and destroyed later.
  OLXmlRpc client_{log_};
};

TEST_F(DownloadTest, StoresCheckedItemsDeliveredInTheAnswer) {
  const std::string incr = std::string("ol3.bin.incr.") + kDate;
  const std::string bytes = Container(data_, "example.org\t5\n");
  const std::string list = "plain list, no container\n";
  Answer(DataItem(incr, bytes));
  EXPECT_EQ(Download(3), 0);
  EXPECT_TRUE(Stored(incr, bytes));
  // Sets 5 and 23 are plain lists: no content check.
  Answer(DataItem(std::string("ol5.bin.full.") + kDate, list));
  EXPECT_EQ(Download(5), 0);
  EXPECT_TRUE(Stored(std::string("ol5.bin.full.") + kDate, list));
  // The main rule file's full files are checked as scrambled text.
  const std::string rules = RuleFile("rule text\n");
  Answer(DataItem(std::string("ol1.bin.full.") + kDate, rules));
  EXPECT_EQ(Download(1), 0);
  EXPECT_TRUE(Stored(std::string("ol1.bin.full.") + kDate, rules));
}

// Each case sends a bad item followed by a good one. The good one must be missing as well, which
// shows that the walk ended at the refusal and did not just skip the bad item.
TEST_F(DownloadTest, RefusedItemsAreNotWrittenAndStopTheWalk) {
  const std::string bytes = Container(data_, "example.org\t5\n");
  const std::string second = std::string("ol3.bin.incr.") + "2026-02-02_03-04-05";
  const struct {
    const char* name;
    std::string item;
    const char* written;  // a file that must not exist afterwards
  } cases[] = {
      {"short checksum", DataItem("a1", bytes, OLUtils::getMD5(bytes).substr(0, 4)), "a1"},
      {"wrong checksum", DataItem("a2", bytes, std::string(32, '0')), "a2"},
      {"upper-case checksum", DataItem("a3", bytes, Upper(OLUtils::getMD5(bytes))),
       "a3"},
      {"container check fails", DataItem("a4", Flipped(bytes)), "a4"},
      {"rule text check fails", DataItem(std::string("ol1.bin.full.") + kDate, "BEGIN\r\nx"),
       "ol1.bin.full.2026-01-02_03-04-05"},
      {"empty file of a plain list", DataItem("ol5.bin.full.empty", ""), "ol5.bin.full.empty"},
      {"parent directory", DataItem("../escape", bytes), "../escape"},
      {"sub-directory", DataItem("sub/x", bytes), "sub/x"},
      {"dot", DataItem(".", bytes), "."},
      {"empty name", DataItem("", bytes), ""},
  };
  for (const auto& c : cases) {
    std::remove(data_.file(second).c_str());
    const std::string name = c.name;
    // The set number selects the content check: 1 for scrambled rule text, 5 for a plain list, 3
    // for a container. With a1 to a3 the container itself is intact, so only the checksum can
    // refuse them; a4 carries the true checksum of its damaged bytes, so only the container check
    // can.
    const int set = name == "rule text check fails" ? 1 : name == "empty file of a plain list" ? 5 : 3;
    Answer(c.item + "," + DataItem(second, bytes));
    EXPECT_EQ(Download(set), 10016) << c.name;
    // An empty name or "." would point at the data directory itself, which does exist, so the
    // absence check makes sense only for the other names.
    if (*c.written != '\0' && std::string(c.written) != ".") {
      EXPECT_FALSE(Exists(c.written)) << c.name;
    }
    EXPECT_FALSE(Exists(second)) << c.name << ": the walk stops at the failed item";
  }
  EXPECT_FALSE(orlinde_test::TryReadFile(data_.path() + "/../escape").has_value());
}

TEST_F(DownloadTest, UrlItemsTryEachUrlInTurn) {
  const std::string bytes = Container(data_, "example.org\t7\n");
  Serve("good", bytes);
  // Without its first 8 bytes the file still transfers without error, so only the check of its
  // content can reject it and move the client on to the next URL.
  Serve("corrupt", bytes.substr(8));
  const std::string name = std::string("ol4.bin.incr.") + kDate;
  Answer(R"({"fname": ")" + name + R"(", "urls": [")" + url("missing") + R"(", ")" +
         url("corrupt") + R"(", ")" + url("good") + R"("]})");
  EXPECT_EQ(Download(4), 0);
  EXPECT_TRUE(Stored(name, bytes));
  // Clears the result of the first round, so the empty listing below proves that the second round
  // stored nothing.
  std::remove(data_.file(name).c_str());
  Answer(R"({"fname": ")" + name + R"(", "urls": [")" + url("missing") + R"(", ")" +
         url("corrupt") + R"("]})");
  EXPECT_EQ(Download(4), 10016);
  EXPECT_EQ(Names(), std::vector<std::string>{}) << "a file that fails its check leaves nothing";
  // An item with neither URLs nor data is passed over.
  Answer(R"({"fname": "nothing"})");
  // Unlike a refused item, one that offers nothing to fetch does not turn the result into a
  // failure.
  EXPECT_EQ(Download(4), 0);
  EXPECT_FALSE(Exists("nothing"));
}

TEST_F(DownloadTest, AnswerShapes) {
  // Written directly because Answer() puts its items inside a list, and this case needs a result
  // that is not one.
  ASSERT_TRUE(orlinde_test::WriteFile(peerDir_.file("scenario.json"),
                                      R"({"orlinde.getCacheFile": {"result": {"fname": "x"}}})"));
  EXPECT_EQ(Download(3), 10016) << "a struct is not a list of files";
  Answer("");
  EXPECT_EQ(Download(3), 10018) << "an empty list: up to date";
  Answer(R"("not an item")");
  EXPECT_EQ(Download(3), 10016);
}

TEST_F(DownloadTest, RequestNamesTheNewestFilesAndVersionDecides) {
  // The version cases are built around this number, the date of the newer of the two files stored
  // below.
  const int64_t t = OLCache::getDateInt(kDate);
  ASSERT_GT(t, 0);
  Answer("");
  // No files on disk: always asked, even for version 0.
  EXPECT_EQ(Download(6, 0, 1, "big"), 10018);
  // The full file is a year older than the incremental one. The cases can hold only if the newer
  // date decides: measured against the full file, version t would already count as newer and cause
  // a request.
  ASSERT_TRUE(orlinde_test::WriteFile(data_.file(std::string("ol6.bin.full.") + "2025-01-01_00-00-00"), std::string(100, 'f')));
  ASSERT_TRUE(orlinde_test::WriteFile(data_.file(std::string("ol6.bin.incr.") + kDate), std::string(100, 'i')));
  // The service is asked only when the version is more than one above the newest file's number. If
  // that number were 1000, versions 1000 and 1001 would send nothing and 1002 would send a
  // request.
  const struct {
    uint32_t version;
    bool asked;
  } cases[] = {{0, false},
               {static_cast<uint32_t>(t), false},
               {static_cast<uint32_t>(t + 1), false},
               {static_cast<uint32_t>(t + 2), true},
               {UINT32_MAX, true}};
  size_t before = orlinde_test::PeerRequests(peerDir_.path()).size();
  // The one request so far is the download made with no files on disk, so the differences counted
  // in the loop start from 1.
  ASSERT_EQ(before, 1u);
  for (const auto& c : cases) {
    // The return code is left aside; whether the service was asked is read from the peer's record
    // of requests.
    Download(6, c.version);
    const size_t after = orlinde_test::PeerRequests(peerDir_.path()).size();
    EXPECT_EQ(after - before, c.asked ? 1u : 0u) << "version " << c.version;
    before = after;
  }
  const std::vector<std::string> requests = orlinde_test::PeerRequests(peerDir_.path());
  // The index sent is the set number less one, so set 6 goes out as 5. With no files on disk both
  // names are empty, and the given size is sent as "size".
  EXPECT_NE(requests[0].find(R"("indexdata": {"full": "", "incr": "", "index": 5, )"
                             R"("onlyincr": 1, "size": "big", "useurls": 1})"),
            std::string::npos)
      << requests[0];
  // This second request comes from version t + 2, since the three cases before it sent none. With
  // no size given, "optimalsize" takes the place of "size".
  EXPECT_NE(requests[1].find(R"("indexdata": {"full": "ol6.bin.full.2025-01-01_00-00-00", )"
                             R"("incr": "ol6.bin.incr.2026-01-02_03-04-05", "index": 5, )"
                             R"("onlyincr": 0, "optimalsize": 1, "useurls": 1})"),
            std::string::npos)
      << requests[1];
}

TEST_F(DownloadTest, NetworkFailureIsNeverUpToDate) {
  // A young data set on disk and an unreachable service.
  ASSERT_TRUE(orlinde_test::WriteFile(data_.file(std::string("ol3.bin.full.") + kDate), "x"));
  int holder = -1;
  const int dead = orlinde_test::FreePort(&holder);
  client_.setHost("127.0.0.1:" + std::to_string(dead), {});
  // The transfer library's own code comes back unchanged, so callers can tell an unreachable
  // service from a refused file (10016) and from an up-to-date set (10018).
  EXPECT_EQ(Download(3), CURLE_COULDNT_CONNECT);
  close(holder);
}

TEST_F(DownloadTest, CapsAndAbort) {
  // The text must not compress well, or the container would shrink to a few bytes and the size cap
  // would hardly be tested.
  const std::string bytes = Container(data_, Noise(20000));
  const std::string name = std::string("ol3.bin.incr.") + kDate;
  Serve("big", bytes);
  Answer(R"({"fname": ")" + name + R"(", "urls": [")" + url("big") + R"("]})");
  OLXmlRpc::TransferSettings t = client_.transferSettings();
  // One byte less than the file, so the transfer has to fail on size alone; the content is valid.
  t.maxAnswerBytes = bytes.size() - 1;
  client_.setTransferSettings(t);
  EXPECT_EQ(Download(3), 10016);
  EXPECT_FALSE(Exists(name));
  t.maxAnswerBytes = 0;  // the default cap
  client_.setTransferSettings(t);
  // The progress callback sees the data set's number and may stop the
  // transfer.
  int seen = 0;
  // A non-zero return stops the transfer. The number arrives through the user pointer, so `seen`
  // must outlive every transfer made while this callback is set.
  client_.setProgressCallback(
      [](void* d, int index, int, int, int, int) {
        *static_cast<int*>(d) = index;
        return 1;
      },
      &seen);
  std::string out;
  EXPECT_EQ(client_.getFile(out, "", url("big"), 3), -2);
  EXPECT_EQ(seen, 3);
  // The stop is passed up through the data-set download as -2 and is not turned into the 10016 of
  // a failed file.
  EXPECT_EQ(Download(3), -2);
  EXPECT_EQ(client_.getFile(out, data_.file("fetched"), url("big"), 3), -2);
  EXPECT_EQ(Names(), std::vector<std::string>{}) << "a stopped download leaves nothing";
  // Without this the callback would go on stopping transfers, and the calls below could not
  // succeed.
  client_.setProgressCallback(nullptr, nullptr);
  EXPECT_EQ(client_.getFile(out, data_.file("fetched"), url("big"), 3), 0);
  EXPECT_TRUE(Stored("fetched", bytes));
  EXPECT_EQ(client_.getFile(out, "", url("missing"), 3), 10016);
  EXPECT_EQ(client_.getFile(out, data_.file("no/such/dir"), url("big"), 3), 10016)
      << "a file that cannot be written is a failure";
}

TEST_F(DownloadTest, StreamedFileReplacesTheTargetOnlyWhenComplete) {
  const std::string bytes = Container(data_, Noise(20000));
  Serve("big", bytes);
  const std::string base = "http://" + host();
  // Each route is paired with a cap. A size over the cap can be refused early when the length is
  // announced, but a chunked answer has to be counted as it arrives, so both ways are tested at
  // the limit and one byte past it.
  struct Case {
    const char* route;
    size_t cap;  // 0: the default
    int want;
  } cases[] = {
      {"/files/big", 0, 0},
      {"/chunked/big", 0, 0},
      {"/files/big", bytes.size(), 0},           // exactly at the cap
      {"/chunked/big", bytes.size(), 0},
      {"/files/big", bytes.size() - 1, 10016},   // one byte over, announced
      {"/chunked/big", bytes.size() - 1, 10016}, // one byte over, found while streaming
      {"/cut/big", 0, 10016},                    // connection lost mid-way
      {"/cut-chunked/big", 0, 10016},
  };
  for (const Case& c : cases) {
    // Starts each case with known old content, so a failure must leave exactly "previous" and a
    // success must replace all of it.
    ASSERT_TRUE(orlinde_test::WriteFile(data_.file("fetched"), "previous"));
    OLXmlRpc::TransferSettings t = client_.transferSettings();
    // Set anew for each case, with 0 going back to the default, so a small cap from one case does
    // not reach the next.
    t.maxAnswerBytes = c.cap;
    client_.setTransferSettings(t);
    std::string out;
    EXPECT_EQ(client_.getFile(out, data_.file("fetched"), base + c.route, 3), c.want)
        << c.route << " cap " << c.cap;
    EXPECT_TRUE(Stored("fetched", c.want == 0 ? bytes : "previous")) << c.route << " cap " << c.cap;
    // Checked after successes and failures alike: the target must be the only file in the
    // directory.
    EXPECT_EQ(Names(), std::vector<std::string>{"fetched"}) << c.route << ": temporary file left";
  }
  // The listings below expect either nothing or only the data set, so the file left by the loop
  // has to go first.
  ASSERT_EQ(std::remove(data_.file("fetched").c_str()), 0);

  // A data set from a list of URLs: a transfer cut short is no file, and
  // the next URL is tried.
  const std::string name = std::string("ol3.bin.incr.") + kDate;
  Answer(R"({"fname": ")" + name + R"(", "urls": [")" + base + "/cut/big" + R"("]})");
  EXPECT_EQ(Download(3), 10016);
  EXPECT_EQ(Names(), std::vector<std::string>{}) << "nothing stored";
  // The first URL breaks off and the second delivers the whole file. The result must be 0 and the
  // listing must hold only the final name, with no trace of the first attempt.
  Answer(R"({"fname": ")" + name + R"(", "urls": [")" + base + "/cut-chunked/big" + R"(", ")" +
         base + "/chunked/big" + R"("]})");
  EXPECT_EQ(Download(3), 0);
  EXPECT_TRUE(Stored(name, bytes));
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

TEST_F(DownloadTest, BulkCheck) {
  // The call succeeds only if the first list entry has a numeric olscore. When that is missing or
  // of another type, the other members are still handed out: with "no score", bulk is 4 and
  // reputation 6 although the call returns false. When there is no entry at all, the outputs keep
  // their old values.
  const struct {
    const char* name;
    const char* result;
    bool want;
    int bulk, olscore, reputation;
  } cases[] = {
      {"verdict", R"([{"bulk": 1, "olscore": 77, "reputation": 3}])", true, 1, 77, 3},
      {"missing members read 0", R"([{"olscore": 40}])", true, 0, 40, 0},
      {"score of another kind", R"([{"bulk": 2, "olscore": "x"}])", false, 2, -134217727, 0},
      {"no score", R"([{"bulk": 4, "reputation": 6}])", false, 4, 0, 6},
      {"not a list", R"({"olscore": 5})", false, -1, -1, -1},
      {"empty list", R"([])", false, -1, -1, -1},
  };
  const std::vector<std::string> ips = {"192.0.2.1", "198.51.100.2"};
  // Each entry is sent as "name:count", in the key order of the map, which makes the expected
  // request text predictable.
  const std::map<std::string, int> domains = {{"a.example", 2}, {"b.example", 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(orlinde_test::WriteFile(
        peerDir_.file("scenario.json"),
        std::string(R"({"orlinde.checkBulk": {"result": )") + c.result + "}}"));
    // Starting from -1 keeps an output that was never written apart from a missing member, which
    // reads as 0.
    int bulk = -1, olscore = -1, reputation = -1, error = -1;
    EXPECT_EQ(client_.checkBulk(9, ips, "fp1", "fp2", "fp3", "vkf", 1.5, "s@example.org", 42,
                                0.25, true, bulk, olscore, reputation, domains, error),
              c.want)
        << c.name;
    EXPECT_EQ(bulk, c.bulk) << c.name;
    EXPECT_EQ(olscore, c.olscore) << c.name;
    EXPECT_EQ(reputation, c.reputation) << c.name;
    // The error stays 0 even where the call returns false: an answer of the wrong shape is not
    // reported as a failed exchange.
    EXPECT_EQ(error, 0) << c.name;
  }
  // All cases send the same arguments, so looking at the first request is enough.
  const std::string request = orlinde_test::PeerRequests(peerDir_.path()).front();
  // Compared as exact text, so member order and number format count. The arguments can be traced
  // by value: 9 is "seq", 42 is "currscore", 0.25 is "bayesprob", 1.5 is "regex", and true is sent
  // as "usebayes" 1.
  EXPECT_NE(request.find(R"("messagedata": [{"bayesprob": 0.25, "currscore": 42, )"
                         R"("domain": ["a.example:2", "b.example:1"], "fshprint": "fp3", )"
                         R"("ipaddr": ["192.0.2.1", "198.51.100.2"], "olfprint": "fp1", )"
                         R"("olfprint2": "fp2", "regex": 1.5, "sender": "s@example.org", )"
                         R"("seq": 9, "usebayes": 1, "vkf": "vkf"}])"),
            std::string::npos)
      << request;
}

}  // namespace
}  // namespace Orlinde
