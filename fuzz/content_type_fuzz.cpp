// Fuzzes the content-type classifier on whole messages: the message is
// tokenized by the project's scanner and fed (tokens with URL attributes,
// vocabulary phrases, header fields, part content types, HTML tags and the
// subject pre-pass) into a context with every detector on, the bounce
// detector holding key material so that signature headers are decoded;
// then every verdict and the collected result are read, and each must lie
// in its documented range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qelsdk/classification/content_type/cnt_feed.h"

namespace {

bool InRange(int main, const CNT_ANSWER &a) {
  switch (main) {
    case CNT_BOUNCE:
      return (a.category == CNT_UNKNOWN ||
              (a.category >= CNT_NOT_BOUNCE && a.category <= CNT_BOUNCE_SUSPECT)) &&
             a.probability <= 100;
    case CNT_AUTO_RPL:
      return a.probability <= 200;
    case CNT_BLANK:
      return a.category == CNT_BLANK && (a.probability == 0 || a.probability == 100);
    case CNT_RE_FW:
      return (a.category == CNT_RE_FW && a.probability == 0) ||
             ((a.category == CNT_REPLY || a.category == CNT_FORWARD) &&
              (a.probability == 40 || a.probability == 100));
    case CNT_PHISH:
      return a.category == CNT_PHISH && (a.probability == 0 || a.probability == 75 ||
                                         a.probability == 85 || a.probability == 95);
    case CNT_BULK:
      return a.category == CNT_BULK && a.probability == 0;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static CNT_CONTEXT ctx = [] {
    CNT_CONTEXT c = cnt_init();
    unsigned char key[] = "fuzz-key";
    char word[] = "sig";
    if (c == nullptr || cnt_init_bounce(c, 16, key, 8, word, 3) != CNT_OK ||
        cnt_init_phishing(c, 128) != CNT_OK)
      std::abort();
    return c;
  }();
  static cnt_test::Feeder *feeder = new cnt_test::Feeder(ctx, cnt_test::Vocabulary::Default(),
                                                         /*html_tags=*/true);
  const std::string msg(reinterpret_cast<const char *>(data), size);
  feeder->Run(msg);
  for (int c = CNT_BOUNCE; c <= CNT_BULK; ++c) {
    CNT_ANSWER a{};
    if (cnt_verdict(ctx, c, &a) != CNT_OK || !InRange(c, a)) {
      std::fprintf(stderr, "main category %d: category %u probability %u out of range\n", c,
                   a.category, a.probability);
      std::abort();
    }
  }
  CNT_RESULT r{};
  if (cnt_get_result(ctx, &r) != CNT_OK || r.bounce != 1 || r.auto_reply != 1 || r.blank != 1 ||
      r.re_fw != 1)
    std::abort();
  return 0;
}
