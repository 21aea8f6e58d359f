// Data-set loads end to end: record text written into containers by the
// Python writer the rule files use, read by OLCache::read_cache into the
// real list stores through OLDataSetStores, in memory and disk mode.
#include "update/oldatasetstores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olcache.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/oldomainrep.h"
#include "reputation/olignoredip.h"
#include "reputation/olpinkdomain.h"
#include "reputation/olpseudodom.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"
#include "reputation/olsenderrep.h"
#include "reputation/olspoofedsender.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

constexpr char kFull[] = ".full.2024-01-02_03-04-05";
constexpr char kIncr[] = ".incr.2024-01-03_00-00-00";

std::string Lookup(const OLAddressList& list, const std::string& key) {
  int32_t offset = 0;
  return list.getOffset(key, offset, false) ? std::to_string(offset) : "no";
}
std::string LookupIp(const OLSenderIpRep& list, uint32_t address) {
  int32_t offset = 0;
  return list.getOffset(address, offset) ? std::to_string(offset) : "no";
}
// The records of a constant database as "key=value" (keys unscrambled),
// read by the cdb tool; sorted, so the multiset compares.
std::vector<std::string> CdbRecords(const std::string& path) {
  const auto dump = orlinde_test::RunCommand(orlinde_test::ShellCommand({"cdb", "-d", path}));
  EXPECT_EQ(dump.status, 0);
  std::vector<std::string> out;
  size_t p = 0;
  const std::string& t = dump.out;
  while (p < t.size() && t[p] == '+') {
    const size_t comma = t.find(',', p), colon = t.find(':', comma);
    const size_t klen = std::stoul(t.substr(p + 1, comma - p - 1));
    const size_t dlen = std::stoul(t.substr(comma + 1, colon - comma - 1));
    std::string key = t.substr(colon + 1, klen);
    for (char& c : key) c = static_cast<char>(c ^ OLUtils::kScrambleMask);
    out.push_back(key + "=" + t.substr(colon + 1 + klen + 2, dlen));
    p = colon + 1 + klen + 2 + dlen + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string LookupDomain(const OLDomainRep& list, const std::string& key) {
  int32_t offset = 0, value2 = 0;
  return list.getOffset(key, offset, value2, false)
             ? std::to_string(offset) + "/" + std::to_string(value2)
             : "no";
}

class DataSetLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.verbosity = kLogTrace;
    log_.setFilename(dir_.path(), "log.txt");
  }
  // Writes data-set files NAME -> record text through the Python writer.
  void Write(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> args = {dir_.path()};
    for (const auto& [name, text] : files) {
      const std::string source = dir_.file(name + ".txt");
      ASSERT_TRUE(WriteFile(source, text));
      args.push_back(name + "=" + source);
    }
    const auto r =
        orlinde_test::RunPythonScript(orlinde_test::PeerScript("make_data_set.py"), args);
    ASSERT_EQ(r.status, 0) << "make_data_set.py failed";
  }
  std::string Log() { return ReadFile(dir_.file("log.txt")); }

  TempDir dir_{"orlinde_dataset"};
  OLLog log_;
};

// The sender set: addresses, recipients and ranges; an incremental file
// removes and replaces; malformed records are skipped with their line
// number while the rest of the file loads.
TEST_F(DataSetLoad, SenderSetInMemoryAndOnDisk) {
  const std::string full =
      "+,from,17,User@Example.com\n"
      "+,FROMAGE,-5,other@example.com\n"      // type word by prefix, any case
      "+,from,x7,bad@example.com\n"           // number does not parse
      "+,from,3\n"                            // too few fields
      "+,rcpt,9,rcpt@example.net\n"
      "+,sip,-12,167772160,167772415\n"       // 10.0.0.0 - 10.0.0.255
      "+,sip,4,167773000,167772990\n"         // first above last: skipped
      "+,sip,2,4294967296,4294967297\n"       // beyond 32 bits
      "*,from,1,star@example.com\n"           // other sign: ignored
      "+,from,,empty@example.com\n"           // empty field ends the fields
      "+,from,8," + std::string(1100, 'a') + "@example.com\n"  // over-long
      "+,from,6,gone@example.com\n";
  const std::string incr = "-,from,0,gone@example.com\n+,from,21,user@example.com\n";
  Write({{std::string("ol11.bin") + kFull, full}, {std::string("ol11.bin") + kIncr, incr}});

  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    OLSenderRep senders(log_);
    OLSenderIpRep ips;
    OLRcptRep rcpts;
    senders.diskMode = disk;
    OLDataSetStores stores(log_);
    stores.senderRep = &senders;
    stores.senderIpRep = &ips;
    stores.rcptRep = &rcpts;
    ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol11.bin", false, &stores, nullptr,
                                    nullptr, 0, 0, 0));
    if (disk) {
      const std::string db = dir_.file("ol11.bin.tmp");
      for (OLAddressList* l : {static_cast<OLAddressList*>(&senders),
                               static_cast<OLAddressList*>(&rcpts)}) {
        l->cdbPath = db;
      }
      ips.cdbPath = db;
      EXPECT_TRUE(senders.entries.empty()) << "records went to the database";
      if (system("command -v cdb >/dev/null 2>&1") == 0) {
        // Every applied address record, in file order (a later record of a
        // key wins on look-up; removals leave the database alone).
        std::vector<std::string> addresses;
        for (const std::string& r : CdbRecords(db))
          if (r.rfind("from:", 0) == 0 || r.rfind("rcpt:", 0) == 0) addresses.push_back(r);
        EXPECT_EQ(addresses, (std::vector<std::string>{
                                 "from:gone@example.com=6", "from:other@example.com=-5",
                                 "from:user@example.com=17", "from:user@example.com=21",
                                 "rcpt:rcpt@example.net=9"}));
      } else {
        std::fprintf(stderr, "cdb tool absent: database records not cross-checked\n");
      }
    }
    EXPECT_EQ(Lookup(senders, "user@example.com"), "21") << "the later file wins";
    EXPECT_EQ(Lookup(senders, "other@example.com"), "-5");
    EXPECT_EQ(Lookup(senders, "bad@example.com"), "no");
    EXPECT_EQ(Lookup(senders, "star@example.com"), "no");
    EXPECT_EQ(Lookup(senders, "empty@example.com"), "no");
    EXPECT_EQ(Lookup(rcpts, "rcpt@example.net"), "9");
    EXPECT_EQ(Lookup(senders, "rcpt@example.net"), "no") << "lists keep their keys apart";
    EXPECT_EQ(LookupIp(ips, 167772161), "-12");
    EXPECT_EQ(LookupIp(ips, 167772415), "-12");
    EXPECT_EQ(LookupIp(ips, 167772416), "no");
    EXPECT_EQ(LookupIp(ips, 167772995), "no");
    if (!disk) {
      // The database never changes on removal, so only memory mode forgets.
      EXPECT_EQ(Lookup(senders, "gone@example.com"), "no");
    }
  }
  const std::string log = Log();
  for (const char* want : {"ol11.bin.full.2024-01-02_03-04-05 line 3 not applied: field is not a number",
                           "line 8 not applied: field is not an unsigned number",
                           "line 11 not applied: field longer than 1023 bytes"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nlog:\n" << log;
  }
}

// The domain, pink, ignored-IP and spoofed-sender sets, each with its own
// store; a file that fails the container check is deleted and the next one
// still loads.
TEST_F(DataSetLoad, OtherListsAndADamagedFile) {
  Write({{std::string("ol12.bin") + kFull, "+,domain,-30,Example.ORG,7\n+,dom,4,example.net\n"},
         {std::string("ol13.bin") + kFull,
          "+,pink,25,pink.example\n-,pink,0,x.example\n+,frip,-40,boss@corp.example,10.0.0.0/8\n"},
         {std::string("ol19.bin") + kFull, "+,igip,0,3232235520,3232235775\n"}});
  ASSERT_TRUE(WriteFile(dir_.file(std::string("ol12.bin") + kIncr), std::string(64, 'x')));

  OLDomainRep domains(log_);
  OLDataSetStores d(log_);
  d.domainRep = &domains;
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol12.bin", false, &d, nullptr,
                                  nullptr, 0, 0, 0));
  EXPECT_EQ(LookupDomain(domains, "example.org"), "65506/7") << "16-bit offsets";
  EXPECT_EQ(LookupDomain(domains, "example.net"), "4/0");
  EXPECT_FALSE(std::filesystem::exists(dir_.file(std::string("ol12.bin") + kIncr)))
      << "a file failing the container check is deleted";

  // Pink domains and spoofed senders share their data set.
  OLPinkDomain pink(log_);
  OLSpoofedSender spoofed(log_);
  OLDataSetStores p(log_);
  p.pinkDomain = &pink;
  p.spoofedSender = &spoofed;
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol13.bin", false, &p, nullptr,
                                  nullptr, 0, 0, 0));
  ASSERT_EQ(pink.entries.size(), 1u);
  EXPECT_EQ(pink.entries.at("pink.example"), 25);
  int32_t offset = 0;
  EXPECT_TRUE(spoofed.insideRange(0x0a010203u, "boss@corp.example", offset));
  EXPECT_EQ(offset, -40) << "inside the sender's range";
  EXPECT_TRUE(spoofed.insideRange(0x0b000001u, "boss@corp.example", offset));
  EXPECT_EQ(offset, -1) << "listed, sent from outside its ranges";

  OLIgnoredIp ignored;
  OLDataSetStores i(log_);
  i.ignoredIp = &ignored;
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol19.bin", false, &i, nullptr,
                                  nullptr, 0, 0, 0));
  EXPECT_TRUE(ignored.isIgnored("192.168.0.77"));
  EXPECT_FALSE(ignored.isIgnored("192.168.1.1"));

}

// Loads that cannot run leave the stores as they were or fail as a whole.
// The pseudo-domain set: codes with escaped commas and backslashes become
// transformations of the library, hosters and e-mail hosters follow their
// signs; both reload orders give the same conversions, and the merged file
// written afterwards restores them.
std::string Pseudo(OLPseudoDom& p, const std::string& url) {
  std::string out;
  return p.convertToPseudoOriginal(url.data(), static_cast<int>(url.size()), out) ? out : "-";
}

TEST_F(DataSetLoad, PseudoDomainSet) {
  const std::string full =
      "+,code,0,^[a-z]+://([^/:]+),d.$1\n"
      "+,code,5,^https?://(?:www\\\\.)?host\\\\.example/~(\\\\w+),"
      "${ifexists($1\\, $1\\, \"x\")}.${get_hoster()}\n"
      "+,code,7,(bad,x\n"                        // does not compile
      "+,hosters,host.example,5\n"
      "+,hst,other.example,5\n"
      "+,hosters,nocode.example,9\n"             // no transformation 9
      "+,ehosters,mail.example\n"
      "+,ehosters,gone.example\n";
  const std::string incr = "-,ehosters,gone.example\n-,hosters,other.example,5\n";
  Write({{std::string("ol17.bin") + kFull, full}, {std::string("ol17.bin") + kIncr, incr}});
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://www.host.example/~Ann/page", "Ann.host.example"},
      {"http://host.example/", "d.host.example"},   // the hoster's main page
      {"http://a.test/x", "d.a.test"},
  };

  log_.verbosity = kLogDebug + 2;  // the list's own messages
  // Reload with the codes and hosters straight into the context.
  OLPseudoDom direct(log_);
  OLDataSetStores stores(log_);
  stores.pseudoDom = &direct;
  ASSERT_TRUE(direct.init(0));
  ASSERT_TRUE(direct.pass1());
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol17.bin", false, &stores, nullptr,
                                  nullptr, 0, 0, 0));
  ASSERT_TRUE(direct.pass2());
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol17.bin", false, &stores, nullptr,
                                  nullptr, 0, 0, 0));
  direct.pass3();
  direct.clear_temp();
  for (const auto& c : cases) EXPECT_EQ(Pseudo(direct, c.url), c.want) << c.url;
  EXPECT_TRUE(direct.isEmailHoster("mail.example"));
  EXPECT_FALSE(direct.isEmailHoster("gone.example"));
  EXPECT_NE(Log().find("PSDOM error: Code update failed for type:7 (bad x"), std::string::npos);
  EXPECT_NE(Log().find("PSDOM error: data update failed for domain:nocode.example"),
            std::string::npos);

  // Reload collecting everything first, then the merged file.
  OLPseudoDom merged(log_);
  stores.pseudoDom = &merged;
  ASSERT_TRUE(merged.init(0));
  ASSERT_TRUE(OLCache::read_cache(dir_.path(), dir_.path(), "ol17.bin", false, &stores, nullptr,
                                  nullptr, 0, 0, 0));
  ASSERT_TRUE(merged.updateData());
  merged.pass3();
  for (const auto& c : cases) EXPECT_EQ(Pseudo(merged, c.url), c.want) << c.url;
  // Removed by the incremental file before it reached the context.
  EXPECT_EQ(Pseudo(merged, "http://other.example/~Bob"), "d.other.example");
  const std::string file = dir_.file("ol17.merged");
  ASSERT_TRUE(merged.phpSerOffsets(file));

  OLPseudoDom restored(log_);
  stores.pseudoDom = &restored;
  ASSERT_TRUE(restored.init(0));
  ASSERT_TRUE(OLCache::gzip2xml(file, &stores, nullptr, nullptr, 0, 0, 0, false));
  ASSERT_TRUE(restored.updateData());
  for (const auto& c : cases) EXPECT_EQ(Pseudo(restored, c.url), c.want) << c.url;
  EXPECT_TRUE(restored.isEmailHoster("mail.example"));

  // Without a context a conversion appends nothing; clear drops everything.
  restored.clear();
  EXPECT_FALSE(restored.ready());
  EXPECT_EQ(Pseudo(restored, "http://a.test/x"), "");
  EXPECT_FALSE(restored.isEmailHoster("mail.example"));
  EXPECT_FALSE(restored.isHoster("host.example"));
}

TEST_F(DataSetLoad, LoadsThatFail) {
  OLSenderRep senders(log_);
  ASSERT_TRUE(senders.add("kept@example.com", 1));
  OLDataSetStores stores(log_);
  stores.senderRep = &senders;
  EXPECT_FALSE(OLCache::read_cache(dir_.path(), dir_.path(), "ol11.bin", false, &stores, nullptr,
                                   nullptr, 0, 0, 0))
      << "no full file";
  EXPECT_EQ(Lookup(senders, "kept@example.com"), "1") << "stores untouched";

  // A pseudo-domain store without its classification context fails the load.
  Write({{std::string("ol17.bin") + kFull, "+,ehosters,mail.example\n"}});
  OLPseudoDom pseudo(log_);
  OLDataSetStores ps(log_);
  ps.pseudoDom = &pseudo;
  EXPECT_FALSE(OLCache::read_cache(dir_.path(), dir_.path(), "ol17.bin", false, &ps, nullptr,
                                   nullptr, 0, 0, 0));

  // A disk-mode database that cannot be started fails the load.
  Write({{std::string("ol11.bin") + kFull, "+,from,1,a@example.com\n"}});
  senders.diskMode = true;
  EXPECT_FALSE(OLCache::read_cache(dir_.path(), dir_.path() + "/missing-dir", "ol11.bin", false,
                                   &stores, nullptr, nullptr, 0, 0, 0));
}

// Scoring threads read the current copy's lists, in memory and from the
// database file, while the spare copy's lists load the same data set again
// (the reload writes the database beside the one in use and renames it over
// it). Run under ThreadSanitizer too.
TEST_F(DataSetLoad, ReadersWhileTheSpareCopyLoads) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "+,from," + std::to_string(i % 90) + ",u" + std::to_string(i) + "@x.example\n";
  Write({{std::string("ol11.bin") + kFull, text}});
  struct Copy {
    explicit Copy(OLLog& log) : senders(log) {}
    OLSenderRep senders;
    OLSenderIpRep ips;
    OLRcptRep rcpts;
  };
  auto load = [&](Copy& c, bool disk) {
    c.senders.diskMode = disk;
    OLDataSetStores stores(log_);
    stores.senderRep = &c.senders;
    stores.senderIpRep = &c.ips;
    stores.rcptRep = &c.rcpts;
    return OLCache::read_cache(dir_.path(), dir_.path(), "ol11.bin", false, &stores, nullptr,
                               nullptr, 0, 0, 0);
  };
  Copy memory(log_), disk(log_);
  ASSERT_TRUE(load(memory, false));
  ASSERT_TRUE(load(disk, true));
  disk.senders.cdbPath = dir_.file("ol11.bin.tmp");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; !stop.load() || n < 200; ++n) {
        const int i = (n * 13 + t) % 2000;
        const OLSenderRep& list = (n & 1) != 0 ? disk.senders : memory.senders;
        if (Lookup(list, "u" + std::to_string(i) + "@x.example") != std::to_string(i % 90)) ++wrong;
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    Copy spare(log_);
    EXPECT_TRUE(load(spare, (round & 1) != 0));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Orlinde
