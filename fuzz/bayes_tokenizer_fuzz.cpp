// Fuzzes the Bayes tokenizer over a message.
//
// Input layout: byte 0 bit 0 ignores the easy headers; the rest is a message
// whose head (up to the first empty line) gives "name: value" header
// entries (names lower-cased) and whose rest is split at the first NUL into
// the body text and the alternative body text; the body's first line is
// also the SMTP envelope. Checks: the header tokens are Bayes tokens, the
// body's words are Bayes tokens without a NUL byte, the words of both body
// texts are those of the body rules run as PCRE expressions, and
// tokenizing again adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/reputation/bayes_body_reference.h"
#include "foundation/olutils.h"
#include "reputation/olbayestokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t headEnd = text.find("\n\n");
  if (headEnd == std::string::npos) headEnd = text.size();
  std::multimap<std::string, std::string> headers;
  size_t from = 0;
  while (from < headEnd) {
    size_t eol = text.find('\n', from);
    if (eol == std::string::npos || eol > headEnd) eol = headEnd;
    const std::string line = text.substr(from, eol - from);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      Orlinde::OLUtils::lowerstring(name);
      headers.emplace(name, line.substr(colon + 1));
    }
    from = eol + 1;
  }
  const std::string rest = headEnd + 2 <= text.size() ? text.substr(headEnd + 2) : "";
  const size_t nul = rest.find('\0');
  const std::string body = rest.substr(0, nul);
  const std::string alt = nul == std::string::npos ? "" : rest.substr(nul + 1);
  const std::string envelope = body.substr(0, body.find('\n'));
  const std::vector<std::string> countries = {"XX"};

  Orlinde::OLBayesTokenizer::Message m;
  m.headers = &headers;
  m.body = &body;
  m.bodyAlt = &alt;
  m.envelope = &envelope;
  m.countryCodes = &countries;
  m.ignoreEasyHeaders = data[0] & 1;
  std::set<std::string> bayes, header;
  Orlinde::OLBayesTokenizer tokenizer;
  tokenizer.tokenize(m, bayes, header);
  for (const std::string& t : header) {
    if (bayes.count(t) == 0) std::abort();
  }
  // Body words never carry a NUL byte (header tokens start with the header
  // name, which may).
  std::set<std::string> bodyWords;
  tokenizer.tokenizeBody(body, bodyWords);
  for (const std::string& t : bodyWords) {
    if (t.find('\0') != std::string::npos || bayes.count(t) == 0) std::abort();
  }
  if (bodyWords != orlinde_test::ReferenceBodyTokens(body)) std::abort();
  std::set<std::string> altWords;
  tokenizer.tokenizeBody(alt, altWords);
  if (altWords != orlinde_test::ReferenceBodyTokens(alt)) std::abort();
  const size_t n = bayes.size();
  tokenizer.tokenize(m, bayes, header);
  if (bayes.size() != n) std::abort();
  return 0;
}
