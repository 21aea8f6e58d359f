// Server override lines and the merged override file of the option store.
#include "config/oloverride.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/config/fake_config_engine.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

using orlinde_test::FakeConfigEngine;
using orlinde_test::ReadFile;
using orlinde_test::TryReadFile;
using orlinde_test::WriteFile;
using Fields = std::vector<std::string>;
using MergeMap = std::map<std::string, std::string>;

// Gives "1" from a memory figure of 75 upwards and "2" below it; a memory that is not a number
// would make the comparison fail. The text holds no comma, backslash or newline, so it appears
// unescaped in a merged file.
constexpr const char* kRuleCopies =
    "function option_eval(a) if (tonumber(a.memory) >= 75) then return \"1\" else return \"2\" "
    "end end";

// The reader of override files: lines at newlines, fields at commas, a
// backslash makes the next character part of the field.
std::vector<Fields> ReadOverrideText(const std::string& text) {
  std::vector<Fields> lines;
  // A line starts with one empty field, so an empty line reads as one empty field rather than
  // none.
  Fields fields(1);
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bounds check makes a backslash at the very end of the text an ordinary character.
    // Elsewhere the backslash is dropped and the next character is taken as it is, even a comma or
    // newline: we\,ird reads as the single field we,ird.
    if (c == '\\' && i + 1 < text.size()) {
      fields.back().push_back(text[++i]);
      any = true;
    } else if (c == ',') {
      fields.emplace_back();
      any = true;
    } else if (c == '\n') {
      lines.push_back(fields);
      fields.assign(1, std::string());
      any = false;
    } else {
      fields.back().push_back(c);
      any = true;
    }
  }
  // Keeps a last line that has no newline. After a final newline the flag is false, so no extra
  // empty line is added, and an empty text gives no lines.
  if (any) lines.push_back(fields);
  return lines;
}

// Asks for the form in which a forced formula beats the user value, so the tests can tell whether
// the force flag took effect. A failed lookup is reported with the name, and the test goes on.
std::string Real(OLOverride& s, const std::string& name) {
  std::string out;
  EXPECT_EQ(s.getOption(name + "_realvalue", out), 0) << name;
  return out;
}

TEST(OLOverrideLines, StartEndAndRepeatedLoads) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  EXPECT_EQ(s.parse_start("ol21.full.1", "ol21.incr.3"), 0);
  s.parse_line({"+", "opt", "spam_threshold", "function option_eval(a) return '75' end"});
  EXPECT_EQ(s.parse_end(), 0);
  // The whole sequence of start, line and end costs one reload, and by then the formula's result
  // has reached the engine.
  EXPECT_EQ(engine.reloads, 1);
  EXPECT_EQ(engine.appliedValues()["spam_threshold"], "75");

  // The same pair again: nothing changes, nothing is re-applied.
  EXPECT_EQ(s.parse_start("ol21.full.1", "ol21.incr.3"), 10018);
  // The code 10018 for a repeated pair leaves the earlier formula and its merge entry in force.
  EXPECT_EQ(Real(s, "spam_threshold"), "75");
  EXPECT_EQ(s.mergeMapCopy().size(), 1u);

  // A new pair drops every formula and the merge map.
  EXPECT_EQ(s.parse_start("ol21.full.1", "ol21.incr.4"), 0);
  // With the formula gone the option falls back to its table default, 90.
  EXPECT_EQ(Real(s, "spam_threshold"), "90");
  EXPECT_TRUE(s.mergeMapCopy().empty());
}

TEST(OLOverrideLines, OptLines) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  // A user value of 50 beside a formula giving 77 makes the force flag visible: 77 shows up when
  // the formula is forced, 50 when it is not.
  s.setOptUser("spam_threshold", "50");
  const std::string f = "function option_eval(a) return '77' end";
  struct Case {
    Fields line;
    const char* real;  // real value of spam_threshold afterwards
  };
  // The rows run in order on one store, so each starts from the state the row before it left. For
  // example, the "0" row proves that a line can take back the force set by the "1" row.
  const std::vector<Case> cases = {
      {{"+", "opt", "spam_threshold", f}, "50"},            // not forced: user value wins
      {{"+", "opt", "spam_threshold", f, "1"}, "77"},       // forced
      {{"+", "opt", "spam_threshold", f, "0"}, "50"},
      {{"+", "opt", "spam_threshold", f, "yes"}, "50"},     // not a number: not forced
      {{"+", "opt", "spam_threshold", f, "-3"}, "77"},
      {{"+", "OPT", "spam_threshold", f, "2"}, "77"},       // kind in capitals
      {{"-", "opt", "spam_threshold", "", "1"}, "50"},      // removes formula and force
      {{"+", "opt", "spam_threshold", f, "1 "}, "50"},      // trailing blank: not a whole number
      {{"+", "opt", "spam_threshold"}, "50"},               // under four fields: ignored
  };
  // Removing an option that has no formula yet must do no harm to the rows that follow.
  s.parse_line({"-", "opt", "spam_threshold", ""});
  for (const Case& c : cases) {
    s.parse_line(c.line);
    EXPECT_EQ(Real(s, "spam_threshold"), c.real) << orlinde_test::ShowList(c.line);
  }
  // The merge map follows the lines: the removal dropped the key, the
  // last accepted "+" set it again.
  EXPECT_EQ(s.mergeMapCopy(), (MergeMap{{"opt,spam_threshold", f}}));
  // A first field that is neither + nor - acts as a removal here: the key leaves the merge map.
  s.parse_line({"x", "opt", "spam_threshold", f});
  EXPECT_TRUE(s.mergeMapCopy().empty());
  std::string out;
  s.getOption("spam_threshold_value", out);
  EXPECT_EQ(out, "50");
}

TEST(OLOverrideLines, UnknownNamesAndOtherKinds) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  OLOverride& s = engine.store;
  s.parse_line({"+", "Opt", "Spam_Threshold", "function option_eval(a) return '1' end", "1"});
  // The kind matches in any case, but the option name must be exact. The forced formula for
  // Spam_Threshold therefore changes nothing, although the line still enters the merge map under a
  // lower-case key.
  EXPECT_EQ(Real(s, "spam_threshold"), "90");
  s.parse_line({"+", "whatever", "Some,Name", "v"});
  s.parse_line({"+", "DNS", "example.org", "1.2.3.4", "300", "1", "1"});
  // Keys are the kind and name in lower case, with a comma inside the name escaped so that it
  // cannot be taken for the separator. Just the fourth field becomes the value; the numbers after
  // the address are not kept.
  EXPECT_EQ(s.mergeMapCopy(),
            (MergeMap{{"opt,spam_threshold", "function option_eval(a) return '1' end"},
                      {"whatever,some\\,name", "v"},
                      {"dns,example.org", "1.2.3.4"}}));
  EXPECT_EQ(engine.takeLog(), "");

  struct Case {
    Fields line;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {{"+", "dns", "n", "v", "x", "y", "z"},
       "WARNING: OLOverride : parse_line: TTL --x-- not in correct format\n"},
      {{"+", "dns", "n", "v", "1", "y", "z"},
       "WARNING: OLOverride : parse_line: type --y-- not in correct format\n"},
      {{"+", "dns", "n", "v", "1", "2", "3q"},
       "WARNING: OLOverride : parse_line: qtype --3q-- not in correct format\n"},
      {{"+", "dns", "n", "v", "1", "2", "3"}, nullptr},
      {{"+", "dns", "n", "v", "bad", "bad"}, nullptr},  // under seven fields: no check
  };
  // The numbers are checked from left to right and the first bad one ends the check. In the first
  // row x, y and z are all unreadable, yet one warning, about the TTL, is logged.
  for (const Case& c : cases) {
    s.parse_line(c.line);
    const std::string logged = engine.takeLog();
    if (c.warning == nullptr) {
      EXPECT_EQ(logged, "") << orlinde_test::ShowList(c.line);
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
      EXPECT_EQ(orlinde_test::SplitLines(logged).size(), 1u) << logged;
    }
  }
}

TEST(OLOverrideLines, LocalOnlyOptionsAreRefused) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  OLOverride& s = engine.store;
  for (const char* name : {"tmpdir", "dbg_logfile", "sdk_engine_repository", "stat_file_upload_url",
                           "proxy_host", "proxy_userpwd", "use_https", "use_secure_http",
                           "enable_auto_update_engine_thread", "enable_psdk", "Proxy_Host"}) {
    // The force flag is set so that an accepted line would show in the applied values. Proxy_Host
    // shows that the refusal ignores case, while the warning repeats the name as it was sent.
    s.parse_line({"+", "opt", name, "function option_eval(a) return 'evil' end", "1"});
    EXPECT_NE(engine.takeLog().find(std::string("parse_line: option --") + name +
                                    "-- may not be set by the update service"),
              std::string::npos)
        << name;
  }
  EXPECT_TRUE(s.mergeMapCopy().empty());
  // The reload proves that no refused formula was kept: the options still get their defaults.
  s.reloadOptions();
  const auto applied = engine.appliedValues();
  EXPECT_EQ(applied.at("tmpdir"), "");
  EXPECT_EQ(applied.at("use_https"), "no");
  EXPECT_EQ(applied.at("enable_psdk"), "no");
}

TEST(OLOverrideMerged, InitialOverridesAndFile) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  EXPECT_EQ(s.initial_overrides(), 1);
  EXPECT_EQ(engine.reloads, 1);
  EXPECT_EQ(engine.appliedValues()["num_rule_copies"], "2");
  std::string out;
  // The plain form reports user values alone, so a built-in formula still reads as auto there; its
  // result shows in the value form.
  s.getOption("num_rule_copies", out);
  EXPECT_EQ(out, "auto");
  s.getOption("num_rule_copies_value", out);
  EXPECT_EQ(out, "2");

  const std::string path = engine.dir.file("ol21.bin.full");
  EXPECT_EQ(s.writeFullFile(path), 0);
  // The merged line has four fields and ends in a newline; no force flag is written.
  EXPECT_EQ(ReadFile(path), std::string("+,opt,num_rule_copies,") + kRuleCopies + "\n");

  // Read back through the reader, the merged line installs the same formula.
  FakeConfigEngine second;
  ASSERT_EQ(second.store.parse_start(path, ""), 0);
  for (const Fields& line : ReadOverrideText(ReadFile(path))) second.store.parse_line(line);
  second.store.parse_end();
  EXPECT_EQ(second.store.mergeMapCopy(), s.mergeMapCopy());
  // This setting brings the memory figure to at least 75, so the formula read back from the file
  // must now give 1 instead of 2. That shows it is a working formula and not just equal text.
  second.options.setAutoConfig("lowend_desktop");
  EXPECT_EQ(Real(second.store, "num_rule_copies"), "1");

  // An empty merge map gives an empty file.
  s.parse_start("a", "b");
  EXPECT_EQ(s.writeFullFile(path), 0);
  // The optional result tells an empty file from one that was not written.
  auto text = TryReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

TEST(OLOverrideMerged, EscapesRoundTrip) {
  FakeConfigEngine engine;
  OLOverride& s = engine.store;
  const std::vector<Fields> lines = {
      {"+", "opt", "spam_threshold",
       "function option_eval(a) local t = {1, 2, 3} return string.format('%d,%d', t[1], #t) end",
       "1"},
      {"+", "other", "we,ird\\name", "multi\nline\\value,"},
      {"+", "OPT", "Upper", "v"},
      {"+", "dns", "example.org", "", "30", "1", "1"},
  };
  for (const Fields& l : lines) s.parse_line(l);
  // The table has three entries and its first is 1, so the format yields 1,3. The commas inside
  // the formula did not split it, because parse_line gets ready-made fields.
  EXPECT_EQ(Real(s, "spam_threshold"), "1,3");
  const std::string path = engine.dir.file("merged");
  ASSERT_EQ(s.writeFullFile(path), 0);
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("+,opt,upper,v\n"), std::string::npos) << text;

  const std::vector<Fields> back = ReadOverrideText(text);
  // Four entries, although one value contains a newline: its backslash keeps the reader from
  // ending the line there.
  ASSERT_EQ(back.size(), 4u) << text;
  // The file follows the order of the map's keys, not the order of arrival: dns, then the two opt
  // keys, then other. The force flag and the DNS numbers are gone, and the name Upper is in lower
  // case.
  const std::vector<Fields> want = {
      {"+", "dns", "example.org", ""},
      {"+", "opt", "spam_threshold", lines[0][3]},
      {"+", "opt", "upper", "v"},
      {"+", "other", "we,ird\\name", "multi\nline\\value,"},
  };
  EXPECT_EQ(back, want);
  FakeConfigEngine second;
  for (const Fields& l : back) second.store.parse_line(l);
  EXPECT_EQ(second.store.mergeMapCopy(), s.mergeMapCopy());
}

TEST(OLOverrideMerged, WriteFailures) {
  FakeConfigEngine engine;
  engine.log.verbosity = 5;
  OLOverride& s = engine.store;
  s.parse_line({"+", "opt", "spam_threshold", "a"});
  s.parse_line({"+", "opt", "ham_threshold", "b"});
  const std::string path = engine.dir.file("merged");
  WriteFile(path, "previous\n");

  // The map holds two entries, so one line is written before the failure. The old content must
  // survive even though writing had begun.
  engine.writerFailAfter = 1;  // the second line fails
  EXPECT_EQ(s.writeFullFile(path), 1);
  EXPECT_EQ(ReadFile(path), "previous\n");
  EXPECT_NE(engine.takeLog().find("WARNING: OLOverride: OL21 merging failed.\n"), std::string::npos);

  engine.writerFailAfter = -1;
  const std::string nowhere = engine.dir.file("missing/merged");
  // A result of 2 means the output could not be opened, while 1 above means that writing broke
  // off.
  EXPECT_EQ(s.writeFullFile(nowhere), 2);
  EXPECT_NE(engine.takeLog().find("WARNING: OLOverride: OL21 merging failed, because could not "
                                  "open file " +
                                  nowhere + " for writing\n"),
            std::string::npos);
  engine.writerAvailable = false;
  EXPECT_EQ(s.writeFullFile(path), 2);
  EXPECT_EQ(ReadFile(path), "previous\n");
}

}  // namespace
}  // namespace Orlinde
