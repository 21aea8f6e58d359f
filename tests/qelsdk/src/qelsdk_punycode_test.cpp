// Punycode encoder and decoder, checked against RFC 3492 sample strings and
// differentially against Python's "punycode" codec.
#include "qelsdk_punycode.h"

#include <gtest/gtest.h>

#include "common/test_util.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using CodePoints = std::vector<punycode_uint>;

struct Encoded {
  punycode_status status;
  std::string text;
};

Encoded Encode(const CodePoints &in, const std::vector<unsigned char> *flags = nullptr,
               punycode_uint capacity = 4096) {
  std::string out(capacity, '\0');
  punycode_uint len = capacity;
  const auto st = qelsdk_punycode_encode(static_cast<punycode_uint>(in.size()), in.data(),
                                         flags ? flags->data() : nullptr, &len, out.data());
  out.resize(st == punycode_success ? len : 0);
  return {st, out};
}

struct Decoded {
  punycode_status status;
  CodePoints cps;
  std::vector<unsigned char> flags;
};

Decoded Decode(const std::string &in, punycode_uint capacity = 4096) {
  Decoded d;
  d.cps.assign(capacity, 0);
  d.flags.assign(capacity, 0xEE);
  punycode_uint len = capacity;
  d.status = qelsdk_punycode_decode(static_cast<punycode_uint>(in.size()), in.data(), &len,
                                    d.cps.data(), d.flags.data());
  const size_t n = d.status == punycode_success ? len : 0;
  d.cps.resize(n);
  d.flags.resize(n);
  return d;
}

std::string Hex(const CodePoints &cps) {
  std::ostringstream s;
  for (size_t i = 0; i < cps.size(); ++i) s << (i ? " " : "") << std::hex << cps[i];
  return s.str();
}

// Runs the Python peer over one line per case and returns its output lines.
std::vector<std::string> RunPeer(const std::string &mode, const std::vector<std::string> &lines) {
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("punycode_peer.py"), {mode},
                                                  orlinde_test::JoinLines(lines));
  EXPECT_EQ(peer.status, 0) << "punycode_peer.py " << mode;
  return orlinde_test::SplitLines(peer.out);
}

CodePoints FromUtf32(std::u32string_view s) { return CodePoints(s.begin(), s.end()); }

TEST(Punycode, KnownLabels) {
  // Samples of RFC 3492, section 7.1 (letters in upper case there carry a
  // case flag), and the label of the IDNA examples.
  struct Case {
    const char *name;
    std::u32string text;
    std::string upper;  // code points written in upper case: 'U' per position
    std::string code;
  };
  const Case cases[] = {
      {"german", U"b\u00fccher", "", "bcher-kva"},
      {"arabic", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634"
                 U"\u0639\u0631\u0628\u064A\u061F",
       "", "egbpdaj6bu4bxfgehfvwxn"},
      {"chinese", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"mixed case", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "..U.....",
       "3B-ww4c5e180e575a65lsy2b"},
      {"czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "U.....................",
       "Proprostnemluvesky-uyb24dma41a"},
      {"all basic", U"-> $1.00 <-", "", "-> $1.00 <--"},
      {"empty", U"", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CodePoints in = FromUtf32(c.text);
    std::vector<unsigned char> flags(in.size(), 0);
    for (size_t i = 0; i < c.upper.size() && i < flags.size(); ++i) flags[i] = c.upper[i] == 'U';
    const Encoded e = Encode(in, c.upper.empty() ? nullptr : &flags);
    EXPECT_EQ(e.status, punycode_success);
    EXPECT_EQ(e.text, c.code) << "got " << e.text << ", want " << c.code;

    const Decoded d = Decode(c.code);
    EXPECT_EQ(d.status, punycode_success);
    EXPECT_EQ(Hex(d.cps), Hex(in));
    if (!c.upper.empty()) {
      EXPECT_EQ(d.flags, flags);
    }
  }
}

TEST(Punycode, CaseFlagsOfEncodedDigits) {
  // A flag on a non-basic code point turns the last digit of its encoding to
  // upper case; the decoder reports the flag back.
  const CodePoints in = FromUtf32(U"ab\u00fcC");
  const std::vector<unsigned char> flags = {1, 0, 1, 0};
  const Encoded e = Encode(in, &flags);
  ASSERT_EQ(e.status, punycode_success);
  EXPECT_EQ(e.text, "Abc-ioA") << "got " << e.text;
  const Decoded d = Decode(e.text);
  ASSERT_EQ(d.status, punycode_success);
  EXPECT_EQ(Hex(d.cps), Hex(FromUtf32(U"Ab\u00fcc")));
  EXPECT_EQ(d.flags, flags);
  // Without flags, basic code points keep their case and digits are lower.
  EXPECT_EQ(Encode(in).text, "abC-ioa");  // Python: "ab\u00fcC".encode("punycode")
}

TEST(Punycode, CapacityLimits) {
  const CodePoints buecher = FromUtf32(U"b\u00fccher");
  EXPECT_EQ(Encode(buecher, nullptr, 9).status, punycode_success);
  EXPECT_EQ(Encode(buecher, nullptr, 8).status, punycode_big_output);
  EXPECT_EQ(Encode(buecher, nullptr, 0).status, punycode_big_output);
  // Capacity exactly the basic code points: no room for the delimiter.
  EXPECT_EQ(Encode(buecher, nullptr, 5).status, punycode_big_output);

  EXPECT_EQ(Decode("bcher-kva", 6).status, punycode_success);
  EXPECT_EQ(Decode("bcher-kva", 5).status, punycode_big_output);
  EXPECT_EQ(Decode("bcher-kva", 4).status, punycode_big_output);  // basic part alone too big

  // A long label (far beyond DNS's 63) round-trips within a large buffer.
  CodePoints longlabel;
  for (int i = 0; i < 1000; ++i) longlabel.push_back(i % 3 ? 0x430 + i % 32 : 'a' + i % 26);
  const Encoded e = Encode(longlabel, nullptr, 8192);
  ASSERT_EQ(e.status, punycode_success);
  const Decoded d = Decode(e.text, 1000);
  ASSERT_EQ(d.status, punycode_success);
  EXPECT_EQ(d.cps, longlabel);
  EXPECT_EQ(Decode(e.text, 999).status, punycode_big_output);
}

TEST(Punycode, RejectsBadInputAndOverflow) {
  struct Case {
    const char *name;
    std::string code;
    punycode_status want;
  };
  const Case cases[] = {
      {"invalid digit", "a-!", punycode_bad_input},
      {"invalid digit without basic part", "k_a", punycode_bad_input},
      {"non-basic byte in basic part", "\xc3\xbc-kva", punycode_bad_input},
      {"non-basic byte in digits", "abc-\xc3\xbc", punycode_bad_input},
      {"truncated variable-length integer", "bcher-kv", punycode_bad_input},
      {"leading delimiter only", "-abc", punycode_bad_input},
      {"beyond U+10FFFF", "a-99999b", punycode_bad_input},
      {"weight overflow", "999999999999", punycode_overflow},
      {"digit sum overflow", "a-99999999b", punycode_overflow},
  };
  for (const auto &c : cases) {
    const Decoded d = Decode(c.code);
    EXPECT_EQ(d.status, c.want) << c.name << ": got " << d.status << ", want " << c.want;
  }

  // Encoder: deltas that do not fit 32 bits.
  const CodePoints overflow = {0x80, 0xFFFFFFFFu};
  EXPECT_EQ(Encode(overflow).status, punycode_overflow);
  const CodePoints highest = {0xFFFFFFFFu};
  EXPECT_EQ(Encode(highest).status, punycode_success);

  punycode_uint len = 4;
  EXPECT_EQ(qelsdk_punycode_encode(1, nullptr, nullptr, &len, nullptr), punycode_bad_input);
  EXPECT_EQ(qelsdk_punycode_decode(3, nullptr, &len, nullptr, nullptr), punycode_bad_input);
}

// Random labels: Python's codec must produce the same text, and our decoder
// must give the code points back.
TEST(Punycode, MatchesPythonOnRandomLabels) {
  std::mt19937 rng(20261216);
  const punycode_uint ranges[][2] = {{'a', 'z'},     {'0', '9'},       {'A', 'Z'},
                                     {0xA0, 0x24F},  {0x400, 0x4FF},   {0x4E00, 0x9FFF},
                                     {0xAC00, 0xD7A3}, {0x1F300, 0x1F6FF}, {0x10000, 0x10FFFF}};
  std::vector<CodePoints> labels;
  std::vector<std::string> lines;
  for (int n = 0; n < 400; ++n) {
    CodePoints cps;
    const int len = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      const auto &r = ranges[rng() % 9];
      cps.push_back(r[0] + rng() % (r[1] - r[0] + 1));
    }
    if (n % 7 == 0) cps.insert(cps.begin() + rng() % cps.size(), '-');
    lines.push_back(Hex(cps));
    labels.push_back(std::move(cps));
  }
  const auto want = RunPeer("encode", lines);
  ASSERT_EQ(want.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    const Encoded e = Encode(labels[i]);
    ASSERT_EQ(e.status, punycode_success) << lines[i];
    EXPECT_EQ(e.text, want[i]) << "code points " << lines[i] << ": got " << e.text
                               << ", want " << want[i];
    const Decoded d = Decode(e.text);
    EXPECT_EQ(d.status, punycode_success);
    EXPECT_EQ(Hex(d.cps), lines[i]);
  }
}

// Random texts, mostly invalid: whatever Python rejects we reject, and what it
// accepts we decode to the same code points. Texts whose only delimiter is
// the first byte are left out: RFC 3492 reads them as all digits, Python
// as an empty basic part.
TEST(Punycode, DecodeAgreesWithPythonOnRandomText) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-ABZ!_.\xc3\xbc";
  std::vector<std::string> texts;
  std::vector<std::string> lines;
  while (texts.size() < 1500) {
    std::string t;
    const int len = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
    if (t.rfind('-') == 0) continue;
    lines.push_back(orlinde_test::Hex(t));
    texts.push_back(std::move(t));
  }
  const auto want = RunPeer("decode", lines);
  ASSERT_EQ(want.size(), texts.size());
  int accepted = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const Decoded d = Decode(texts[i]);
    const std::string got = d.status == punycode_success ? Hex(d.cps) : "ERR";
    EXPECT_EQ(got, want[i]) << "text " << texts[i] << ": got " << got << ", want " << want[i];
    accepted += d.status == punycode_success;
  }
  EXPECT_GT(accepted, 50);  // the sample exercises both outcomes
}

}  // namespace
