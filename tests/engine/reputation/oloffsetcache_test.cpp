// The score-offset files: the record readers (every cut of a change log,
// torn and bad records, pieces of any size), the data-set decoder, and the
// written files read back by Python's xmlrpc.client.
#include "reputation/oloffsetcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/oladdresshistory.h"

namespace Orlinde {
namespace {

// Records every replayed call as one line of text.
class Recorder : public OLOffsetReplay {
 public:
  void replayAddress(int32_t offset, const std::string& key, const std::string& scores,
                     uint32_t to, uint32_t from, int32_t time) override {
    calls.push_back("addr " + key + " " + std::to_string(offset) + " [" + scores + "] " +
                    std::to_string(to) + " " + std::to_string(from) + " " +
                    std::to_string(time));
  }
  void replayAddressOffset(const std::string& key, int32_t offset) override {
    calls.push_back("addroff " + key + " " + std::to_string(offset));
  }
  void replayAddressDelete(const std::string& key) override { calls.push_back("addrdel " + key); }
  void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) override {
    calls.push_back("msg " + key.str() + " " + std::to_string(offset) + " " +
                    std::to_string(time));
  }
  void replayMessageDelete(const OLDigestKey& key) override {
    calls.push_back("msgdel " + key.str());
  }
  std::vector<std::string> calls;
};

// Builds one change-log record with the production writer, so the reader is checked against what
// the cache really appends. Kind 1 is a message digest and kind 0 an address; a time of 0 is
// replayed as the load time.
std::string addRecord(const std::string& key, int32_t offset, int32_t kind, int32_t time) {
  std::string out;
  OLOffsetRecord::appendAdd(out, key.data(), key.size(), offset, kind, time);
  return out;
}

std::string deleteRecord(const std::string& key, int32_t kind) {
  std::string out;
  OLOffsetRecord::appendDelete(out, key.data(), key.size(), kind);
  return out;
}

// A fixed load time that no record carries, so a replayed 1234 shows that the reader filled in a
// time the record did not give.
constexpr int32_t kLoadTime = 1234;

// Replays a text as a change log, handing it over in pieces of the given size. The piece must be
// above 0 or the loop would not advance; an empty text goes straight to finish().
std::vector<std::string> ReadLog(OLLog& log, const std::string& text, size_t piece,
                                 bool* torn = nullptr) {
  Recorder r;
  OLOffsetRecordReader reader(r, log, true, kLoadTime);
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(reader.feed(text.data() + at, std::min(piece, text.size() - at)));
  }
  // finish() has to come before tornTail(), since only the end of the input tells a record still
  // being read from one that was cut off.
  reader.finish();
  if (torn != nullptr) *torn = reader.tornTail();
  return r.calls;
}

class OffsetCacheTest : public ::testing::Test {
 protected:
  OLLog log_;
  orlinde_test::TempDir dir_{"offsetcache"};
};

TEST_F(OffsetCacheTest, ChangeLogCutAtEveryByteKeepsEarlierRecords) {
  const std::string a = addRecord("0123456789abcdef", 5, 1, 1700000000);
  const std::string b = deleteRecord("user@example.com", 0);
  // The negative offset and the time 0 are chosen on purpose: the sign must survive, and the
  // expected line below ends in the load time 1234 instead of 0.
  const std::string c = addRecord("fedcba9876543210", -7, 1, 0);
  const std::vector<std::string> whole = {"msg 0123456789abcdef 5 1700000000",
                                          "addrdel user@example.com",
                                          "msg fedcba9876543210 -7 1234"};
  const std::string text = a + b + c;
  EXPECT_EQ(ReadLog(log_, text, text.size()), whole);
  // The cuts start right after the second record, so the first two are whole in each round and
  // only the third is incomplete. At the first cut nothing of the third is there, and the log
  // counts as not torn.
  for (size_t cut = a.size() + b.size(); cut < text.size(); ++cut) {
    // The 15 in the check below is the length of the start delimiter, 7 bytes for the value tag
    // and 8 for the struct tag. A cut exactly at its end already counts as torn, one byte earlier
    // does not.
    bool torn = false;
    const auto calls = ReadLog(log_, text.substr(0, cut), 7, &torn);
    ASSERT_EQ(calls, std::vector<std::string>(whole.begin(), whole.begin() + 2)) << "cut " << cut;
    // Only a cut after the last record's start delimiter counts as torn.
    EXPECT_EQ(torn, text.find("<value><struct>", a.size() + b.size()) + 15 <= cut) << "cut " << cut;
  }
  // Any piece size gives the same records.
  for (size_t piece : {1u, 2u, 13u, 64u}) EXPECT_EQ(ReadLog(log_, text, piece), whole) << piece;
}

TEST_F(OffsetCacheTest, TornAndBadRecordsAreSkipped) {
  const std::string good1 = addRecord("0000000000000001", 1, 1, 10);
  const std::string good2 = addRecord("0000000000000002", 2, 1, 20);
  // Half a record followed by a complete one is what a log looks like when an append broke off and
  // a later one succeeded. The reader must give up the half and still find the start of the next
  // record.
  const std::string torn = good1.substr(0, good1.size() / 2);
  struct Case {
    const char* what;
    std::string bad;
  };
  // Where a case needs an otherwise valid digest it uses one ending in 3, so a wrongly accepted
  // record would appear as an extra line. 4294967296 is 2^32: cut down to 32 bits it would pass as
  // offset 0, so the range must be checked before narrowing.
  const Case cases[] = {
      {"torn record before a complete one", torn},
      {"digest too short", addRecord("00000001", 1, 1, 10)},
      {"digest not hexadecimal", addRecord("000000000000000g", 1, 1, 10)},
      {"offset beyond 32 bits",
       "\n<value><struct>\n<member><name>action</name><value><string>add</string></value>"
       "</member>\n<member><name>key</name><value><string>0000000000000003</string></value>"
       "</member>\n<member><name>offset</name><value><i4>4294967296</i4></value></member>"
       "\n<member><name>type</name><value><i4>1</i4></value></member></struct></value>"},
      {"offset of the wrong kind",
       "\n<value><struct>\n<member><name>action</name><value><string>add</string></value>"
       "</member>\n<member><name>key</name><value><string>0000000000000003</string></value>"
       "</member>\n<member><name>offset</name><value><string>5</string></value></member>"
       "</struct></value>"},
      {"not XML-RPC", "<value><struct><member>garbage</struct></value>"},
      {"unknown action", "\n<value><struct>\n<member><name>action</name><value><string>put"
                         "</string></value></member></struct></value>"},
      {"record too long",
       "<value><struct>" + std::string(OLOffsetCache::kMaxRecordBytes + 10, 'x') +
           "</struct></value>"},
  };
  for (const Case& c : cases) {
    // The bad record stands between two good ones: the first shows that earlier results are kept,
    // the second that the reader finds its place again afterwards.
    const std::string text = good1 + c.bad + good2;
    // Pieces of 5 bytes spread the 15-byte start delimiter over at least three feeds, so a
    // delimiter must be recognised across calls and not just within one buffer.
    for (size_t piece : {text.size(), size_t{5}, size_t{4096}}) {
      EXPECT_EQ(ReadLog(log_, text, piece),
                (std::vector<std::string>{"msg 0000000000000001 1 10",
                                          "msg 0000000000000002 2 20"}))
          << c.what << ", piece " << piece;
    }
  }
}

TEST_F(OffsetCacheTest, FullFileRecordsAndDefaults) {
  // Address entries with their counts; an add without "time" takes the load
  // time, one without "offset" the offset 0.
  const std::string text =
      std::string(OLOffsetRecord::kFullHead) +
      "\n<value><struct>\n<member><name>action</name><value><string>add</string></value>"
      "</member>\n<member><name>fr</name><value><i4>3</i4></value></member>"
      "\n<member><name>key</name><value><string>a@example.com</string></value></member>"
      "\n<member><name>scores</name><value><string>10 20</string></value></member>"
      "\n<member><name>to</name><value><i4>2</i4></value></member>"
      "\n<member><name>type</name><value><i4>0</i4></value></member></struct></value>"
      "\n<value><struct>\n<member><name>action</name><value><string>add</string></value>"
      "</member>\n<member><name>key</name><value><string>00000000000000aa</string></value>"
      "</member>\n<member><name>type</name><value><i4>1</i4></value></member></struct></value>" +
      OLOffsetRecord::kFullTail;
  Recorder r;
  // The false here selects the full-file form, where ReadLog passes true for the change log. It
  // decides how an address add is replayed: with its scores and counts in a full file, as a bare
  // offset in the log.
  OLOffsetRecordReader reader(r, log_, false, kLoadTime);
  ASSERT_TRUE(reader.feed(text.data(), text.size()));
  reader.finish();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"addr a@example.com 0 [10 20] 2 3 1234",
                                               "msg 00000000000000aa 0 1234"}));
  // In the change log an address add sets the offset alone.
  const auto calls = ReadLog(log_, addRecord("a@example.com", 9, 0, 55), 100);
  EXPECT_EQ(calls, std::vector<std::string>{"addroff a@example.com 9"});
}

TEST_F(OffsetCacheTest, WrittenFilesParseWithPythonXmlRpc) {
  OLOffsetCache cache(dir_.path(), log_);
  ASSERT_TRUE(cache.createLog());
  ASSERT_TRUE(cache.logAdd("0123456789abcdef", -12, 1));
  // The key holds markup characters on purpose. The writer must escape them, or the Python parser
  // would fail or return a different key than the one expected below.
  ASSERT_TRUE(cache.logDelete("Some <one>&@example.com", 0));
  ASSERT_TRUE(cache.logAdd("x@example.com", 40, 0));
  OLOffsetCache::MessageList messages;
  OLDigestKey k1, k2;
  ASSERT_TRUE(OLDigestKey::parse("00000000000000a1", k1));
  ASSERT_TRUE(OLDigestKey::parse("00000000000000b2", k2));
  // The members are the time and then the offset. The first message has time 0, which the writer
  // leaves out, so its parsed line has no time; the second carries both.
  messages.push_back({k1, OLOffsetData{0, 30}});
  messages.push_back({k2, OLOffsetData{1700000000, -5}});
  OLAddressData entry;
  entry.address = "a@example.com";
  entry.from = 2;
  entry.scores = {5, 6};
  std::string addresses;
  OLAddressHistory::appendAddXML(addresses, entry, 0);
  ASSERT_TRUE(cache.writeFull(addresses, messages));

  std::string full;
  {
    OLgzbf file;
    ASSERT_TRUE(file.openRead(cache.fullPath(), true, false));
    char buf[4096];
    int n;
    while ((n = file.read(buf, sizeof buf)) > 0) full.append(buf, static_cast<size_t>(n));
    // The read loop ends on 0 as well as on a negative count, so error() is asked afterwards to
    // tell a failed read from the end of the file.
    ASSERT_FALSE(file.error());
  }
  // BEGIN, the array, END, and the digest of everything before it.
  ASSERT_EQ(full.compare(0, 7, "BEGIN\r\n"), 0);
  // Guards the subtraction below: with fewer than 32 bytes, size() - 32 would wrap around to a
  // huge unsigned number. The last 32 bytes are the MD5 digest in hexadecimal.
  ASSERT_GT(full.size(), 32u);
  const std::string body = full.substr(0, full.size() - 32);
  EXPECT_EQ(full.substr(full.size() - 32), OLUtils::getMD5(body));
  ASSERT_EQ(body.substr(body.size() - 5), "\r\nEND");
  // Strips the 7 bytes of BEGIN with its line end and the 5 bytes of END with the line end before
  // it, 12 in all, leaving the bare XML-RPC array.
  const std::string array = body.substr(7, body.size() - 12);

  // The loads() call expects a complete response, so each value is wrapped in one. The log is a
  // bare run of records without an enclosing array and gets that wrapper too. Sorting the member
  // names makes the printed lines independent of their order in the file.
  const std::string code =
      "import sys, xmlrpc.client\n"
      "def load(v):\n"
      "    return xmlrpc.client.loads('<methodResponse><params><param>'+v+"
      "'</param></params></methodResponse>')[0][0]\n"
      "full = load(open(sys.argv[1]).read())\n"
      "log = load('<value><array><data>'+open(sys.argv[2]).read()+'</data></array></value>')\n"
      "for rec in full + log:\n"
      "    print(' '.join('%s=%s' % (k, rec[k]) for k in sorted(rec)))\n";
  ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("array.xml"), array));
  const auto py = orlinde_test::RunPython(code, {dir_.file("array.xml"), cache.logPath()});
  ASSERT_EQ(py.status, 0) << py.out;
  const auto lines = orlinde_test::SplitLines(py.out);
  // Three records come from the full file, the address and then the two messages, followed by the
  // three log records in the order they were appended.
  ASSERT_EQ(lines.size(), 6u) << py.out;
  EXPECT_EQ(lines[0], "action=add fr=2 key=a@example.com scores=5 6 type=0");
  EXPECT_EQ(lines[1], "action=add key=00000000000000a1 offset=30 type=1");  // no time
  EXPECT_EQ(lines[2], "action=add key=00000000000000b2 offset=-5 time=1700000000 type=1");
  // logAdd() is given no time, so the stamped value is not known here. Only the first 48
  // characters, up to and including "time=", are compared.
  EXPECT_EQ(lines[3].substr(0, 48), "action=add key=0123456789abcdef offset=-12 time=");
  EXPECT_EQ(lines[4], "action=delete key=Some <one>&@example.com type=0");
  EXPECT_EQ(lines[5].substr(0, 44), "action=add key=x@example.com offset=40 time=");
}

TEST_F(OffsetCacheTest, LocalFilesListedAndCheckedBeforeReading) {
  OLOffsetCache cache(dir_.path(), log_);
  Recorder r;
  bool logRead = true;
  EXPECT_EQ(cache.readLocal(r, logRead), OLOffsetCache::LoadResult::kNoFiles);
  // An empty change log is not listed.
  ASSERT_TRUE(cache.createLog());
  std::vector<std::string> names;
  ASSERT_TRUE(OLOffsetCache::getFilesList(dir_.path(), names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(cache.readLocal(r, logRead), OLOffsetCache::LoadResult::kNoFiles);

  // A full file that fails its container check is skipped and reported;
  // the change log after it is still read.
  ASSERT_TRUE(orlinde_test::WriteFile(cache.fullPath(), "not a container at all"));
  ASSERT_TRUE(cache.logAdd("0000000000000001", 3, 1));
  // kFailed does not mean that nothing was replayed: the log's record has already reached the
  // recorder. A caller has to look at logRead as well as the result.
  EXPECT_EQ(cache.readLocal(r, logRead), OLOffsetCache::LoadResult::kFailed);
  EXPECT_TRUE(logRead);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].substr(0, 23), "msg 0000000000000001 3 ");

  // dropLogHead keeps only the bytes after the mark.
  const uint64_t mark = cache.logSize();
  ASSERT_TRUE(cache.logAdd("0000000000000002", 4, 1));
  ASSERT_TRUE(cache.dropLogHead(mark));
  r.calls.clear();
  EXPECT_TRUE(OLOffsetCache::readXmlFile(cache.logPath(), true, r, log_));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].substr(0, 23), "msg 0000000000000002 4 ");
  // A mark at the very end leaves no tail, so the log becomes empty but must stay usable for the
  // append that follows.
  ASSERT_TRUE(cache.dropLogHead(cache.logSize()));
  EXPECT_EQ(cache.logSize(), 0u);
  ASSERT_TRUE(cache.logAdd("0000000000000003", 5, 1));  // still appending
  EXPECT_GT(cache.logSize(), 0u);

  // Records appended between preparing and committing the replacement are
  // kept too, whether or not the mark had records after it.
  for (bool before : {true, false}) {
    // The mark moves up each round, so whatever the previous round left lies before it and is
    // dropped. The first round keeps records 4 and 5; in the second only record 5 remains.
    const uint64_t at = cache.logSize();
    if (before) {
      ASSERT_TRUE(cache.logAdd("0000000000000004", 6, 1));
    }
    OLOffsetCache::LogTail tail;
    ASSERT_TRUE(cache.prepareLogTail(at, tail));
    // This append falls between the two steps, after the tail was prepared. commitLogTail() must
    // pick it up as well, or a record logged during the replacement would be lost.
    ASSERT_TRUE(cache.logAdd("0000000000000005", 7, 1));
    ASSERT_TRUE(cache.commitLogTail(tail));
    r.calls.clear();
    EXPECT_TRUE(OLOffsetCache::readXmlFile(cache.logPath(), true, r, log_));
    ASSERT_EQ(r.calls.size(), before ? 2u : 1u) << before;
    EXPECT_EQ(r.calls.back().substr(0, 23), "msg 0000000000000005 7 ");
    if (before) {
      EXPECT_EQ(r.calls.front().substr(0, 23), "msg 0000000000000004 6 ");
    }
  }
}

// --- The downloaded data-set decoder ------------------------------------------

std::vector<std::string> DecodeSet(OLLog& log, const std::string& text, size_t piece,
                                   bool* whole = nullptr) {
  Recorder r;
  OLOffsetSetDecoder decoder(r, log, kLoadTime);
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(decoder.feed(text.data() + at, std::min(piece, text.size() - at)));
  }
  // finish() reports whether the set was read as a whole, apart from what was replayed: text after
  // the closing brace does not spoil it, a missing header does.
  const bool ok = decoder.finish();
  if (whole != nullptr) *whole = ok;
  return r.calls;
}

// Writes one element in PHP's serialize() form, with a count of 4 members, or 3 when offset is
// null. The offset is passed as text so that a value too big for int32_t can be written. Type is
// fixed at 1, a message. The string lengths are computed, so a 16-digit key gives s:16.
std::string SetRecord(int index, const char* action, const std::string& key, const char* offset) {
  std::string r = "i:" + std::to_string(index) + ";a:" + (offset ? "4" : "3") +
                  ":{s:6:\"action\";s:" + std::to_string(std::strlen(action)) + ":\"" + action +
                  "\";s:4:\"type\";i:1;s:3:\"key\";s:" + std::to_string(key.size()) + ":\"" +
                  key + "\";";
  if (offset != nullptr) r += std::string("s:6:\"offset\";i:") + offset + ";";
  return r + "}";
}

TEST_F(OffsetCacheTest, DataSetRecords) {
  const std::string a = SetRecord(0, "add", "00000000000000a1", "15");
  const std::string d = SetRecord(1, "delete", "00000000000000a1", nullptr);
  // Members in another order, the offset first.
  const std::string reordered =
      "i:2;a:4:{s:6:\"offset\";i:-9;s:3:\"key\";s:16:\"00000000000000b2\";s:4:\"type\";i:1;"
      "s:6:\"action\";s:3:\"add\";}";
  const std::string text = "a:3:{" + a + d + reordered + "}" + "trailing text, digest";
  const std::vector<std::string> want = {"msg 00000000000000a1 15 1234",
                                         "msgdel 00000000000000a1",
                                         "msg 00000000000000b2 -9 1234"};
  // One-byte pieces put a boundary at each position, inside numbers, lengths and quoted strings,
  // so the decoder must keep its state between any two bytes.
  for (size_t piece : {text.size(), size_t{1}, size_t{3}, size_t{17}}) {
    bool whole = false;
    EXPECT_EQ(DecodeSet(log_, text, piece, &whole), want) << "piece " << piece;
    EXPECT_TRUE(whole);
  }

  struct Case {
    const char* what;
    std::string bad;
  };
  // 2147483648 is one more than the largest int32_t. The length 40 given for "add" reaches beyond
  // the quote into the record after it; the decoder must not swallow that record by trusting the
  // length.
  const Case bad[] = {
      {"digest too long", SetRecord(5, "add", "00000000000000a10", "1")},
      {"digest not hexadecimal", SetRecord(5, "add", "zz000000000000a1", "1")},
      {"offset beyond 32 bits", SetRecord(5, "add", "00000000000000c3", "2147483648")},
      {"add without an offset", SetRecord(5, "add", "00000000000000c3", nullptr)},
      {"string length past its quote", "i:5;a:1:{s:6:\"action\";s:40:\"add\";}"},
      {"not an element", "x:5;"},
      {"a nested array", "i:5;a:1:{s:3:\"key\";a:0:{}}"},
  };
  // The indexes run 0, 5, 9 in most texts below, and both good records are still expected, so
  // element numbers need not be consecutive.
  const std::string last = SetRecord(9, "add", "00000000000000ff", "-100");
  for (const Case& c : bad) {
    const std::string t = "a:3:{" + a + c.bad + last + "}";
    for (size_t piece : {t.size(), size_t{2}}) {
      EXPECT_EQ(DecodeSet(log_, t, piece),
                (std::vector<std::string>{"msg 00000000000000a1 15 1234",
                                          "msg 00000000000000ff -100 1234"}))
          << c.what << ", piece " << piece;
    }
  }
  // Other actions carry nothing; a text without the header is refused.
  EXPECT_TRUE(DecodeSet(log_, "a:1:{" + SetRecord(0, "keep", "00000000000000a1", "1") + "}", 4)
                  .empty());
  // Starts as true so that the false below must come from finish(). The feeds themselves still
  // return true for a text without the header; the refusal shows only at the end.
  bool whole = true;
  EXPECT_TRUE(DecodeSet(log_, "i:0;" + a, 8, &whole).empty());
  EXPECT_FALSE(whole);
  // An empty set is complete: no calls are replayed, yet finish() reports success, unlike the
  // refused text above.
  EXPECT_TRUE(DecodeSet(log_, "a:0:{}", 1, &whole).empty());
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace Orlinde
