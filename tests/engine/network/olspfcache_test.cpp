// The SPF caches: weights texts in both orders, entries in memory and in a
// constant database (read back by tinycdb's cdb tool), the protected
// data-set file written and read again, difference mode, data-set lines
// that do not parse, and the spf_list setting.
#include "network/olspfcache.h"

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olspfoffsets.h"

namespace {

using namespace Orlinde;
using orlinde_test::TempDir;

// Gives each weight a different default, 100 plus its index, so a weight read from the wrong slot
// shows up as a wrong number.
OLSpfData::Weights Defaults() {
  OLSpfData::Weights d{};
  for (int i = 0; i < OLSpfData::kWeightCount; ++i) d[i] = 100 + i;
  return d;
}

TEST(SpfCache, WeightsTexts) {
  OLSpfData e;
  // Items are split at blanks, the surrounding quotes are dropped, and an unknown word or key such
  // as "hz" is passed over without stopping the rest.
  OLSpfCache::parseWeights("\"  FP=5  ff=-3 junk hz=9 fs==1 hn = 7 ht=x\"", e);
  EXPECT_EQ(e.weights[OLSpfData::kFp], 5);
  EXPECT_EQ(e.weights[OLSpfData::kFf], -3);
  EXPECT_EQ(e.weights[OLSpfData::kFs], OLSpfData::kUnset);  // "==" is no item
  EXPECT_EQ(e.weights[OLSpfData::kHn], OLSpfData::kUnset);  // blanks split "hn = 7"
  EXPECT_EQ(e.weights[OLSpfData::kHt], OLSpfData::kUnset);  // no number

  struct Case {
    std::map<int, int32_t> set;
    const char* line;  // data-set order, defaults left out
    const char* cdb;   // database value
  } cases[] = {
      {{}, " ", "4: :v=spf1 -all"},
      {{{OLSpfData::kFp, 1}, {OLSpfData::kHp, 2}}, "fp=1 hp=2", "4:fp=1 hp=2:v=spf1 -all"},
      {{{OLSpfData::kFf, 9}}, " ff=9", "4:ff=9:v=spf1 -all"},
      {{{OLSpfData::kFf, 101}, {OLSpfData::kFn, 7}}, " fn=7", "4:ff=101 fn=7:v=spf1 -all"},  // ff is its default
      {{{OLSpfData::kHt, -1}, {OLSpfData::kFe, 3}, {OLSpfData::kHs, 4}},
       " fe=3 hs=4 ht=-1", "4:fe=3 hs=4 ht=-1:v=spf1 -all"},
  };
  for (const Case& c : cases) {
    OLSpfData entry;
    entry.type = OLSpfData::kTypeRecord;
    entry.record = "v=spf1 -all";
    for (auto [i, v] : c.set) entry.weights[i] = v;
    std::string line, value;
    // The two texts treat defaults differently. With ff at 101, its default, and fn at 7, the
    // data-set text is " fn=7" while the database value keeps both, because only the first is
    // written against the defaults.
    OLSpfCache::getWeightsAsString(line, entry, Defaults());
    OLSpfCache::makeCDBValue(entry, value);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(value, c.cdb);
    OLSpfData back;
    // Cuts out the weights between the type and the record: in "4:ff=9:v=spf1 -all" the last colon
    // is at 6, so four characters from position 2 give "ff=9". This works because the record used
    // here has no colon.
    OLSpfCache::parseWeights(value.substr(2, value.rfind(':') - 2), back);
    EXPECT_EQ(back.weights, entry.weights) << value;
  }
}

TEST(SpfCache, EntriesInMemory) {
  OLSpfCache c;
  EXPECT_FALSE(c.add("", 4, "v=spf1", "", false));
  EXPECT_TRUE(c.add("Example.COM", 4, "\"v=spf1 -all\"", "fp=1", false));
  // The new entry takes the place of the old one as a whole: fp=1 is gone afterwards, not merged
  // with ff=2.
  EXPECT_TRUE(c.add("example.com", 4, "v=spf1 ~all", "ff=2", false));  // replaces the type-4 entry
  // Another type under the same domain is kept beside it, so the look-up for type 4 below must
  // return one entry, not two.
  EXPECT_TRUE(c.add("example.com", 7, "other", "", false));
  std::vector<OLSpfData> out;
  ASSERT_TRUE(c.getEntry("EXAMPLE.com", 4, out));  // domains are lower-cased in every mode
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].record, "v=spf1 ~all");
  EXPECT_EQ(out[0].weights[OLSpfData::kFf], 2);
  EXPECT_EQ(out[0].weights[OLSpfData::kFp], OLSpfData::kUnset);
  out.clear();
  EXPECT_FALSE(c.getEntry("example.com", 5, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(c.remove("example.com", 7));
  EXPECT_FALSE(c.remove("missing.example", 4));
  // Without a type, all entries of the domain go. The failed removal before it shows that an
  // unknown domain is reported as false.
  EXPECT_TRUE(c.remove("Example.com"));
  EXPECT_EQ(c.size(), 0u);

  // The weight picked by an evaluation result; unset weights take the setting.
  OLSpfData e;
  e.weights[OLSpfData::kFe] = -7;
  e.weights[OLSpfData::kHt] = 11;
  // Results 4 and 7 both use the fe weight. In these calls the flag chooses between the f and the
  // h weights, and a weight left unset is read from the defaults, as with result 3 giving 100 plus
  // the index of ff.
  EXPECT_EQ(e.weightFor(4, false, Defaults()), -7);
  EXPECT_EQ(e.weightFor(7, false, Defaults()), -7);
  EXPECT_EQ(e.weightFor(8, true, Defaults()), 11);
  EXPECT_EQ(e.weightFor(3, false, Defaults()), 100 + OLSpfData::kFf);
  EXPECT_EQ(e.weightFor(6, true, Defaults()), 100 + OLSpfData::kHn);
}

TEST(SpfCache, DataSetLines) {
  // A line reads sign, "spf", domain, type, weights, record. Only the first five commas separate
  // fields, so the record may hold more of them, but a line with a field missing is refused.
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"+,spf,a.example,4,fp=1,v=spf1 ip4:192.0.2.0/24 -all", true},
      {"+,spf,b.example,4, ,v=spf1 exists:%{l,}.x.example -all", true},  // the record holds a comma
      {"+,spf,c.example,4,,v=spf1 -all\r\n", true},
      {"*,spf,a.example,4,,v=spf1", false},
      {"+,dkim,a.example,4,,v=spf1", false},
      {"+,spf,,4,,v=spf1", false},
      {"+,spf,a.example,x4,,v=spf1", false},
      {"+,spf,a.example,4,v=spf1", false},
      {"", false},
      {"++,spf,a.example,4,,v", false},
  };
  OLSpfCache c;
  // All lines go into one cache, and the look-ups after the loop rely on the accepted ones still
  // being there.
  for (const Case& k : cases) EXPECT_EQ(c.readLine(k.line, false), k.ok) << k.line;
  std::vector<OLSpfData> out;
  ASSERT_TRUE(c.getEntry("b.example", 4, out));
  EXPECT_EQ(out[0].record, "v=spf1 exists:%{l,}.x.example -all");
  out.clear();
  ASSERT_TRUE(c.getEntry("c.example", 4, out));
  EXPECT_EQ(out[0].record, "v=spf1 -all");
  EXPECT_TRUE(c.readLine("-,spf,a.example,0,,", false));  // type 0 removes all
  EXPECT_FALSE(c.getEntry("a.example", 4, out));
}

TEST(SpfCache, DataSetFileRoundTripAndDifferences) {
  TempDir dir("olspfcache");
  const std::string path = dir.path() + "/ol15.gz";
  OLSpfCache old;
  ASSERT_TRUE(old.readLine("+,spf,same.example,4,fp=3,v=spf1 -all", false));
  ASSERT_TRUE(old.readLine("+,spf,gone.example,4,,v=spf1 ~all", false));
  // Writes the entries to the file that the second cache reads back; the weights and the number of
  // domains must survive.
  ASSERT_TRUE(old.phpSerOffsets(path, Defaults()));
  OLSpfCache back;
  ASSERT_TRUE(back.readFile(path, false));
  EXPECT_EQ(back.size(), 2u);
  std::vector<OLSpfData> out;
  ASSERT_TRUE(back.getEntry("same.example", 4, out));
  EXPECT_EQ(out[0].weights[OLSpfData::kFp], 3);

  // Difference mode: an equal entry disappears, a changed or new one is added,
  // and the left-over old entries are written as removals.
  ASSERT_TRUE(back.readLine("+,spf,same.example,4,fp=3,v=spf1 -all", true));
  ASSERT_TRUE(back.readLine("+,spf,new.example,4,,v=spf1 +all", true));
  ASSERT_TRUE(back.phpSerOffsets(path, Defaults()));
  // Plays the receiver of the differences: it starts with the old entries and reads the file in
  // normal mode, so removals and additions are applied as ordinary lines. The unchanged
  // same.example is not in the file and must stay as it was.
  OLSpfCache applied;
  ASSERT_TRUE(applied.readLine("+,spf,gone.example,4,,v=spf1 ~all", false));
  ASSERT_TRUE(applied.readLine("+,spf,same.example,4,fp=3,v=spf1 -all", false));
  ASSERT_TRUE(applied.readFile(path, false));
  out.clear();
  EXPECT_FALSE(applied.getEntry("gone.example", 4, out));
  EXPECT_TRUE(applied.getEntry("same.example", 4, out));
  EXPECT_TRUE(applied.getEntry("new.example", 4, out));

  EXPECT_FALSE(applied.readFile(dir.path() + "/missing.gz", false));
}

TEST(SpfCache, ConstantDatabase) {
  TempDir dir("olspfcache");
  const std::string path = dir.path() + "/" + OLSpfCache::kCdbFile;
  OLSpfCache c;
  // An empty cache counts as success but creates no file.
  EXPECT_TRUE(c.toCdb(path));  // nothing to write: no file
  EXPECT_FALSE(orlinde_test::TryReadFile(path).has_value());
  ASSERT_TRUE(c.add("one.example", 4, "v=spf1 -all", "ff=5 hp=-2", false));
  // Two types stored under one key, so reading type 4 has to pick the right value among several.
  ASSERT_TRUE(c.add("one.example", 9, "other type", "", false));
  ASSERT_TRUE(c.add("empty.example", 4, "", "", false));
  ASSERT_TRUE(c.toCdb(path));
  // Writing the database empties the memory, so the look-ups below can be answered only from the
  // file, once cdbPath and useCdb are set.
  EXPECT_EQ(c.size(), 0u);
  c.cdbPath = path;
  c.useCdb = true;
  std::vector<OLSpfData> out;
  ASSERT_TRUE(c.getEntry("ONE.example", 4, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].record, "v=spf1 -all");
  EXPECT_EQ(out[0].weights[OLSpfData::kFf], 5);
  EXPECT_EQ(out[0].weights[OLSpfData::kHp], -2);
  EXPECT_FALSE(c.getEntry("empty.example", 4, out));  // the last entry has no record
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(c.getEntry("none.example", 4, out));

  // tinycdb's own reader sees the same records (keys scrambled).
  const auto dump = orlinde_test::RunCommand("cdb -d " + orlinde_test::ShellQuote(path));
  // The cache's own reading has been checked by now, so skipping here gives up just the comparison
  // with the outside tool.
  if (dump.status != 0) GTEST_SKIP() << "tinycdb's cdb tool is not installed";
  std::string key = "one.example";
  // Only the key is scrambled, byte by byte with XOR; its length stays the same and the value is
  // stored as plain text.
  for (char& ch : key) ch = static_cast<char>(ch ^ OLUtils::kScrambleMask);
  const std::string value = "4:ff=5 hp=-2:v=spf1 -all";
  // The dump's form is +key length,value length:key->value, so this record starts with "+11,24:".
  const std::string want = "+" + std::to_string(key.size()) + "," + std::to_string(value.size()) + ":" + key +
                           "->" + value + "\n";
  EXPECT_NE(dump.out.find(want), std::string::npos) << orlinde_test::Hex(dump.out);
}

TEST(SpfOffsets, SettingList) {
  OLLog log;
  OLSpfOffsets offsets(log);
  EXPECT_FALSE(offsets.parseRecord("   "));
  // An entry is domain:weights:record, and only the first two colons separate, so
  // "mx:host.example:25" stays whole. Entries without a domain or with too few parts are skipped,
  // and the rest still applies.
  EXPECT_TRUE(offsets.parseRecord(
      " a.example : fp=-5 : v=spf1 ip4:192.0.2.1 -all , bad-entry:x, :fp=1:v=spf1, c.example:fp=1:,"
      " A.example::v=spf1 mx:host.example:25 -all"));
  std::string record;
  ASSERT_TRUE(offsets.lookup("a.EXAMPLE", record));
  EXPECT_EQ(record, "v=spf1 mx:host.example:25 -all");  // the last entry wins; colons kept
  EXPECT_FALSE(offsets.lookup("bad-entry", record));
  EXPECT_FALSE(offsets.lookup("c.example", record));  // no record
  std::vector<OLSpfData> out;
  ASSERT_TRUE(offsets.getEntry("a.example", out));
  // The later a.example entry has no weights, so the fp=-5 of the first must not show through.
  EXPECT_EQ(out.back().weights[OLSpfData::kFp], OLSpfData::kUnset);
  // A new setting replaces the whole list; domains that it does not name are forgotten.
  EXPECT_TRUE(offsets.parseRecord("b.example:fp=2:v=spf1 -all"));
  EXPECT_FALSE(offsets.lookup("a.example", record));  // rebuilt from scratch
  EXPECT_EQ(offsets.record(), "b.example:fp=2:v=spf1 -all");
}

}  // namespace
