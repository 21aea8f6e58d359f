// Telephone number recognition: candidates, international prefixes and
// country codes, shapes that are no phone number, probabilities, and a
// differential test against python3-phonenumbers' example numbers.
#include "qelsdk_phone_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_phonecc.h"
#include "qelsdk_tokens.h"

namespace {

struct Result {
  int type;
  std::string text;
  QELSDK_EXTRA_INFO extra;
};

Result Check(const std::string &lexeme) {
  std::vector<char> work(lexeme.size() + 2, '\0');
  const char *tok = nullptr;
  int tok_len = -1;
  Result r{};
  r.type = check_phone(lexeme.data(), static_cast<int>(lexeme.size()), work.data(), &tok, &tok_len,
                       &r.extra);
  r.text.assign(tok, static_cast<size_t>(tok_len));
  return r;
}

struct Case {
  const char *lexeme;
  int type;
  const char *text;
  int cc;
  int prob;
};

TEST(CheckPhone, TableOfNumbers) {
  const Case cases[] = {
      // Leading plus and a listed code: 99 and the code.
      {"+44 20 7946 0958", THEPHONE, "x442079460958", 44, 99},
      // "00" instead of the plus: the second 0 is the marker; 80.
      {"0044 20 7946 0958", THEPHONE, "x442079460958", 44, 80},
      // "011" with more than 12 digits.
      {"011 49 30 1234567", THEPHONE, "x49301234567", 49, 80},
      // 7 digits, no zeros, no leading 0: 8*7-42, plus 10.
      {"2345678", THEPHONE, "2345678", 0, 24},
      // The same beginning with 0: fewer than 9 digits.
      {"0345678", THENumbersSeq, "0345678", 0, 0},
      // 6 digits are never a candidate.
      {"234 567", THENumbersSeq, "234 567", 0, 0},
      // Only one separator between the digits.
      {"2345 6789", THENumbersSeq, "2345 6789", 0, 0},
      // Dates and blank-separated thousands groups.
      {"12-05-2023", THENumbersSeq, "12-05-2023", 0, 0},
      {"2023/05/12", THENumbersSeq, "2023/05/12", 0, 0},
      {"12 345 678", THENumbersSeq, "12 345 678", 0, 0},
      // Two digit groups joined by blanks and dashes.
      {"2345 - 67890", THENumbersSeq, "2345 - 67890", 0, 0},
      // Every separation a dash: plus 20 (8*9-42 = 30, +20).
      {"234-567-891", THEPHONE, "234567891", 0, 50},
      // A trunk zero one digit too long for the range is dropped.
      {"+44 020 7946 0958", THEPHONE, "x442079460958", 44, 99},
      // "(0)" after the code is dropped when the rest fits.
      {"+44 (0)20 7946 0958", THEPHONE, "x442079460958", 44, 99},
      // An unlisted code refuses the candidate; the plus is not in the text.
      {"+999 123 4567 890", THENumbersSeq, "999 123 4567 890", 0, 0},
      // National number shorter than the country's minimum.
      {"+44 20 7946 09", THENumbersSeq, "44 20 7946 09", 0, 0},
      // A bracketed area code without country code: ")" gives 75.
      {"(212) 555-7389", THEPHONE, "v212v5557389", 0, 75},
      {"[212] 555-7389", THEPHONE, "v212v5557389", 0, 40},
      // Mostly zeros: minus 25 (8*10-42 = 38, +10, -25).
      {"1000000000", THEPHONE, "1000000000", 0, 23},
  };
  for (const Case &c : cases) {
    const Result r = Check(c.lexeme);
    EXPECT_EQ(r.type, c.type) << c.lexeme;
    EXPECT_EQ(r.text, c.text) << c.lexeme;
    if (c.type == THEPHONE) {
      EXPECT_EQ(r.extra.extra.ph_info.cc, c.cc) << c.lexeme;
      EXPECT_EQ(r.extra.prob, c.prob) << c.lexeme;
    } else {
      EXPECT_EQ(r.extra.prob, 0) << c.lexeme;
      EXPECT_EQ(r.extra.extra.ph_info.cc, 0) << c.lexeme;
    }
  }
}

TEST(CheckPhone, OneGroupPerDigitSetsObfuscationIndexes) {
  // 8 digits: 8*8-42 = 22, one group per digit -15 = 7 (below 31: spam
  // index 15), then +20.
  Result r = Check("2 3 4 5 6 7 8 9");
  ASSERT_EQ(r.type, THEPHONE);
  EXPECT_EQ(r.extra.obf_index_info.obf_index, 20);
  EXPECT_EQ(r.extra.obf_index_info.spam_index, 15);
  EXPECT_EQ(r.extra.prob, 27);
  // With a plus and a country code the rating is high: spam index 50.
  r = Check("+4 4 2 0 7 9 4 6 0 9 5 8");
  ASSERT_EQ(r.type, THEPHONE);
  EXPECT_EQ(r.extra.extra.ph_info.cc, 44);
  EXPECT_EQ(r.extra.obf_index_info.obf_index, 20);
  EXPECT_EQ(r.extra.obf_index_info.spam_index, 50);
  EXPECT_EQ(r.extra.prob, 100);
}

TEST(CheckPhone, LexemeLengthCap) {
  // A lexeme at the cap is examined; one past it is a plain sequence.
  std::string at(QELSDK_PHONE_MAX_LEXEME, ' ');
  const std::string digits = "+44 20 7946 0958";
  at.replace(0, digits.size(), digits);
  EXPECT_EQ(Check(at).type, THEPHONE);
  const std::string past = at + " ";
  EXPECT_EQ(Check(past).type, THENumbersSeq);
  EXPECT_EQ(Check("").type, THENumbersSeq);
}

// Every example number of python3-phonenumbers whose country code and
// national length the phone-code list covers is recognised, with the same
// country code and the digits of the international form.
TEST(CheckPhone, AgreesWithPhonenumbersExamples) {
  const orlinde_test::CommandResult peer =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("phone_peer.py"));
  ASSERT_EQ(peer.status, 0) << "python3-phonenumbers is required (scripts/setup installs it)";
  int checked = 0;
  for (const std::string &line : orlinde_test::SplitLines(peer.out)) {
    if (line.empty()) continue;
    const size_t t1 = line.find('\t');
    const size_t t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string text = line.substr(0, t1);
    const std::string cc = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string nsn = line.substr(t2 + 1);
    const phone_range *range = qelsdk_phonecc_list_search(cc.c_str());
    if (range == nullptr) continue;
    const int nat = static_cast<int>(nsn.size());
    if (nat < range->min || nat > range->max || cc.size() + nsn.size() > 15 ||
        cc.size() + nsn.size() <= 6 || text.find_first_of("()[]") != std::string::npos)
      continue;
    // A shorter listed prefix of the code ("1" for "1684") is found first.
    bool shorter = false;
    for (size_t k = 1; k < cc.size(); ++k)
      shorter = shorter || qelsdk_phonecc_list_nsearch(cc.data(), static_cast<unsigned>(k));
    if (shorter) continue;
    const Result r = Check(text);
    ++checked;
    EXPECT_EQ(r.type, THEPHONE) << text;
    EXPECT_EQ(r.extra.extra.ph_info.cc, std::stoi(cc)) << text;
    EXPECT_EQ(r.text, "x" + cc + nsn) << text;
    EXPECT_GE(r.extra.prob, 94) << text;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
