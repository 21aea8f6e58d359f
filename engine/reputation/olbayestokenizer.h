// OLBayesTokenizer: turns one message into the tokens of the word-level
// Bayes classifier. It adds to two ordered sets that belong to the message:
//
// - the Bayes token set: every token. The word histories are trained from
//   it and the word probability of the message is computed from it;
// - the header token set: the tokens of the ordinary headers only. A token
//   of it whose probability is above 0.5 is left out of the word
//   probability.
//
// Token forms (prefix: the header name and ":" for header words, empty for
// body and envelope words):
//   "subject:" + word (case kept)          each word of a Subject header
//   name ":" + word, lower case            words of other headers (both sets)
//   word, lower case                        body texts and SMTP envelope
//   prefix "skip: " + first byte " " len/10 long words (OLUtils::addToWordSet)
//   prefix "email name: " / "email addr: "  address-like words
//   "url:" + piece / host part / MD5        each URL
//   name "blank:blank"                      from, to, message-id, date and
//                                           subject when the message lacks it
//   "bodyblank:blank"                       an empty body text
//   "countrycode:" + code                   each relay country code
//
// Body texts are lower-cased, lose their style, comment and noframes spans
// and their tags, and have "&nbsp;", <p> and <br> replaced by a space before
// they are split at white space. The markup grammar (as PCRE):
//   spans, in this order: "<\s*style\b[^>]*>" to "</style>";
//     "<!--|<\s*comment\s*[^>]*>" to "-->|</comment>";
//     "<\s*noframes\s*>" to "</noframes\s*>"
//   breaks, each replaced by a space: "&nbsp;|<(?:p|br)>"
//   tags, removed: "<(?![\s<>])[^>]{0,256}>"
// Each step is a hand-written scanner over that grammar that moves forward
// only; each works on what the step before left.
//
// Bad input: any bytes are taken (NUL bytes never reach a token), and the
// work is linear in the size of the message: every repeated element of the
// patterns is bounded, span stripping stops at the first start without an
// end, and every search moves forward only, remembering what it found (the
// next ">", the next end of a span) for the searches after it.
//
// Thread safety: keeps no state; the compiled patterns are shared
// read-only. Safe for concurrent use on different sets.
#ifndef ORLINDE_ENGINE_REPUTATION_OLBAYESTOKENIZER_H_
#define ORLINDE_ENGINE_REPUTATION_OLBAYESTOKENIZER_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

class OLPcre;

class OLBayesTokenizer {
 public:
  // What the tokenizer reads of a message. Null pointers count as empty.
  struct Message {
    // Lower-case header name -> value, walked in key order; one "urls"
    // entry per URL the message scanner found.
    const std::multimap<std::string, std::string>* headers = nullptr;
    const std::string* body = nullptr;        // the body text
    const std::string* bodyAlt = nullptr;     // the alternative body text
    const std::string* bodyAttach = nullptr;  // the attachment text
    const std::string* envelope = nullptr;    // the SMTP envelope text
    const std::vector<std::string>* countryCodes = nullptr;
    // The engine option "bayesian_ignore_easyheaders": no words of headers
    // other than Subject.
    bool ignoreEasyHeaders = false;
  };

  OLBayesTokenizer() = default;

  // Adds the tokens of `message` to `bayesTokens` and its ordinary header
  // words also to `headerTokens`. The sets are not emptied first.
  void tokenize(const Message& message, std::set<std::string>& bayesTokens,
                std::set<std::string>& headerTokens) const;
  // Adds the words of one body text to `bayesTokens`.
  void tokenizeBody(const std::string& text, std::set<std::string>& bayesTokens) const;
  // Adds the tokens of one URL text to `bayesTokens`.
  static void addUrlTokens(const std::string& url, std::set<std::string>& bayesTokens);
  // Removes from `text` every span that runs from a match of `start` to the
  // end of the next match of `end` after it; spans do not nest, and a start
  // without an end after it removes nothing (nor does any later one). The
  // patterns must not look behind their match (the text after a removed
  // span is searched as if the span had never been there).
  static void strip(std::string& text, const OLPcre& start, const OLPcre& end);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLBAYESTOKENIZER_H_
