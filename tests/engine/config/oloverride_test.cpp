/*
 * Exercises the option store on a FakeConfigEngine, which records what the store applies, logs and
 * hands to Lua. Values enter as a user value (setOptUser) or a formula (setOptAuto, forced or not)
 * and leave through getOption, reloadOptions, setLuaOptions and the printed tables. These ways out
 * rank user value and forced formula differently, so the tests pin each one down. reloadOptions
 * applies options in name order, and a formula can use values applied earlier in the same pass.
 * Secrets reach the engine and the host but stay out of the log, weights and Lua map.
 */
#include "config/oloverride.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "config/oloptiontable.h"
#include "engine/config/fake_config_engine.h"

namespace Orlinde {
namespace {

using orlinde_test::FakeConfigEngine;
using orlinde_test::ReadFile;
using orlinde_test::SetCall;
using orlinde_test::SplitLines;
using orlinde_test::TryReadFile;
using orlinde_test::WriteFile;

// The limit belongs to the upper branch: 75 gives "1", 74 gives "2". On a fresh engine the result
// is "2"; the tests raise the memory figure through setAutoConfig or the auto_config option.
constexpr const char* kRuleCopies =
    "function option_eval(a) if (tonumber(a.memory) >= 75) then return \"1\" else return \"2\" "
    "end end";

// The three answers for one option. The plain form is the user value or auto; the value form is
// the user value, else the formula's result, else the default; the real form differs from it in
// letting a forced formula beat the user value.
struct Forms {
  std::string plain, value, real;
  bool operator==(const Forms&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print readable values
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Forms& f) {
  return os << "{" << f.plain << ", " << f.value << ", " << f.real << "}";
}

// Builds the two longer queries by adding a suffix to the name, so it suits exact option names and
// not the alias use_cache, which is refused with a suffix.
Forms Query(OLOverride& store, const std::string& name) {
  Forms f;
  EXPECT_EQ(store.getOption(name, f.plain), 0) << name;
  EXPECT_EQ(store.getOption(name + "_value", f.value), 0) << name;
  EXPECT_EQ(store.getOption(name + "_realvalue", f.real), 0) << name;
  return f;
}

TEST(OLOverrideStore, FreshStoreAnswersDefaults) {
  FakeConfigEngine engine;
  // With no user value and no formula the plain form says auto, while both other forms fall
  // through to the table default.
  for (const OLOptionRow& row : OLOptionTable::rows())
    EXPECT_EQ(Query(engine.store, row.name), (Forms{"auto", row.default_value, row.default_value}))
        << row.name;
}

TEST(OLOverrideStore, UserAutoAndForce) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  EXPECT_EQ(Query(s, "spam_threshold"), (Forms{"auto", "90", "90"}));
  EXPECT_EQ(s.setOptUser("spam_threshold", "80"), 0);
  EXPECT_EQ(Query(s, "spam_threshold"), (Forms{"80", "80", "80"}));
  EXPECT_EQ(s.unsetOptUser("spam_threshold"), 0);
  EXPECT_EQ(Query(s, "spam_threshold"), (Forms{"auto", "90", "90"}));

  // A formula (not forced): value and real value follow it.
  EXPECT_EQ(s.setOptAuto("num_rule_copies", kRuleCopies, false), 0);
  EXPECT_EQ(Query(s, "num_rule_copies"), (Forms{"auto", "2", "2"}));
  // Sets the memory figure to 80, which is above 75. The next query gives 1 without a reload, so
  // formulas are computed when asked for and not stored as results.
  engine.options.setAutoConfig("memory:80");
  EXPECT_EQ(Query(s, "num_rule_copies"), (Forms{"auto", "1", "1"}));

  // User value beside a forced formula: the value form gives the user
  // value, the real-value form the formula.
  s.setOptUser("num_rule_copies", "5");
  EXPECT_EQ(Query(s, "num_rule_copies"), (Forms{"5", "5", "5"}));
  s.setOptAuto("num_rule_copies", kRuleCopies, true);
  // The one state in which the three forms disagree: the user's 5 stands in the first two, and the
  // forced formula's 1 in the third.
  EXPECT_EQ(Query(s, "num_rule_copies"), (Forms{"5", "5", "1"}));
  EXPECT_EQ(s.unsetOptAuto("num_rule_copies"), 0);
  EXPECT_EQ(Query(s, "num_rule_copies"), (Forms{"5", "5", "5"}));

  // A failing formula leaves the caller's text and logs a warning.
  engine.log.verbosity = 5;
  // The user value has to go first, because an unforced formula is not consulted while one is set.
  s.unsetOptUser("num_rule_copies");
  s.setOptAuto("num_rule_copies", "this is not lua", false);
  std::string out = "kept";
  // The call still returns 0 when the formula fails, so a caller can notice the failure just by
  // the unchanged text.
  EXPECT_EQ(s.getOption("num_rule_copies_realvalue", out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_NE(engine.takeLog().find("Warning: OLOverride: Lua had problem computing :num_rule_copies: "
                                  "for option :this is not lua: \n"),
            std::string::npos);
}

TEST(OLOverrideStore, NamesAndAliases) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  // use_cache works as another name for extended_rules when setting a user value and in the plain
  // query. The suffixed queries, unsetOptUser and isValidOptionName do not know it.
  EXPECT_EQ(s.setOptUser("use_cache", "yes"), 0);
  EXPECT_EQ(Query(s, "extended_rules"), (Forms{"yes", "yes", "yes"}));
  std::string out = "prev";
  EXPECT_EQ(s.getOption("use_cache", out), 0);
  EXPECT_EQ(out, "yes");
  out = "prev";
  // The names _value and _realvalue have nothing before the suffix and are refused like an unknown
  // option. On 1002 the caller's text is left alone.
  for (const char* q : {"use_cache_value", "use_cache_realvalue", "Spam_threshold", "_value",
                        "_realvalue", "diagluainterval", "nonexistent"}) {
    EXPECT_EQ(s.getOption(q, out), 1002) << q;
    EXPECT_EQ(out, "prev") << q;
  }
  EXPECT_EQ(s.unsetOptUser("use_cache"), 1002);
  EXPECT_EQ(s.setOptUser("Spam_threshold", "1"), 1002);
  EXPECT_EQ(s.setOptAuto("nonexistent", "x", true), 1002);
  EXPECT_EQ(s.unsetOptAuto("nonexistent"), 1002);
  EXPECT_EQ(Query(s, "diagLuaInterval"), (Forms{"auto", "300", "300"}));
  EXPECT_TRUE(s.isValidOptionName("diagLuaInterval"));
  EXPECT_FALSE(s.isValidOptionName("use_cache"));
}

TEST(OLOverrideReload, AppliesEveryOptionAndTraces) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  OLOverride& s = engine.store;
  s.setOptUser("spam_threshold", "80");
  s.setOptUser("auto_config", "lowend_desktop");
  s.setOptAuto("num_rule_copies", kRuleCopies, false);
  // Reads a value applied earlier in the pass: spam_threshold sorts before target_throughput, so
  // 80 - 70 gives 10.
  s.setOptAuto("target_throughput",
               "function option_eval(a) return a.opt_spam_threshold - 70 end", true);
  // The formula does not compile. The option is then skipped instead of getting its default, which
  // is why one call fewer than there are rows is expected.
  s.setOptAuto("max_phish_count", "function option_eval(a) return broken( end", true);
  engine.takeLog();
  s.reloadOptions();

  const std::vector<SetCall> calls = engine.takeCalls();
  ASSERT_EQ(calls.size(), OLOptionTable::rows().size() - 1);
  std::string prev;
  for (const SetCall& c : calls) {
    EXPECT_FALSE(c.external) << c.name;
    // Strictly rising names prove two things at once: the order that formulas rely on, and that no
    // option is applied twice.
    EXPECT_LT(prev, c.name);
    prev = c.name;
  }
  std::map<std::string, std::string> applied;
  for (const SetCall& c : calls) applied[c.name] = c.value;
  EXPECT_EQ(applied["spam_threshold"], "80");
  EXPECT_EQ(applied["num_rule_copies"], "1");  // auto_config applied before it
  EXPECT_EQ(applied["target_throughput"], "10");  // sees opt_spam_threshold of this pass
  EXPECT_EQ(applied.count("max_phish_count"), 0u);
  EXPECT_EQ(applied["vkf_max_entries"], "5000");
  EXPECT_EQ(engine.reloads, 1);
  std::string w;
  // Each pass also leaves results among the configuration weights under the prefix opt_, the form
  // in which the formula above reads spam_threshold.
  engine.options.getConfigWeight("opt_num_rule_copies", w);
  EXPECT_EQ(w, "1");

  const std::string tracePath = engine.dir.file("olopt.tmp");
  const auto lines = SplitLines(ReadFile(tracePath));
  ASSERT_EQ(lines.size(), calls.size());
  // A trace line holds name, value and the source that won: user, auto, force or default. An empty
  // value leaves four dashes in a row, as for tmpdir.
  for (const char* l : {"--spam_threshold-- --80-- --user--", "--num_rule_copies-- --1-- --auto--",
                        "--target_throughput-- --10-- --force--", "--vkf_max_entries-- --5000-- --default--",
                        "--tmpdir-- ---- --default--"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
  struct stat st{};
  ASSERT_EQ(stat(tracePath.c_str(), &st), 0);
  // The trace must be readable and writable by its owner alone, since it lists the host's
  // settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(engine.takeLog().find("Lua had problem computing :max_phish_count:"), std::string::npos);

  // At verbosity 4 or less the trace is left as it was.
  WriteFile(tracePath, "old trace\n");
  engine.log.verbosity = 4;
  s.reloadOptions();
  EXPECT_EQ(ReadFile(tracePath), "old trace\n");
}

TEST(OLOverrideReload, TraceRefusesLinks) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  const std::string target = engine.dir.file("victim");
  WriteFile(target, "precious\n");
  const std::string tracePath = engine.dir.file("olopt.tmp");
  for (int hard = 0; hard < 2; ++hard) {
    // Clears the way for the link; in the second round it removes the symbolic link itself and
    // leaves its target in place.
    std::remove(tracePath.c_str());
    ASSERT_EQ(hard != 0 ? link(target.c_str(), tracePath.c_str())
                        : symlink(target.c_str(), tracePath.c_str()),
              0);
    // Empties the log so that the warning found below belongs to this round's reload.
    engine.takeLog();
    engine.store.reloadOptions();
    EXPECT_EQ(ReadFile(target), "precious\n") << (hard ? "hard link" : "symlink");
    EXPECT_NE(engine.takeLog().find("WARNING: OLOverride : oloptlog: Could not open the file"),
              std::string::npos);
    // The pass still applied every option.
    EXPECT_EQ(engine.takeCalls().size(), OLOptionTable::rows().size());
  }
}

TEST(OLOverrideSecrets, CredentialStaysOutOfLogsTraceWeightsAndLua) {
  for (const std::string name : {"proxy_userpwd", "score_hash_key"}) {
    SCOPED_TRACE(name);
    FakeConfigEngine engine;
    engine.log.verbosity = 20;
    // The checks below search for the middle part alone, so a message that printed just a piece of
    // the credential would also be caught.
    const std::string secret = "user:s3cr3t-Pa55";
    EXPECT_EQ(engine.store.setOptUser(name, secret), 0);
    engine.store.reloadOptions();
    engine.store.setLuaOptions();
    EXPECT_EQ(engine.takeLog().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(ReadFile(engine.dir.file("olopt.tmp")).find("s3cr3t"), std::string::npos);
    // The trace still shows that the option was set and by whom; a fixed mask replaces the value.
    EXPECT_NE(ReadFile(engine.dir.file("olopt.tmp")).find("--" + name + "-- --********-- --user--"),
              std::string::npos);
    EXPECT_FALSE(engine.options.isKeyInConfigWeights("opt_" + name));
    EXPECT_EQ(engine.luaMap.count(name), 0u);
    // The engine itself still receives it, and the host can read it back.
    EXPECT_EQ(engine.appliedValues()[name], secret);
    std::string out;
    EXPECT_EQ(engine.store.getOption(name, out), 0);
    EXPECT_EQ(out, secret);
  }
}

TEST(OLOverrideLua, OptionMap) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  s.setOptUser("spam_threshold", "70");
  s.setOptUser("num_rule_copies", "7");
  // The opposite of the _realvalue form: in the Lua map the user's 7 beats even a forced formula.
  s.setOptAuto("num_rule_copies", kRuleCopies, true);   // user value wins here
  s.setOptAuto("ham_threshold", "function option_eval(a) return '12' end", false);
  s.setOptAuto("max_phish_count", "broken(", false);      // default kept, silently
  // An entry already in the map must survive, so the call fills gaps and does not overwrite.
  engine.luaMap["dnsbl_timeout"] = "kept";
  engine.log.verbosity = 20;
  engine.takeLog();
  s.setLuaOptions();
  // Every option but the three secrets.
  EXPECT_EQ(engine.luaMap.size(), OLOptionTable::rows().size() - 3);
  EXPECT_EQ(engine.luaMap["spam_threshold"], "70");
  EXPECT_EQ(engine.luaMap["num_rule_copies"], "7");
  EXPECT_EQ(engine.luaMap["ham_threshold"], "12");
  // A broken formula falls back to the default 2 here, whereas reloadOptions would skip the option
  // and log a warning.
  EXPECT_EQ(engine.luaMap["max_phish_count"], "2");
  EXPECT_EQ(engine.luaMap["dnsbl_timeout"], "kept");
  EXPECT_EQ(engine.luaMap["diagLuaInterval"], "300");
  EXPECT_EQ(engine.takeLog().find("Lua had problem"), std::string::npos);
}

// Readers on eight threads while another thread reloads and changes options.
// Each reader makes a bounded number of queries: the read/write lock prefers
// readers, so readers that never pause could hold off the writer for ever.
TEST(OLOverrideConcurrency, ReadersDuringReloads) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  s.setOptAuto("num_rule_copies", kRuleCopies, false);
  std::atomic<bool> stop{false};
  // Each reader writes its own element, so plain integers need no lock; the main thread reads them
  // after the joins.
  std::vector<int> bad(8, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::string out;
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        // A failing formula returns 0 and leaves the text alone. Clearing it first keeps the good
        // answer of the last turn from hiding such a failure.
        out.clear();
        if (s.getOption("spam_threshold_realvalue", out) != 0 || (out != "90" && out != "80"))
          ++bad[t];
        // No clearing is needed here: the text still holds 80 or 90, and neither counts as a right
        // answer for this option.
        if (s.getOption("num_rule_copies_value", out) != 0 || (out != "1" && out != "2")) ++bad[t];
        if (s.getOption("extended_rules", out) != 0) ++bad[t];
        std::string w;
        // The weights are read as well, because reloadOptions writes them from the main thread at
        // the same time.
        engine.options.getConfigWeight("opt_spam_threshold", w);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Switches between two states, so a reader may see either value of an option but nothing else.
    if (i % 2 == 0) {
      s.setOptUser("spam_threshold", "80");
      engine.options.setAutoConfig("lowend_desktop");
    } else {
      s.unsetOptUser("spam_threshold");
      engine.options.setAutoConfig("highend_server");
    }
    s.reloadOptions();
    s.setLuaOptions();
    // Empties the fake engine's record of calls, which would otherwise grow by a whole pass on
    // each turn.
    engine.takeCalls();
  }
  // Lets readers leave early once the changes are over; the joins must come before the counters
  // are read.
  stop = true;
  for (auto& r : readers) r.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "reader " << t;
  EXPECT_EQ(engine.reloads, 20);
}

}  // namespace
}  // namespace Orlinde

namespace Orlinde {
namespace {

TEST(OLOverrideDumps, TableAndMergeMap) {
  FakeConfigEngine engine;
  engine.store.setOptUser("spam_threshold", "80");
  engine.store.setOptUser("proxy_userpwd", "user:hidden-pw");
  // F and G are not valid formulas. They can stand here because the dumps print the text of a
  // formula and do not run it.
  engine.store.setOptAuto("num_rule_copies", "F", true);
  engine.store.parse_line({"+", "opt", "ham_threshold", "G"});
  ::testing::internal::CaptureStdout();
  engine.store.printOptionsTable();
  engine.store.printmergemap();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The first column is the table default; a user value or formula text follows under the same
  // word default. An option with neither has no such column, as vkf_max_entries shows.
  for (const char* line : {"spam_threshold\t\tdefault: 90\t\tdefault: 80\t\tforce: false\n",
                           "num_rule_copies\t\tdefault: 2\t\tdefault: F\t\tforce: true\n",
                           "vkf_max_entries\t\tdefault: 5000\t\tforce: false\n",
                           "\nopt,ham_threshold\tG\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.find("hidden-pw"), std::string::npos);
}

}  // namespace
}  // namespace Orlinde
