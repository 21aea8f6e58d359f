// Fuzzes the obfuscation scanner: automaton, domain and phone decoders.
//
// Input layout: byte 0 picks the chunk size (1..256) and the truncation
// flag; the rest is the text. The text is scanned whole and in chunks; both
// runs must deliver the same tokens, and every token must be well formed:
// shorter than the token buffer, NUL-terminated, a domain with a dot, a
// phone of digits and x/v markers only, scores within 0..100.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk_obf.h"
#include "qelsdk_obf_internal.h"
#include "qelsdk_tokens.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

int Record(QELSDK_SCANNER, qel_obf_scanner *, void *ucontext, int type, const char *token,
           int len, const char *orig, int orig_len, QELSDK_EXTRA_INFO *info,
           QELSDK_MSG_TRUST_CLASS *) {
  if (len <= 0 || len >= OBF_TOKEN_SIZE || token[len] != '\0') Fail("bad token length");
  if (orig == nullptr || orig_len <= 0 || orig_len > OBF_WINDOW_SIZE) Fail("bad match");
  if (info == nullptr) Fail("no extra info");
  const OBF_INDEX &x = info->obf_index_info;
  if (x.obf_index < 0 || x.obf_index > 100 || x.spam_index < 0 || x.spam_index > 100 ||
      info->prob < 0 || info->prob > 100)
    Fail("score out of range");
  if (type == THEDOMAINTEXT) {
    if (std::memchr(token, '.', static_cast<size_t>(len)) == nullptr) Fail("domain without dot");
  } else if (type == THEPHONE) {
    for (int i = 0; i < len; ++i) {
      const char c = token[i];
      if (!((c >= '0' && c <= '9') || c == 'x' || c == 'v' || c == '\0')) Fail("bad phone char");
    }
  } else {
    Fail("unexpected token type");
  }
  auto *out = static_cast<std::vector<std::string> *>(ucontext);
  out->push_back(std::to_string(type) + ":" + std::string(token, static_cast<size_t>(len)));
  return 0;
}

std::vector<std::string> Scan(qel_obf_scanner *s, const char *text, size_t size, size_t chunk) {
  std::vector<std::string> tokens;
  obf_start_process_message(s, &tokens, nullptr);
  for (size_t i = 0; i < size; i += chunk) {
    const size_t n = chunk < size - i ? chunk : size - i;
    if (obf_process_chunk(s, text + i, static_cast<int>(n)) != 0) Fail("chunk refused");
  }
  if (obf_end_process_message(s) != 0) Fail("end refused");
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = static_cast<size_t>(data[0] & 0x7f) * 2 + 1;
  const int truncate = data[0] >> 7;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  static qel_obf_pool *pool = [] {
    qel_obf_pool *p = obf_init(1);
    obf_set_token_callback_ext(p, &Record);
    return p;
  }();
  obf_set_truncate_domains(pool, truncate);
  qel_obf_scanner *s = obf_lock_scanner(pool);
  const std::vector<std::string> whole = Scan(s, text, len, len > 0 ? len : 1);
  const std::vector<std::string> chunked = Scan(s, text, len, chunk);
  if (whole != chunked) Fail("chunking changed the tokens");
  obf_unlock_scanner(s);
  return 0;
}
