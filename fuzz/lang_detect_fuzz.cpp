// Fuzzes the language detector: word tokens of fuzzed types and texts (some
// of them words of a small dictionary, whose records carry odd LANGDETECT
// fields) and fuzzed dictionary entries go through message contexts of a
// detector with the dictionary and rules and of one of the engine's kind;
// then the result and the choice are read and checked.
//
// Input: records of [type byte][length byte][length bytes of text]; a type
// byte with the top bit set takes the dictionary word (text byte 0 mod the
// word count) instead of the text; type 0x7f feeds the text as dictionary
// entries (pairs of language, weight) to lang_process_ovp.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lang_detect.h"
#include "qelsdk/lang_detect/lang_dictionary.h"
#include "qelsdk_base.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lang_detect_fuzz: %s\n", what);
  std::abort();
}

const char* const kWords[] = {"hello", "world", "grün", "été", "привет", "alpha", "beta",
                              "gamma", "delta", "zero", "wide"};

struct Detectors {
  lang_detect_ctx* dict = nullptr;
  lang_detect_ctx* plain = nullptr;
  Detectors() {
    char tmpl[] = "/tmp/orlinde_lang_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("no temporary directory");
    const std::string dir = tmpl;
    std::string many;
    for (int i = 0; i < 200; ++i) {
      char hex[16];
      std::snprintf(hex, sizeof hex, " %x", (i % 140) << 8 | (i % 7 == 0 ? 100 : 20));
      many += hex;
    }
    const std::string src = dir + "/src.txt";
    FILE* f = std::fopen(src.c_str(), "w");
    if (f == nullptr) Fail("no source file");
    std::fprintf(f,
                 "hello,164\nworld,132 2232\ngrün,232 2232 164\nété,2264\nпривет,364\n"
                 "alpha,%s\nbeta,raw:bytes\ngamma,1ff\ndelta,8964\nzero,14 0\nwide,c864\n",
                 many.c_str());
    std::fclose(f);
    if (!lang_test::BuildDictionary(dir, src)) Fail("the dictionary does not build");
    dict = lang_init(3, dir.c_str(), nullptr);
    plain = lang_init(1, nullptr, nullptr);
    if (dict == nullptr || plain == nullptr) Fail("no detector");
    lang_add_strlang(dict, 0, "german");
    lang_add_strlang(dict, 0, "cyrillicX");
    lang_add_sign(dict, 1);
    lang_add_strlang(dict, 1, "english");
    lang_add_strlang(plain, 0, "russian");
    for (const char* n : {"/cdb", "/phi", "/ips", "/src.txt"}) unlink((dir + n).c_str());
    rmdir(dir.c_str());  // the open database stays readable
  }
};

void Check(lang_msg_ctx* m, int threshold) {
  lang_result* r = nullptr;
  if (lang_msg_result(m, &r) != LNG_OK || r == nullptr) Fail("no result");
  if (r->certainty < 0 || r->certainty > 100 || r->few_words < 0) Fail("counts out of range");
  for (float v : r->langs_res) {
    if (!std::isfinite(v)) Fail("a share is not finite");
  }
  int best = 0, second = 0;
  const int rc = lang_get_max_lang(r, threshold, &best, &second);
  if (rc < 0 || rc > 2 || best < -1 || best >= LNG_COUNT_ALL) Fail("choice out of range");
  if (rc != 0 && best < 0) Fail("a verdict without a language");
  lang_msg_clear(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int quiet = qelsdk_syslog_level(0);
  (void)quiet;
  static Detectors d;
  lang_msg_ctx* msgs[2] = {lang_msg_init(d.dict), lang_msg_init(d.plain)};
  if (msgs[0] == nullptr || msgs[1] == nullptr) Fail("no message context");
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t kind = data[i];
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    const char* text = reinterpret_cast<const char*>(data + i);
    int tlen = static_cast<int>(len);
    if (kind == 0x7f) {
      const auto* tw = reinterpret_cast<const lexpkf_lang_t*>(data + i);
      for (lang_msg_ctx* m : msgs) lang_process_ovp(m, tw, static_cast<unsigned>(len / 2));
    } else {
      if ((kind & 0x80) != 0 && len > 0) {
        text = kWords[data[i] % (sizeof kWords / sizeof kWords[0])];
        tlen = static_cast<int>(std::char_traits<char>::length(text));
      }
      // Types from 4110 to 4176: the word types and a few on either side.
      const int type = 4110 + (kind & 0x7f) % 67;
      for (lang_msg_ctx* m : msgs) {
        const int rc = lang_process_token(m, type, text, tlen);
        if (rc < LNG_BADPAR || rc > LNG_FOUND) Fail("word result out of range");
        const bool bad = type < LNG_FIRST_TOKEN_TYPE || type > LNG_LAST_TOKEN_TYPE || tlen <= 0;
        if (bad != (rc == LNG_BADPAR)) Fail("a bad word is not refused, or a good one is");
      }
    }
    i += len;
  }
  const int threshold = size > 0 ? data[0] % 120 : 50;
  for (lang_msg_ctx* m : msgs) {
    Check(m, threshold);
    lang_msg_deinit(m);
  }
  return 0;
}
