/*
 * Checks how options are read from configuration files and how configuration weights are set, read
 * and used. Parsing turns a file into a sorted map of settings and a list of bad lines; init then
 * hands each setting to the engine's setter, typed getters convert and clamp the stored text, and
 * validateOptions reports what was not understood and empties the bad list. Weights are a separate
 * table, filled by presets or "key:value" items and visible to Lua formulas. The fake engine
 * records setter calls and log text, which tests take between steps so that each check sees only
 * its own output.
 */
#include "config/oloptions.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/config/fake_config_engine.h"

namespace Orlinde {
namespace {

using orlinde_test::FakeConfigEngine;
using orlinde_test::ReadFile;
using orlinde_test::SetCall;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

using Settings = std::map<std::string, std::string>;

// Reads `text` as a configuration file with a fresh reader.
struct Parsed {
  Settings settings;
  // Kept in file order, unlike the settings, which the map sorts by key.
  std::vector<std::string> bad;
};
// No engine is needed just to parse, so a null one is passed. EXPECT is used because ASSERT cannot
// appear in a function that returns a value. The results are copied out before the reader and its
// directory go away.
Parsed ParseText(const std::string& text) {
  TempDir dir("orlinde_conf");
  OLLog log;
  OLOptions options(nullptr, log);
  const std::string path = dir.file("orlinde.conf");
  WriteFile(path, text);
  EXPECT_TRUE(options.parse(path));
  return {options.currentSettings(), options.currentBadLines()};
}

// The fixture file: continuations, comments, quotes, repeated keys, a line
// without "=", bad values and a last line without newline.
TEST(OLOptionsFile, FixtureReachesTheSetterInKeyOrder) {
  FakeConfigEngine engine;
  // validateOptions reports at this level but stays silent at 4, so the report checked further
  // down depends on it.
  engine.log.verbosity = 5;
  // The return value counts distinct keys: a repeated key counts once and the line without "=" not
  // at all.
  EXPECT_EQ(engine.options.init(std::string(ORLINDE_TEST_DATA) + "/config", &engine.store, false),
            17);
  // The order is that of std::map, by byte value: the empty key first, then "Upper" ahead of the
  // lowercase names. Only the first "=" splits a line, so "a=b=c" survives as a value. The setter
  // receives the raw text, even "12abc" or "abc" for numeric options.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", "empty key"},
      {"Upper", "1"},
      {"dbg_logfile", "orlinde.log"},
      {"dbg_verbose_level", "5"},
      {"diagLuaInterval", "60"},
      {"equals", "a=b=c"},
      {"hash_value", "abc # not a comment"},
      {"joined", "firstsecond"},
      {"last", "no newline"},
      {"mixed_quotes", "\"abc'"},
      {"nettimeout", "abc"},
      {"ruleupdate", "12abc"},
      {"single_quote", "\""},
      {"spaced", "first second"},
      {"spam_threshold", "88"},
      {"tmpdir", "/var/tmp/orlinde"},
      {"verbose", "Yes"},
  };
  const std::vector<SetCall> calls = engine.takeCalls();
  // A fatal check, because the loop indexes calls by the size of want.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].name, want[i].first) << "call " << i;
    EXPECT_EQ(calls[i].value, want[i].second) << "call " << i;
    EXPECT_TRUE(calls[i].external) << "call " << i;
  }
  EXPECT_EQ(engine.options.currentBadLines(),
            std::vector<std::string>{"this line has no equals sign"});

  // Typed reads of the same entries and their warnings.
  engine.takeLog();
  EXPECT_FALSE(engine.options.getSettingBool("verbose", false));
  // Numbers are read from the leading digits: "12abc" is 12, raised to the minimum 60, and "abc"
  // is 0, raised to 1. The 88 lies within its range and is returned as it is.
  EXPECT_EQ(engine.options.getSettingInt("ruleupdate", 7200, 60, 100000), 60);
  EXPECT_EQ(engine.options.getSettingInt("nettimeout", 5, 1, 60), 1);
  EXPECT_EQ(engine.options.getSettingInt("spam_threshold", 90, 0, 100), 88);
  EXPECT_EQ(engine.options.getSettingString("single_quote", "x"), "\"");
  EXPECT_EQ(engine.options.getSettingString("absent", "dflt"), "dflt");
  const std::string warnings = engine.takeLog();
  for (const char* w : {
           "Warning: OLOptions: Option \"verbose\" has invalid value \"Yes\".  Ignoring new value "
           "and leaving at \"no\".\n",
           "Warning: OLOptions: Option \"ruleupdate\" has value \"12abc\" which is below valid "
           "range.  Setting new value to lower limit of \"60\".\n",
           "Warning: OLOptions: Option \"nettimeout\" has value \"abc\" which is below valid "
           "range.  Setting new value to lower limit of \"1\".\n",
       }) {
    EXPECT_NE(warnings.find(w), std::string::npos) << "missing: " << w << "in:\n" << warnings;
  }
  // Exactly three warnings: the reads of spam_threshold, single_quote and absent must add none.
  EXPECT_EQ(SplitLines(warnings).size(), 3u) << warnings;

  engine.options.validateOptions(&engine.store);
  const std::string report = engine.takeLog();
  EXPECT_NE(report.find("Warning: OLOptions: ignoring line with incorrect syntax: this line has no "
                        "equals sign\n"),
            std::string::npos)
      << report;
  std::vector<std::string> unknown;
  // Collects whatever follows the tag, which is an empty string for the empty key. Nine of the
  // seventeen names are unknown; ruleupdate and nettimeout are not among them, since this check
  // looks at names and not at values.
  for (const std::string& line : SplitLines(report)) {
    const std::string tag = "ignoring unrecognized option: ";
    const size_t p = line.find(tag);
    if (p != std::string::npos) unknown.push_back(line.substr(p + tag.size()));
  }
  EXPECT_EQ(unknown, (std::vector<std::string>{"", "Upper", "equals", "hash_value", "joined",
                                               "last", "mixed_quotes", "single_quote", "spaced"}));
  EXPECT_TRUE(engine.options.currentBadLines().empty());
}

TEST(OLOptionsFile, DebugFileAndMissingFile) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  // The setter's store may be null here. The last argument selects the debug file, which the next
  // call reads into the same object.
  ASSERT_EQ(engine.options.init(std::string(ORLINDE_TEST_DATA) + "/config", nullptr, false), 17);
  // The debug pass replaces the settings; bad lines accumulate.
  EXPECT_EQ(engine.options.init(std::string(ORLINDE_TEST_DATA) + "/config", nullptr, true), 1);
  EXPECT_EQ(engine.options.getSettingString("spam_threshold", "none"), "none");
  // One bad line from each file.
  EXPECT_EQ(engine.options.currentBadLines().size(), 2u);
  engine.takeLog();
  // A credential written without "=" is reported without its value.
  engine.options.validateOptions(nullptr);
  const std::string report = engine.takeLog();
  EXPECT_EQ(report.find("s3cret-pass"), std::string::npos) << report;
  EXPECT_NE(report.find("incorrect syntax: proxy_userpwd (value hidden)"), std::string::npos)
      << report;

  engine.takeCalls();
  // A missing directory yields 0 settings and no setter calls, whereas parse reports the missing
  // file by returning false.
  EXPECT_EQ(engine.options.init(engine.dir.path() + "/nowhere", nullptr, false), 0);
  EXPECT_TRUE(engine.takeCalls().empty());
  EXPECT_FALSE(engine.options.parse(engine.dir.path() + "/nowhere/orlinde.conf"));
}

TEST(OLOptionsFile, ValidationOnlyAtHighVerbosity) {
  FakeConfigEngine engine;
  engine.log.verbosity = 4;
  engine.options.init(std::string(ORLINDE_TEST_DATA) + "/config", &engine.store, false);
  // Drops anything init logged, so the empty log below speaks for validateOptions alone. Even when
  // silent, that call still clears the bad lines.
  engine.takeLog();
  engine.options.validateOptions(&engine.store);
  EXPECT_EQ(engine.takeLog(), "");
  EXPECT_TRUE(engine.options.currentBadLines().empty());
}

// A line of one character is bad when a newline follows it, but is skipped without a trace when it
// ends the file.
TEST(OLOptionsFile, LineForms) {
  struct Case {
    const char* name;
    std::string text;
    Settings settings;
    std::vector<std::string> bad;
  };
  // Quotes are stripped only as a matching pair around the value, so "' and a lone ' stay as
  // written, while "" becomes an empty value. A continuation skips empty lines and the leading
  // blanks of the next text, turning x and y into "xy". At the end of the file the backslash is
  // simply dropped.
  const std::vector<Case> cases = {
      {"only comments and bad lines", "# c\n\n  # d\nnothing here\n\t\nalso nothing\n", {},
       {"nothing here", "also nothing"}},
      {"quotes", "a=\"x y\"\nb='z'\nc=\"'\nd='\"\ne='\nf=\"\"\n",
       {{"a", "x y"}, {"b", "z"}, {"c", "\"'"}, {"d", "'\""}, {"e", "'"}, {"f", ""}}, {}},
      {"crlf and tabs", "\tkey\t=\tvalue\t\r\nk2 = v2\r\n", {{"key", "value"}, {"k2", "v2"}}, {}},
      {"continuation at end of file", "a = x\\\n", {{"a", "x"}}, {}},
      {"continuation over empty lines", "a = x\\\n\n\n  y\n", {{"a", "xy"}}, {}},
      {"last line without newline", "a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}, {}},
      {"comment as last line without newline", "a = 1\n  # b = 2", {{"a", "1"}}, {}},
      {"ends with an empty line", "a = 1\n\n", {{"a", "1"}}, {}},
      {"one-character line", "a\nb = 1\n", {{"b", "1"}}, {"a"}},
      {"last single character skipped", "b = 1\na", {{"b", "1"}}, {}},
      {"later value wins", "k = 1\nk = 2\n", {{"k", "2"}}, {}},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseText(c.text);
    EXPECT_EQ(p.settings, c.settings) << c.name;
    EXPECT_EQ(p.bad, c.bad) << c.name;
  }
}

// Physical lines around the 1022-character chunk size.
TEST(OLOptionsFile, LongLines) {
  // The total includes the key and "=" but not the newline: ("a", 1022, 'x') gives "a=" and 1020
  // fill characters. It must be at least the length of the key plus one, or the unsigned
  // subtraction wraps.
  const auto lineOf = [](const std::string& key, size_t total, char fill) {
    std::string line = key + "=";
    line.append(total - line.size(), fill);
    return line;
  };
  const std::string exact = lineOf("a", 1022, 'x');  // one full chunk, then a lone "\n"
  const std::string crlf = lineOf("b", 1022, 'y');   // one full chunk, then "\r\n"
  const std::string two = lineOf("c", 2500, 'z');    // three chunks
  // The short setting after each long line shows that the reader has found the next line start.
  // The 2500 characters arrive as 1022, 1022 and 456, and only the first chunk may be searched for
  // a key.
  Parsed p = ParseText(exact + "\nnext=1\n" + crlf + "\r\nafter=2\n" + two + "\nlast=3\n");
  EXPECT_EQ(p.settings, (Settings{{"a", exact.substr(2)},
                                  {"after", "2"},
                                  {"b", crlf.substr(2)},
                                  {"c", two.substr(2)},
                                  {"last", "3"},
                                  {"next", "1"}}));
  EXPECT_TRUE(p.bad.empty());

  // The rest of a long line keeps a "#" and its leading blanks, and may
  // still continue with a backslash.
  std::string head = lineOf("d", 1022, 'w');
  // The blank before "more" stays because it lies inside a physical line, while those before
  // "joined" begin a new one and are removed.
  p = ParseText(head + "  #tail\nnext=1\n" + head + " more\\\n  joined\n");
  EXPECT_EQ(p.settings, (Settings{{"d", head.substr(2) + " morejoined"}, {"next", "1"}}));
  // The first of those two "d" lines is replaced by the second: check it
  // separately.
  p = ParseText(head + "  #tail\n");
  // The second chunk begins with blanks and "#". Taken for a fresh line it would vanish as a
  // comment; here it must remain part of the value.
  EXPECT_EQ(p.settings, (Settings{{"d", head.substr(2) + "  #tail"}}));

  // A line of 1021 characters ends inside the first chunk as usual.
  const std::string shorter = lineOf("e", 1021, 'v');
  // With its newline this line is exactly 1022 characters, the longest that needs no second chunk.
  p = ParseText(shorter + "\nnext=1\n");
  EXPECT_EQ(p.settings, (Settings{{"e", shorter.substr(2)}, {"next", "1"}}));
}

TEST(OLOptionsGetters, IntAndBool) {
  TempDir dir("orlinde_conf");
  OLLog log;
  log.setFilename(dir.path(), "log");
  log.verbosity = 5;
  OLOptions options(nullptr, log);
  WriteFile(dir.file("c"),
            "digits=42abc\nletters=abc\nempty=\nlow=-5\nhigh=1000\nneg= -7\ncapyes=Yes\n"
            "yes=yes\nno=no\nbempty=\n");
  ASSERT_TRUE(options.parse(dir.file("c")));
  struct IntCase {
    const char* key;
    int def, lo, hi, want;
    bool warns;
  };
  // Only clamping warns, not trailing text: "42abc" quietly gives 42. "abc" reads as 0, which is
  // raised to 5 with a warning when the minimum is 5 but accepted silently when it is -5. An empty
  // value falls back to the default just as an absent key does.
  const IntCase ints[] = {
      {"digits", 1, 0, 100, 42, false}, {"letters", 1, 5, 100, 5, true},
      {"letters", 1, -5, 100, 0, false}, {"empty", 7, 0, 100, 7, false},
      {"absent", 7, 0, 100, 7, false}, {"low", 1, 0, 100, 0, true},
      {"high", 1, 0, 100, 100, true}, {"neg", 1, -10, 10, -7, false},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(options.getSettingInt(c.key, c.def, c.lo, c.hi), c.want) << c.key;
    const std::string logged = ReadFile(dir.file("log"));
    // Without this, a warning from one case would be counted against the next.
    std::remove(dir.file("log").c_str());
    EXPECT_EQ(!logged.empty(), c.warns) << c.key << ": " << logged;
  }
  struct BoolCase {
    const char* key;
    bool def, want;
    const char* warning;
  };
  // Only lowercase "yes" and "no" are accepted; anything else stored keeps the default and warns.
  // An empty value warns here, although the integer getter lets it pass silently. An absent key is
  // silent in both.
  const BoolCase bools[] = {
      {"yes", false, true, nullptr},
      {"no", true, false, nullptr},
      {"absent", true, true, nullptr},
      {"capyes", false, false,
       "Warning: OLOptions: Option \"capyes\" has invalid value \"Yes\".  Ignoring new value and "
       "leaving at \"no\".\n"},
      {"bempty", true, true,
       "Warning: OLOptions: Option \"bempty\" has empty value. Ignoring new value and leaving at "
       "\"yes\".\n"},
  };
  for (const BoolCase& c : bools) {
    EXPECT_EQ(options.getSettingBool(c.key, c.def), c.want) << c.key;
    const std::string logged = ReadFile(dir.file("log"));
    std::remove(dir.file("log").c_str());
    if (c.warning == nullptr) {
      EXPECT_EQ(logged, "") << c.key;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.key << ": " << logged;
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration weights
// ---------------------------------------------------------------------------

constexpr const char* kWeightKeys[] = {"catch_rate", "fp_rate", "throughput", "latency",
                                       "reliability", "privacy", "reporting", "security",
                                       "watts", "cpu", "memory", "disk", "network"};

// Values come back in the order of kWeightKeys, so index 9 is cpu and 10 is memory. A key that is
// not present contributes an empty string.
std::vector<std::string> Weights(OLOptions& options) {
  std::vector<std::string> out;
  for (const char* k : kWeightKeys) {
    std::string v;
    options.getConfigWeight(k, v);
    out.push_back(v);
  }
  return out;
}

// Eight individual values plus one repeated for watts, cpu, memory, disk and network make the
// thirteen of kWeightKeys. The list must hold exactly eight, or the comparison with Weights
// shifts.
std::vector<std::string> Row(std::initializer_list<const char*> first8, const char* resource) {
  std::vector<std::string> out(first8.begin(), first8.end());
  for (int i = 0; i < 5; ++i) out.push_back(resource);
  return out;
}

TEST(OLOptionsWeights, InitialValuesAndPresets) {
  FakeConfigEngine engine;
  OLOptions& o = engine.options;
  // The starting weights equal the highend_server preset, so the same row serves for both, and
  // again after initConfigWeights.
  const auto server = Row({"100", "100", "100", "50", "12", "8", "8", "12"}, "0");
  EXPECT_EQ(Weights(o), server);
  std::string v;
  o.getConfigWeight("sdk_version", v);
  EXPECT_EQ(v, "8.0.2");
  // productid is added only by initConfigWeights, further down.
  EXPECT_FALSE(o.isKeyInConfigWeights("productid"));

  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // Desktop presets set throughput and latency to 0 where servers use 100 and 50; the resource
  // figure differs in all four. They are applied in turn to one object, so a preset that missed a
  // weight would leave the previous one showing.
  const Case cases[] = {
      {"lowend_desktop", Row({"100", "100", "0", "0", "12", "8", "8", "12"}, "75")},
      {"highend_server", server},
      {"highend_desktop", Row({"100", "100", "0", "0", "12", "8", "8", "12"}, "25")},
      {"lowend_server", Row({"100", "100", "100", "50", "12", "8", "8", "12"}, "50")},
      // Preset names match whatever their case.
      {"LowEnd_Desktop", Row({"100", "100", "0", "0", "12", "8", "8", "12"}, "75")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(o.setAutoConfig(c.value), 0);
    EXPECT_EQ(Weights(o), c.want) << c.value;
  }
  EXPECT_EQ(engine.takeLog(), "");

  // Items change only what they name.
  o.setAutoConfig("cpu:10");
  // The last preset applied was "LowEnd_Desktop", whose row equals cases[0], so only cpu has to be
  // changed.
  auto want = cases[0].want;
  want[9] = "10";
  EXPECT_EQ(Weights(o), want);

  // initConfigWeights restores the thirteen, adds productid and keeps the
  // other entries.
  o.setConfigWeight("opt_spam_threshold", "80");
  o.initConfigWeights(true);
  EXPECT_EQ(Weights(o), server);
  o.getConfigWeight("productid", v);
  EXPECT_EQ(v, "test-product-id");
  o.getConfigWeight("opt_spam_threshold", v);
  EXPECT_EQ(v, "80");
  // Asking for an unknown key clears v, which still held "80".
  o.getConfigWeight("absent", v);
  EXPECT_EQ(v, "");
}

TEST(OLOptionsWeights, ItemsAndWarnings) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  OLOptions& o = engine.options;
  struct Case {
    const char* list;
    const char* memory;  // memory weight afterwards
    std::vector<std::string> warnings;  // "value:<item>" or "key:<item>"
  };
  // The cases share one engine, so a refused item shows as the memory weight of the previous case.
  // An unknown name is a key warning; a missing, non-numeric or out-of-range number is a value
  // warning. A stray comma makes an empty item, reported as "value:", and the other items in the
  // list still take effect. "auto" is accepted without a warning and leaves 81.
  const std::vector<Case> cases = {
      {"memory:80", "80", {}},
      {" memory\t: 81 ", "81", {}},
      {"memory:101", "81", {"value:memory:101"}},
      {"memory:-1", "81", {"value:memory:-1"}},
      {"memory:8x", "81", {"value:memory:8x"}},
      {"memory:", "81", {"value:memory:"}},
      {"memory", "81", {"value:memory"}},
      {"memory:auto", "81", {}},
      {"bogus:10", "81", {"key:bogus:10"}},
      {"Memory:82", "82", {}},
      {"memory:83,", "83", {"value:"}},
      {"memory:84,,cpu:5,bogus:1,cpu:x", "84", {"value:", "key:bogus:1", "value:cpu:x"}},
      {"highend_Desktopx", "84", {"value:highend_Desktopx"}},
  };
  for (const Case& c : cases) {
    engine.takeLog();
    // The result is 0 even when items are refused, so the log is the only sign of a bad one.
    EXPECT_EQ(o.setAutoConfig(c.list), 0) << c.list;
    std::string v;
    o.getConfigWeight("memory", v);
    EXPECT_EQ(v, c.memory) << c.list;
    std::vector<std::string> warnings;
    for (const std::string& line : SplitLines(engine.takeLog())) {
      for (const char* kind : {"value", "key"}) {
        const std::string tag = std::string("auto_config was passed a weight with invalid ") +
                                kind + " \"";
        // The item sits between the tag and the last two characters of the line, hence the 2 taken
        // off the length.
        const size_t p = line.find(tag);
        if (p != std::string::npos)
          warnings.push_back(std::string(kind) + ":" +
                             line.substr(p + tag.size(), line.size() - p - tag.size() - 2));
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.list;
  }
  // processWeight itself matches keys exactly.
  EXPECT_EQ(o.processWeight("Memory:80"), 1002);
  // 100 is the top of the range and is accepted. The codes tell the failures apart: 1002 for an
  // unknown key, 1003 for a bad value. A number too large for 32 bits must be refused and not wrap
  // into range.
  EXPECT_EQ(o.processWeight("memory:100"), 0);
  EXPECT_EQ(o.processWeight("memory:99999999999"), 1003);
}

TEST(OLOptionsWeights, FormulaSeesWeights) {
  FakeConfigEngine engine;
  const std::string formula =
      "function option_eval(a) if (tonumber(a.memory) >= 75) then return \"1\" else return \"2\" "
      "end end";
  struct Case {
    const char* config;
    const char* want;
  };
  // 74 and 75 sit on either side of the formula's limit. The presets set memory to 75 and 50,
  // giving "1" and "2".
  for (const Case& c : {Case{"memory:80", "1"}, Case{"memory:74", "2"}, Case{"memory:75", "1"},
                        Case{"lowend_desktop", "1"}, Case{"lowend_server", "2"}}) {
    engine.options.setAutoConfig(c.config);
    std::string out;
    EXPECT_EQ(engine.options.eval_formula(out, formula), 0) << c.config;
    EXPECT_EQ(out, c.want) << c.config;
  }
  std::string out = "prev";
  EXPECT_EQ(engine.options.eval_formula(out, "function option_eval(a) return a.sdk_version end"), 0);
  EXPECT_EQ(out, "8.0.2");
  // A formula that does not compile leaves the previous result in out.
  EXPECT_EQ(engine.options.eval_formula(out, "syntax error here"), 1);
  EXPECT_EQ(out, "8.0.2");
}

TEST(OLOptionsWeights, AutomaticWeights) {
  FakeConfigEngine engine;
  struct Case {
    const char* key;
    const char* want;
  };
  // These are not the starting weights: fp_rate, for one, is 100 there and 0 here. Throughput is
  // the one computed from message counts, and without a usable rate it is 100.
  const Case fixed[] = {{"catch_rate", "100"}, {"fp_rate", "0"},      {"latency", "0"},
                        {"reliability", "100"}, {"privacy", "0"},     {"reporting", "0"},
                        {"security", "12"},     {"watts", "0"},       {"cpu", "0"},
                        {"memory", "0"},        {"disk", "0"},        {"network", "0"},
                        {"throughput", "100"}};
  for (const Case& c : fixed) {
    std::string out;
    EXPECT_EQ(engine.options.getAutoWeight(c.key, out), 0) << c.key;
    EXPECT_EQ(out, c.want) << c.key;
  }
  std::string out = "prev";
  // sdk_version can be read as a weight but has no automatic value, so it gets the unknown key
  // code and out is untouched.
  EXPECT_EQ(engine.options.getAutoWeight("sdk_version", out), 1002);
  EXPECT_EQ(out, "prev");

  struct timeval now{};
  gettimeofday(&now, nullptr);
  struct RateCase {
    uint64_t count;
    long ago;
    const char* want;
  };
  // ln(100) / ln(1.1) = 48.3; ln(0.5) < 0 and ln(1e6) / ln(1.1) = 144.9 are
  // out of range; under one second there is no rate.
  for (const RateCase& c : {RateCase{10000, 100, "48"}, RateCase{5, 10, "100"},
                            RateCase{100000000, 100, "100"}, RateCase{500, 0, "100"}}) {
    engine.msgCount = c.count;
    // The real interval is slightly longer than ago, since time passes before the call. The 48 has
    // room for that: 1.1 to the power 48 is about 97, so 10000 messages would need some 103
    // seconds to fall below it.
    engine.msgSec = now.tv_sec - c.ago;
    engine.msgUsec = now.tv_usec;
    EXPECT_EQ(engine.options.getAutoWeight("throughput", out), 0);
    EXPECT_EQ(out, c.want) << c.count << " messages in " << c.ago << " s";
  }
}

}  // namespace
}  // namespace Orlinde

namespace Orlinde {
namespace {

// Random files from the Python model of the reading rules: settings and
// bad lines must agree byte for byte.
TEST(OLOptionsFile, AgreesWithPythonModelOnRandomFiles) {
  orlinde_test::TempDir dir("orlinde_confpeer");
  constexpr int kFiles = 150;
  // The script writes conf.N and expect.N for each seed into the directory. Fixed seeds give a
  // failure a number that can be run again.
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("conf_peer.py"),
                                                  {"1", std::to_string(kFiles), dir.path()});
  ASSERT_EQ(peer.status, 0);
  // A "-" stands for the empty string, which would otherwise leave an invisible field.
  const auto unhex = [](const std::string& h) {
    return h == "-" ? std::string() : orlinde_test::Unhex(h);
  };
  for (int seed = 1; seed <= kFiles; ++seed) {
    Settings want;
    std::vector<std::string> wantBad;
    for (const std::string& line :
         SplitLines(ReadFile(dir.path() + "/expect." + std::to_string(seed)))) {
      // Fields start at column 2, after the tag letter and a space. "S 61 62" has its next space
      // at 4, giving key "61" and value "62", that is a = b. Other lines hold one field and do not
      // use this position. Hex keeps blanks and control characters from breaking the format.
      const size_t a = line.find(' ', 2);
      if (line[0] == 'S') {
        want[unhex(line.substr(2, a - 2))] = unhex(line.substr(a + 1));
      } else {
        wantBad.push_back(unhex(line.substr(2)));
      }
    }
    // A new reader for each file, because bad lines accumulate over successive reads.
    OLLog log;
    OLOptions options(nullptr, log);
    ASSERT_TRUE(options.parse(dir.path() + "/conf." + std::to_string(seed)));
    EXPECT_EQ(options.currentSettings(), want) << "seed " << seed;
    EXPECT_EQ(options.currentBadLines(), wantBad) << "seed " << seed;
  }
}

}  // namespace
}  // namespace Orlinde
