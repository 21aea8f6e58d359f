// Form-style URL encoding and decoding, against Python's urllib.parse.

#include "qelsdk_urlcode.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

std::string Enc(const std::string &s) {
  char *p = simple_url_encode(s.c_str());
  std::string out = p != nullptr ? p : "<null>";
  free(p);
  return out;
}

std::string Dec(const std::string &s) {
  char *p = simple_url_decode(s.c_str());
  std::string out = p != nullptr ? p : "<null>";
  free(p);
  return out;
}

TEST(UrlCode, Table) {
  struct Case {
    const char *in, *encoded;
  } cases[] = {
      {" :\n", "+%3A%0A"},
      {"\xE9", "%E9"},
      {"Az09*-._", "Az09*-._"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"~", "%7E"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(Enc(c.in), c.encoded) << "encode " << c.in;
  struct DCase {
    const char *in, *decoded;
  } dcases[] = {
      {"a+b%41%2A", "a bA*"},
      {"%41B", "AB"},
      {"%4", "\x04"},
      {"%4g", "\x04g"},
      {"plain", "plain"},
  };
  for (const DCase &c : dcases) EXPECT_EQ(Dec(c.in), c.decoded) << "decode " << c.in;
  // "%" without a hex digit after it is the byte 0; decoding goes on.
  char *p = simple_url_decode("%zz");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], '\0');
  EXPECT_STREQ(p + 1, "zz");
  free(p);
  EXPECT_EQ(simple_url_encode(nullptr), nullptr);
  EXPECT_EQ(simple_url_decode(nullptr), nullptr);
}

TEST(UrlCode, AgreesWithPythonQuotePlus) {
  // Python's quote_plus keeps "~" (RFC 3986 unreserved) and does not keep
  // "*"; the form encoding here keeps "*" and encodes "~": those are the
  // expected differences, normalised before comparing.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<std::string> inputs = {all, "user@example.com", "scanner one/two", "ü ö"};
  for (const std::string &in : inputs) {
    const std::string hex = orlinde_test::Hex(in);
    const std::string cmd =
        std::string(ORLINDE_PYTHON) +
        " -c 'import sys,urllib.parse; s=bytes.fromhex(sys.argv[1]); "
        "q=urllib.parse.quote_plus(s, safe=\"*\"); print(q.replace(\"~\",\"%7E\"), end=\"\")' " +
        hex;
    const orlinde_test::CommandResult r = orlinde_test::RunCommand(cmd);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Enc(in), r.out);
    EXPECT_EQ(Dec(Enc(in)), in);  // round trip
  }
}

}  // namespace
