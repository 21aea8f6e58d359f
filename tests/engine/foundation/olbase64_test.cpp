/*
 * Checks Base64 and Base32 encoding and the lenient Base64 decoding of OLBase64. Random inputs go
 * as hex lines to one Python process, whose answers are matched to the inputs by line order and
 * compared with the encoders, then decoded back. Fixed tables cover what a round trip cannot:
 * malformed or incomplete text, padding, and output that shares memory with the input. Output
 * variables mostly start with old content, so a call that appended instead of replacing would
 * fail.
 */
#include "foundation/olbase64.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::Hex;

// Expects decoding to succeed whatever the text, so malformed input is judged only by the bytes it
// yields. The initial 'x' must be gone afterwards.
std::string decode_str(const std::string& in) {
  std::vector<char> out{'x'};
  EXPECT_TRUE(OLBase64::decode(out, in));
  return std::string(out.begin(), out.end());
}

// Python's base64 module is the reference: for each input it prints the
// standard Base64 form, the MIME form with line breaks and the Base32 form.
constexpr char kPeer[] = R"(
import base64, sys
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    print(base64.b64encode(data).decode(),
          base64.encodebytes(data).decode().replace('\n', '|'),
          base64.b32encode(data).decode())
)";

TEST(OLBase64Peer, MatchesPythonOnRandomInputs) {
  std::mt19937 rng(4648);
  std::vector<std::string> inputs;
  // Lengths 0 to 100 reach every remainder of the 3-byte Base64 group and the 5-byte Base32 group,
  // hence every padding length.
  for (size_t len = 0; len <= 100; ++len) {
    for (int rep = 0; rep < 3; ++rep) {
      std::string s(len, '\0');
      for (auto& c : s) c = static_cast<char>(rng() & 0xff);
      inputs.push_back(s);
    }
  }
  std::string hex_lines;
  // An empty input becomes an empty line, which still gets its own answer and keeps the two sides
  // in step.
  for (const auto& s : inputs) hex_lines += Hex(s) + "\n";
  const auto peer = orlinde_test::RunPython(kPeer, {}, hex_lines);
  ASSERT_EQ(peer.status, 0) << "python failed";

  std::istringstream lines(peer.out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < inputs.size(); ++i) {
    const std::string& data = inputs[i];
    SCOPED_TRACE("input " + Hex(data));
    // Empty fields collapse, so split on blanks keeping empties.
    std::vector<std::string> f;
    size_t start = 0;
    // For the empty input Python prints just two blanks, which this loop and the push after it
    // turn into three empty fields. Reading with >> would give none.
    for (size_t pos; (pos = line.find(' ', start)) != std::string::npos;
         start = pos + 1) {
      f.push_back(line.substr(start, pos - start));
    }
    f.push_back(line.substr(start));
    ASSERT_EQ(f.size(), 3u) << line;
    // The peer sends '|' for each line break so that an answer stays on one line; the breaks are
    // put back here before decoding.
    std::string mime = f[1];
    for (auto& c : mime) {
      if (c == '|') c = '\n';
    }

    std::string got = "stale";
    ASSERT_TRUE(OLBase64::encode(got, data));
    EXPECT_EQ(got, f[0]) << "encode: got " << got << ", want " << f[0];
    ASSERT_TRUE(OLBase64::encode(got, std::vector<char>(data.begin(), data.end())));
    EXPECT_EQ(got, f[0]);
    ASSERT_TRUE(OLBase64::b32encode(got, data));
    EXPECT_EQ(got, f[2]) << "b32encode: got " << got << ", want " << f[2];

    // Comparing as hex keeps failure messages readable for binary data.
    EXPECT_EQ(Hex(decode_str(f[0])), Hex(data)) << "decode of " << f[0];
    EXPECT_EQ(Hex(decode_str(mime)), Hex(data)) << "decode with breaks";
  }
  // The loop also ends when the output runs out, so without this check missing answers would pass
  // unnoticed.
  EXPECT_EQ(i, inputs.size()) << "python answered fewer lines";
}

// Each letter carries 6 bits and only full bytes come out: "QQ" has 12 bits and gives one byte,
// "QUI" has 18 and gives two, "Q" gives none.
TEST(OLBase64Decode, EdgeCases) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"QUJD", "ABC"},
      {"QU JD\n", "ABC"},
      {"QU JDQUJDQUJD", "ABCABCABC"},  // whole groups after a skipped byte
      {"Q\xc3\xa9UJ\x80\xff" "D", "ABC"},  // bytes >= 0x80 are skipped
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QQ", "A"},           // incomplete group gives what it can
      {"QUI", "AB"},
      {"Q", ""},
      {"", ""},
      {"====", ""},
      {"QQ==QUJD", "AABC"},  // "=" counts as a position
      {"QQ=A", "A\xc0"},     // value of "=" carries into the next byte
      {"-_.,", ""},          // URL-safe letters are not in the alphabet
      {"////", "\xff\xff\xff"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(decode_str(c.in)), Hex(c.want))
        << "decode of \"" << c.in << "\"";
  }
  std::string s = "stale";
  ASSERT_TRUE(OLBase64::decode(s, "QUJD"));
  EXPECT_EQ(s, "ABC") << "string output form";
}

TEST(OLBase64Encode, FixedForms) {
  struct Case {
    // A std::string, not a C string, so that the case starting with a zero byte keeps its length
    // of 2.
    std::string in;
    const char* b64;
    const char* b32;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
      {std::string("\0\xff", 2), "AP8=", "AD7Q===="},
  };
  for (const auto& c : cases) {
    std::string got = "stale";
    ASSERT_TRUE(OLBase64::encode(got, c.in));
    EXPECT_EQ(got, c.b64);
    ASSERT_TRUE(OLBase64::b32encode(got, c.in));
    EXPECT_EQ(got, c.b32);
  }
  // The output may be the input itself.
  std::string alias = "foobar";
  // With one string as both input and output, the call must not overwrite bytes it has yet to
  // read.
  ASSERT_TRUE(OLBase64::encode(alias, alias));
  EXPECT_EQ(alias, "Zm9vYmFy");
  ASSERT_TRUE(OLBase64::decode(alias, alias));
  EXPECT_EQ(alias, "foobar");
  ASSERT_TRUE(OLBase64::b32encode(alias, alias));
  EXPECT_EQ(alias, "MZXW6YTBOI======");
  alias = std::string(100, 'q');
  // Here the input is a range inside the output's own buffer: three of the 100 'q' bytes, starting
  // at offset 10.
  ASSERT_TRUE(OLBase64::encode(alias, alias.data() + 10, 3));
  EXPECT_EQ(alias, "cXFx");

  // No line breaks, whatever the length.
  std::string got;
  ASSERT_TRUE(OLBase64::encode(got, std::string(3000, 'x')));
  // 3000 bytes are 1000 whole groups of 3, each giving 4 letters, so there is no padding.
  EXPECT_EQ(got.size(), 4000u);
  EXPECT_EQ(got.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace Orlinde
