// Fuzzes the digest-function compiler: the input is the expression text.
// A text that compiles must give a handle whose calculation over a fixed
// token stream yields results of the documented shapes; one that does not
// must be refused with the syntax code and a null handle. The text's token
// list, written back out one token per word, must lex to an equal list and
// compile (or fail) as the text did, to the same digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzy.h"
#include "qelsdk_tokens.h"

namespace {

struct Fixed {
  int kind, type;
  const char *text;
};
constexpr Fixed kStream[] = {
    {FLIB_QELSDK_TOKEN, THESENDERIP, "192.0.2.1"}, {FLIB_QELSDK_TOKEN, THESUBJECT, ""},
    {FLIB_QELSDK_TOKEN, THELatinBasic, "Offer"},   {FLIB_QELSDK_TOKEN, THESUBJEND, ""},
    {FLIB_QELSDK_TOKEN, THEPREAMBLE, ""},          {FLIB_QELSDK_TOKEN, THEWORD, "pre"},
    {FLIB_QELSDK_TOKEN, THEPREAMBLEEND, ""},       {FLIB_QELSDK_TOKEN, THEBODY, ""},
    {FLIB_QELSDK_TAG, QELSDK_TAG_TABLE, "table"},  {FLIB_QELSDK_TOKEN, THELatinBasic, "one"},
    {FLIB_QELSDK_TOKEN, THELatinBasic, "two"},     {FLIB_QELSDK_TOKEN, THEDOMAIN, "a.example"},
    {FLIB_QELSDK_TOKEN, THELatinBasic, "three"},   {FLIB_QELSDK_TOKEN, THELatinBasic, "four"},
    {FLIB_QELSDK_TOKEN, THELatinBasic, "five"},    {FLIB_QELSDK_TOKEN, THELatinBasic, "six"},
    {FLIB_QELSDK_TOKEN, THELatinBasic, "seven"},   {FLIB_QELSDK_TAG, QELSDK_TAG_TABLE, "/table"},
    {FLIB_QELSDK_TOKEN, THEBODYEND, ""},           {FLIB_QELSDK_TOKEN, THEOF, ""},
};

// The text of a token list, one token per word.
std::string Respell(const FListS &list) {
  static const char *const kSpecial[] = {"(", ")", "&&", "||", "~", ";", "|"};
  static const char *const kNames[] = {"md5", "filter_subject", "filter_body"};
  std::string out;
  for (PFLItemS it = list.first; it != nullptr; it = it->next) {
    const auto *t = static_cast<const FMTokenS *>(it->data.raw_data);
    if (t->type == FMToken_SpecialCh) {
      out += kSpecial[t->spChT];
    } else if (t->type == FMToken_Filter) {
      out += kNames[t->filterT];
    } else {
      std::abort();  // the lexer makes no folded tokens
    }
    out += ' ';
  }
  return out;
}

// One calculation over kStream; aborts on any unexpected code.
const FMMultiResultS *Calculate(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  if (fl_start_calculation(h, 0xFFFFFFFFu) != FLIB_OK) std::abort();
  for (const Fixed &f : kStream) {
    if (fl_process_qelsdk_token(h, f.type, f.text, static_cast<int>(std::string(f.text).size()),
                                f.kind) != FLIB_OK)
      std::abort();
  }
  if (fl_finish_calculation(h) != FLIB_OK) std::abort();
  return fl_get_multi_results(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t len = std::strlen(text.c_str());  // as fl_calculation_init reads it
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = reinterpret_cast<FLIB_COMPILED_DIGESTFUNC_HANDLE>(1);
  const FLIB_ERROR rc = fl_calculation_init(&h, text.c_str());

  // The respelled token list lexes to the same list and compiles alike.
  FListS tokens;
  std::string respelled;
  FLIB_COMPILED_DIGESTFUNC_HANDLE twin = nullptr;
  if (fl_parse_metric_tokens(text.c_str(), len, &tokens) == 0) {
    respelled = Respell(tokens);
    FListS again;
    if (respelled.empty()) {
      if (tokens.first != nullptr) std::abort();
    } else if (fl_parse_metric_tokens(respelled.c_str(), respelled.size(), &again) != 0 ||
               fl_is_equal_lists(&tokens, &again) != 1) {
      std::abort();
    } else {
      fl_clear_list(&again);
    }
    fl_clear_list(&tokens);
    if (!respelled.empty()) {
      const FLIB_ERROR twinRc = fl_calculation_init(&twin, respelled.c_str());
      if ((twinRc == FLIB_OK) != (rc == FLIB_OK)) std::abort();
    }
  } else if (rc == FLIB_OK) {
    std::abort();  // a text that compiles lexes
  }

  if (rc != FLIB_OK) {
    if (rc != FLIB_ERR_INVALID_SYNTAX || h != nullptr) std::abort();
    return 0;
  }
  if (h == nullptr) std::abort();
  const FMMultiResultS *res = Calculate(h);
  for (int m = 0; m < FMetric_NumEls; ++m) {
    const FMResultS &r = res->res_array[m];
    const unsigned full = m == FMetric_BodyShingles ? 120u : 32u;
    if (r.digest == nullptr || (r.digest_len != 0 && r.digest_len != full)) std::abort();
    if ((r.digest_len == 0) != (fl_is_stat_empty(&r.stats) != 0)) std::abort();
  }
  // The same text compiled on its own and installed into a plain handle
  // gives the same digests.
  PFFilterS *cells = nullptr;
  size_t n = 0;
  if (fl_construct_filter_from_in_string(text.c_str(), len, &cells, &n) != 0 || n == 0)
    std::abort();
  FLIB_COMPILED_DIGESTFUNC_HANDLE other = nullptr;
  if (fl_calculation_init(&other, "md5") != FLIB_OK) std::abort();
  if (fl_set_calc_ctxfilters(other, cells, n) != FLIB_OK) std::abort();
  const FMMultiResultS *again = Calculate(other);
  for (int m = 0; m < FMetric_NumEls; ++m) {
    const FMResultS &a = res->res_array[m], &b = again->res_array[m];
    if (a.digest_len != b.digest_len || std::memcmp(a.digest, b.digest, a.digest_len) != 0)
      std::abort();
  }
  fl_done(other);
  if (twin != nullptr) {
    const FMMultiResultS *same = Calculate(twin);
    for (int m = 0; m < FMetric_NumEls; ++m) {
      const FMResultS &a = res->res_array[m], &b = same->res_array[m];
      if (a.digest_len != b.digest_len || std::memcmp(a.digest, b.digest, a.digest_len) != 0)
        std::abort();
    }
    fl_done(twin);
  }
  fl_done(h);
  return 0;
}
