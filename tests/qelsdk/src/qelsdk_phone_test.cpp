// Telephone number recognition: candidates, international prefixes and
// country codes, shapes that are no phone number, probabilities, a
// differential test against python3-phonenumbers' example numbers, and one
// against the check as it stood before its passes were merged
// (phone_reference.h).
#include "qelsdk_phone_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "phone_reference.h"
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

// Both checks on one lexeme: the same type, token text and place, and the
// same extra record (each starts from a different fill, so a field left
// uncleared shows).
void ExpectSameAsReference(const std::string &lexeme) {
  const int len = static_cast<int>(lexeme.size());
  std::vector<char> work_new(lexeme.size() + 2, '\x5a'), work_ref(lexeme.size() + 2, '\x5a');
  const char *tok_new = nullptr, *tok_ref = nullptr;
  int len_new = -1, len_ref = -2;
  QELSDK_EXTRA_INFO extra_new, extra_ref;
  std::memset(&extra_new, 0xa5, sizeof extra_new);
  std::memset(&extra_ref, 0x3c, sizeof extra_ref);
  const int type_new =
      check_phone(lexeme.data(), len, work_new.data(), &tok_new, &len_new, &extra_new);
  const int type_ref = phone_reference::check_phone(lexeme.data(), len, work_ref.data(), &tok_ref,
                                                     &len_ref, &extra_ref);
  ASSERT_EQ(type_new, type_ref) << '"' << lexeme << '"';
  ASSERT_EQ(len_new, len_ref) << '"' << lexeme << '"';
  ASSERT_EQ(std::string(tok_new, static_cast<size_t>(len_new)),
            std::string(tok_ref, static_cast<size_t>(len_ref)))
      << '"' << lexeme << '"';
  // Into the lexeme or into the work buffer, at the same offset.
  const bool new_in_text = tok_new >= lexeme.data() && tok_new <= lexeme.data() + len;
  const bool ref_in_text = tok_ref >= lexeme.data() && tok_ref <= lexeme.data() + len;
  ASSERT_EQ(new_in_text, ref_in_text) << '"' << lexeme << '"';
  if (new_in_text)
    EXPECT_EQ(tok_new - lexeme.data(), tok_ref - lexeme.data()) << '"' << lexeme << '"';
  else
    EXPECT_EQ(tok_new - work_new.data(), tok_ref - work_ref.data()) << '"' << lexeme << '"';
  EXPECT_EQ(std::memcmp(&extra_new, &extra_ref, sizeof extra_new), 0) << '"' << lexeme << '"';
}

// Shapes at the edges of each test: dates of every form and the near
// misses around them (group lengths, separators, a blank after a
// separator, what follows the year), two groups, thousands groups, the
// counters of dashes, blanks and brackets, the international prefixes.
TEST(CheckPhone, MatchesReferenceOnHardCases) {
  const char *const cases[] = {
      "", "+", "(", "/", "-", " ", "0", "1234567", "12345678", "123456", "0123456789",
      "01234567", "1234567890123456", "0123456789012345", "12345678901234567",
      // dates and near dates
      "12-05-2023", "1-5-2023", "31/12/99", "4/5/6", "40-05-2023", "12-45-2023", "2023-05-12",
      "2023/5/1", "12345-05-2023", "12-05-20233", "12-05-202", "12/05-2023", "12-05/2023",
      "12- 05- 2023", "12 -05-2023", "12-05-2023 1234", "12-05-2023-1234", "12/05/2023-1234",
      "555 12/05/2023-1234", "555-12/05/2023/1234", "555/12/05/2023/12", "5551-12-05-2023",
      "555-12-05-99", "555 12-05-99", "555-1-2-3", "555-123-45-67", "555-12-345", "1-2-3-4-5-6-7",
      "12.05.2023 12345", "12-05-2023-", "-12-05-2023", "(12-05-2023)", "+12-05-2023",
      // two groups and thousands groups
      "2345 - 67890", "2345--67890", "2345 67890", "1234567 8", "1 234 567", "12 345 678",
      "123 456 789", "1234 567 890", "12 345 6789", "12  345 678", "12 345 678 ", "12\t345\t678",
      // dashes, blanks, brackets and signs
      "234-567-891", "234--567--891", "234 - 567 - 891", "234 -567 -891", "- 234 567 891",
      "234-567-891-", "(212) 555-7389", "[212] 555-7389", "(212)555-7389", "(2) 555 7389 12",
      "(0) 555 7389 12", "((212)) 555 7389", "(212 555 7389", "212) 555 7389", "/212/ 555 7389",
      "/ 212 5557 3891", "+ 44 20 7946 0958", "+44 20 7946 0958", "0044 20 7946 0958",
      "011 49 30 1234567", "+44 (0)20 7946 0958", "+44 020 7946 0958", "+999 123 4567 890",
      "+1 (212) 555-7389", "1 (212) 555-7389", "+49 (30) 1234567", "+49 (0) 30 1234567",
      "0 8 (1234) 567 89", "8 (1234) 567 89", "2 3 4 5 6 7 8 9", "+4 4 2 0 7 9 4 6 0 9 5 8",
      "1000000000", "0000000000", "555.123.4567", "555/123/4567", "555_123_4567",
      "\t555 123 4567", "555\t-\t123 4567",
  };
  for (const char *c : cases) ExpectSameAsReference(c);
}

// Random lexemes over the bytes the tests read (digits weighted, zeros and
// threes apart for the zero count and the date limits), of every length up
// to a few dozen bytes, and some at the length cap.
TEST(CheckPhone, MatchesReferenceOnRandomLexemes) {
  std::mt19937 gen(20261219);
  const char alphabet[] = "0123456789012345678900003333-- \t()[]/+.x\xc3";
  std::string lexeme;
  for (int n = 0; n < 200000; ++n) {
    const size_t len = gen() % 40;
    lexeme.clear();
    for (size_t i = 0; i < len; ++i) lexeme += alphabet[gen() % (sizeof alphabet - 1)];
    ExpectSameAsReference(lexeme);
    if (HasFatalFailure()) return;
  }
  for (int n = 0; n < 50; ++n) {
    lexeme.assign(QELSDK_PHONE_MAX_LEXEME - 1 + gen() % 3, ' ');
    for (char &ch : lexeme) ch = alphabet[gen() % (sizeof alphabet - 1)];
    ExpectSameAsReference(lexeme);
    if (HasFatalFailure()) return;
  }
}

// Every byte value at every place of a number that is a phone number and
// of one that is a date.
TEST(CheckPhone, MatchesReferenceWithEveryByteAnywhere) {
  for (const std::string base : {"(212) 555-7389", "12-05-2023", "+44 20 7946 0958"}) {
    for (size_t at = 0; at <= base.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string lexeme = base;
        lexeme.insert(at, 1, static_cast<char>(b));
        ExpectSameAsReference(lexeme);
        if (at < base.size()) {
          lexeme = base;
          lexeme[at] = static_cast<char>(b);
          ExpectSameAsReference(lexeme);
        }
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
