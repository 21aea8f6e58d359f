// Relays between the decoder and the host: charsets of encoded words reach
// the token callbacks and the message table (feature 109) under the host's
// trust classes; body-chunk relays apply trust classes too.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelsdk/src/log_capture.h"
#include "qelsdk/src/decoder_driver.h"
#include "qelsdk_base.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"

namespace {

using decoder_test::UnitResult;

constexpr unsigned kCharsetFeature = THEFIELDCHARSET - QELSDK_FEATURE_TYPE_OFFSET;

// What the host saw and how it answers.
struct Host {
  std::vector<std::string> tokens;      // token callback texts
  std::vector<std::string> ext_tokens;  // extended callback: token "|" original text
  int trust = 0;                        // trust class filled in by the token callback
  int answer = 0;                       // token callback result
};
Host *gHost = nullptr;

int TokenCb(QELSDK_SCANNER, void *, int type, const char *text, int len,
            QELSDK_MSG_TRUST_CLASS *tc) {
  if (type != THEFIELDCHARSET) return 0;
  gHost->tokens.emplace_back(text, static_cast<size_t>(len));
  tc->trust = static_cast<unsigned char>(gHost->trust);
  return gHost->answer;
}

int TokenExtCb(QELSDK_SCANNER, qel_obf_scanner *, void *, int type, const char *text, int len,
               const char *orig, int orig_len, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  if (type == THEFIELDCHARSET)
    gHost->ext_tokens.push_back(std::string(text, static_cast<size_t>(len)) + "|" +
                                std::string(orig, static_cast<size_t>(orig_len)));
  return 0;
}

// A prepared handle with a message table, and one scanner set up the way
// the scanner pool sets it up (message table, merge queues, decoder).
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHost = &host_;
    h_ = qelsdk_init(0);
    ASSERT_NE(h_, nullptr);
    qelsdk_set_scanner_table(h_, 1);
    qelsdk_set_token_callback(h_, TokenCb);
    qelsdk_set_token_callback_ext(h_, TokenExtCb);
    ASSERT_EQ(qelsdk_prepare(h_), 0);
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    ASSERT_NE(s_, nullptr);
    s_->qelsdk = h_;
    s_->message_class = -1;
    s_->rand_state = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s_));
    ASSERT_EQ(qelsdk_scanner_table_init(s_), QELSDK_OK);
    const unsigned n = static_cast<unsigned>(h_->tables.count);
    s_->merge_task = static_cast<merge_queue *>(std::calloc(n ? n : 1, sizeof(merge_queue)));
    s_->merge_access = static_cast<uint16_t *>(std::calloc(n ? n : 1, sizeof(uint16_t)));
    for (unsigned i = 0; i < n; ++i) {
      s_->merge_task[i].head.pNext = s_->merge_task[i].head.pPrev = &s_->merge_task[i].head;
      s_->merge_access[i] = static_cast<uint16_t>(i);
    }
    ASSERT_EQ(qelsdk_decode_init(&s_->decoder, h_, s_), 0);
    qelsdk_decode_start(&s_->decoder);
  }
  void TearDown() override {
    if (s_ != nullptr) {
      qelsdk_decode_free(&s_->decoder);
      qelsdk_scanner_table_destroy(s_);
      std::free(s_->merge_task);
      std::free(s_->merge_access);
      std::free(s_);
    }
    if (h_ != nullptr) qelsdk_close(h_);
    gHost = nullptr;
  }

  // Occurrences of the charset in the message table (0 when absent).
  unsigned Counted(const std::string &charset) {
    stat_value *v = nullptr;
    const int rc = qelsdk_scanner_query_insert_feature(
        s_, static_cast<QELSDK_FEATURE_TYPE>(kCharsetFeature), charset.data(),
        static_cast<int>(charset.size()), 0, 0, &v, nullptr, nullptr, nullptr);
    return rc == QELSDK_OK && v != nullptr ? v->cnt.total : 0;
  }

  // Hands out one header field of `input` (ended by the message end when
  // the field's own end is not in it).
  UnitResult RunUnitOn(const std::string &input) {
    UnitResult res;
    qelsdk_decoder *d = &s_->decoder;
    qelsdk_decode_start(d);
    qelsdk_decode_start_field(d, 0);
    qelsdk_decode_set_input(d, input.data(), static_cast<unsigned>(input.size()));
    bool ended = false;
    char out[256];
    for (int guard = 0; guard < 100000; ++guard) {
      unsigned got = 0;
      const int r = qelsdk_decode_next_utf8_chunk(d, out, sizeof out, &got);
      if (r == QELSDK_EDEC_OK) {
        res.out.append(out, got);
        continue;
      }
      if (r == QELSDK_EDEC_NO_INPUT && !ended) {
        qelsdk_decode_set_input(d, nullptr, 0);
        ended = true;
        continue;
      }
      res.code = r;
      break;
    }
    return res;
  }

  int Add(const std::string &charset) {
    return scanner_add_fieldcharset_to_stats(s_, charset.data(), static_cast<int>(charset.size()));
  }

  Host host_;
  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
};

TEST_F(RelayTest, FieldCharsetTrustClasses) {
  struct {
    const char *name;
    int trust;
    unsigned want_count;
    int want_ham, want_spam, want_ignore, want_break;
  } cases[] = {
      {"unknown: counted", 0, 1, 0, 0, 0, 0},
      {"ham: counted", 1, 1, 1, 0, 0, 0},
      {"spam: counted", 2, 1, 0, 1, 0, 0},
      {"skip: not counted, statistics ignored", 3, 0, 0, 0, 1, 1},
      {"skip token: not counted", 4, 0, 0, 0, 0, 0},
      {"break: counted", 5, 1, 0, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    s_->ham = s_->spam = s_->ignore_stats = s_->msg_trust_break = 0;
    host_ = Host();
    host_.trust = c.trust;
    const std::string cs = "CS-" + std::to_string(c.trust);
    EXPECT_EQ(Add(cs), 0);
    EXPECT_EQ(Counted(cs), c.want_count) << "got " << Counted(cs) << ", want " << c.want_count;
    EXPECT_EQ(s_->ham, c.want_ham);
    EXPECT_EQ(s_->spam, c.want_spam);
    EXPECT_EQ(s_->ignore_stats, c.want_ignore);
    EXPECT_EQ(s_->msg_trust_break, c.want_break);
    EXPECT_EQ(s_->skiptoken, 0);
    EXPECT_EQ(host_.tokens, std::vector<std::string>{cs});
    EXPECT_EQ(host_.ext_tokens, std::vector<std::string>{cs + "|" + cs});
  }
  // A token skipped earlier in the message is not counted; the mark is used up.
  s_->skiptoken = 1;
  host_ = Host();
  EXPECT_EQ(Add("KOI8-R"), 0);
  EXPECT_EQ(Counted("KOI8-R"), 0u);
  EXPECT_EQ(s_->skiptoken, 0);
  EXPECT_EQ(Add("KOI8-R"), 0);
  EXPECT_EQ(Add("KOI8-R"), 0);
  EXPECT_EQ(Counted("KOI8-R"), 2u);
}

TEST_F(RelayTest, FieldCharsetErrors) {
  EXPECT_EQ(scanner_add_fieldcharset_to_stats(nullptr, "X", 1), QELSDK_INVPARAM);
  EXPECT_EQ(scanner_add_fieldcharset_to_stats(s_, nullptr, 1), QELSDK_INVPARAM);
  EXPECT_EQ(scanner_add_fieldcharset_to_stats(s_, "", 0), QELSDK_INVPARAM);
  // The callback's answer is returned and nothing is counted.
  host_.answer = 9;
  EXPECT_EQ(Add("UTF-8"), 9);
  EXPECT_EQ(Counted("UTF-8"), 0u);
  EXPECT_TRUE(host_.ext_tokens.empty());
}

// A failing statistics report ends the field call with -3 and tells the
// decode-error callback; otherwise the word's charset lands in the table.
int gLastDecodeError = 0;
int RecordDecodeError(QELSDK_SCANNER, void *, const char *, unsigned, int code) {
  gLastDecodeError = code;
  return 0;
}

TEST_F(RelayTest, EncodedWordCharsetReachesMessageTable) {
  auto r = RunUnitOn(" =?iso-8859-1?Q?caf=E9?= =?Iso-8859-1*fr?B?YQ==?=\nX: y");
  EXPECT_EQ(r.out, " caféa\n");
  EXPECT_EQ(Counted("ISO-8859-1"), 2u);

  h_->decode_err_callback = &RecordDecodeError;
  host_ = Host();
  host_.answer = 1;
  gLastDecodeError = 0;
  r = RunUnitOn(" =?koi8-r?Q?x?=\nX: y");
  EXPECT_EQ(r.code, QELSDK_EDEC_EXTERNAL) << "got " << r.code;
  EXPECT_EQ(gLastDecodeError, QELSDK_EDEC_EXTERNAL);
  h_->decode_err_callback = nullptr;
}

TEST_F(RelayTest, FieldMarkedUtf8OnlyWhenWordsConvert) {
  // The field is switched to UTF-8 scanning for a UTF-8 word or a word with
  // a converter; the switch itself belongs to the lexer's conditions, which
  // this build lacks, so the call reports that in the log.
  qelsdk_test::LogCapture log(QELSDK_LOG_DEBUG);
  struct {
    const char *name;
    std::string value;
    int skip_ordinary;
    size_t want_marks;
  } cases[] = {
      {"converted word", " =?iso-8859-1?Q?caf=E9?=\nX: y", 0, 1},
      {"UTF-8 word", " =?utf-8?Q?x?=\nX: y", 0, 1},
      {"unknown charset", " =?x-no-such?Q?x?=\nX: y", 0, 0},
      {"plain text", " plain\nX: y", 0, 0},
      {"no conversion for the field", " =?utf-8?Q?x?= =?koi8-r?Q?y?=\nX: y", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    s_->skip_ordinary = c.skip_ordinary;
    RunUnitOn(c.value);
    const size_t marks = log.Count("UTF-8 field conditions are unavailable");
    EXPECT_EQ(marks, c.want_marks) << "got " << marks << ", want " << c.want_marks;
  }
  s_->skip_ordinary = 0;
}

}  // namespace
