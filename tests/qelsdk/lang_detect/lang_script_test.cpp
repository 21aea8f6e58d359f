// Script classes: the letters of every script the detector names, spread
// over each script's letters by Python's unicodedata, scanned as a message;
// each word token must carry letters of the script its type counts for,
// and every script must be met.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/test_util.h"
#include "lang_fixture.h"
#include "lang_tools_internal.h"

namespace {

TEST(LangScripts, TokenTypesAgreeWithUnicodeNames) {
  const auto sample =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("lang_script_peer.py"), {"sample"});
  ASSERT_EQ(sample.status, 0);
  std::string message =
      "From: a@example.org\r\nSubject: scripts\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (const std::string &w : orlinde_test::SplitLines(sample.out)) message += w + "\r\n";
  const std::vector<lang_test::Word> words = lang_test::ScanWords(message);
  ASSERT_GT(words.size(), 1000u);

  std::string lines;
  std::set<int> types;
  for (const lang_test::Word &w : words) {
    lines += std::string(lang_lang2str(lang_token_script(w.type))) + " " +
             orlinde_test::Hex(w.text) + "\n";
    types.insert(w.type);
  }
  const auto check = orlinde_test::RunPythonScript(
      orlinde_test::PeerScript("lang_script_peer.py"), {"check"}, lines);
  ASSERT_EQ(check.status, 0);
  std::string seen;
  for (const std::string &line : orlinde_test::SplitLines(check.out)) {
    if (line.rfind("SEEN ", 0) == 0) {
      seen = line.substr(5);
    } else {
      ADD_FAILURE() << line;
    }
  }
  // Every word token type but the three Latin ones names a script of its
  // own; THELatin (fullwidth letters) and THELatinE share latinX.
  EXPECT_EQ(types.size(), 57u) << "types met: " << types.size();
  std::set<std::string> scripts;
  for (int t = LNG_FIRST_TOKEN_TYPE; t <= LNG_LAST_TOKEN_TYPE; ++t)
    scripts.insert(lang_lang2str(lang_token_script(t)));
  std::string want;
  for (const std::string &s : scripts) want += (want.empty() ? "" : " ") + s;
  EXPECT_EQ(seen, want);
}

}  // namespace
