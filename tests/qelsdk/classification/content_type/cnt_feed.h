// Feeds whole messages through the project's token scanner into a
// content-type classifier context, the way a host does: every token (with
// the URL attributes of the scanner), the phrases of a small test
// vocabulary ending at each word, every complete header field classified by
// name and value, the content type of each body chunk, and the subject
// pre-pass for reply and forward prefixes. The real vocabulary is engine
// data; this one maps a handful of words, phrases and headers to the
// classifier's base classes.
#ifndef ORLINDE_TESTS_QELSDK_CLASSIFICATION_CONTENT_TYPE_CNT_FEED_H_
#define ORLINDE_TESTS_QELSDK_CLASSIFICATION_CONTENT_TYPE_CNT_FEED_H_

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "content_type.h"
#include "../../src/scanner_fixture.h"
#include "qelsdk_html_internal.h"

namespace cnt_test {

inline std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The test vocabulary.
struct Vocabulary {
  std::map<std::string, int> words;    // lower-case word -> class
  std::map<std::string, int> phrases;  // lower-case words joined by " " -> class
  std::map<std::string, int> headers;  // lower-case field name -> header kind
  std::map<std::string, int> values;   // lower-case trimmed value -> value class

  static const Vocabulary &Default() {
    static const Vocabulary v = [] {
      Vocabulary x;
      x.words = {{"undeliverable", CNT_BASE_BOUNCE_GENERAL},
                 {"unrouteable", CNT_BASE_BOUNCE_GENERAL},
                 {"mailer-daemon", CNT_HDR_NO_REPLY},
                 {"viagra", CNT_BASE_BOUNCE_SPAM},
                 {"vacation", CNT_BASE_VACATION},
                 {"re", CNT_BASE_RE},
                 {"fwd", CNT_BASE_FWD},
                 {"fw", CNT_BASE_FWD}};
      x.phrases = {{"mail delivery failed", CNT_BASE_BOUNCE_GENERAL},
                   {"returning message to sender", CNT_BASE_BOUNCE_GENERAL},
                   {"could not be delivered", CNT_BASE_BOUNCE_GENERAL},
                   {"permanent error", CNT_BASE_BOUNCE_GENERAL},
                   {"mail delivery software", CNT_BASE_BOUNCE_GENERAL},
                   {"unrouteable address", CNT_BASE_BOUNCE_GENERAL},
                   {"delivery status notification", CNT_BASE_BOUNCE_GENERAL},
                   {"temporary failure", CNT_BASE_BOUNCE_TRANSIENT},
                   {"relay denied", CNT_BASE_BOUNCE_BLOCK},
                   {"delivered successfully", CNT_BASE_BOUNCE_SUCCESS},
                   {"original message follows", CNT_BASE_BOUNCE_SEPARATOR},
                   {"on vacation", CNT_BASE_VACATION},
                   {"away from my mail", CNT_BASE_VACATION},
                   {"out of office", CNT_BASE_VACATION},
                   {"automatic reply", CNT_BASE_AUTOREPLY},
                   {"confirm your subscription", CNT_BASE_CONFIRMATION},
                   {"verify your address", CNT_BASE_CHALLENGE},
                   {"weekly newsletter", CNT_BASE_NEWSLETTER}};
      x.headers = {{"subject", CNT_HDR_SUBJECT},
                   {"from", CNT_HDR_FROM},
                   {"sender", CNT_HDR_SENDER},
                   {"return-path", CNT_HDR_RTRN_PTH},
                   {"in-reply-to", CNT_HDR_IN_RPL_TO},
                   {"references", CNT_HDR_RFR},
                   {"x-autoreply", CNT_HDR_X_AUTO_RPL},
                   {"x-autorespond", CNT_HDR_X_AUTO_RPL},
                   {"auto-submitted", CNT_HDR_AUTO_SUBMT},
                   {"precedence", CNT_HDR_PRCD},
                   {"x-spam-flag", CNT_HDR_SPAM},
                   {"list-id", CNT_HDR_NEWSLETTER},
                   {"list-unsubscribe", CNT_HDR_NEWSLETTER},
                   {"x-signature", CNT_HDR_X_VESKARA_SIGN}};
      x.values = {{"no", CNT_HDR_NO_VALUE},
                  {"bulk", CNT_HDR_PRCD},
                  {"list", CNT_HDR_PRCD},
                  {"junk", CNT_HDR_PRCD},
                  {"yes", CNT_BASE_BOUNCE_SPAM}};
      return x;
    }();
    return v;
  }
};

// One message pass: a scanner environment whose callbacks drive `ctx`.
class Feeder {
 public:
  // `html_tags`: also hand the HTML tags to the tag-list detector.
  explicit Feeder(CNT_CONTEXT ctx, const Vocabulary &vocab = Vocabulary::Default(),
                  bool html_tags = false)
      : ctx_(ctx), vocab_(vocab) {
    qel_sdk *h = env_.handle();
    if (html_tags) h->html_tag_callback = &Feeder::OnTag;
    h->token_callback = &Feeder::OnToken;
    h->token_callback_ext = nullptr;
    h->field_chunk_callback = &Feeder::OnField;
    h->body_chunk_callback = &Feeder::OnBodyChunk;
  }

  // Resets the context and scans `msg` into it; the scanner's result.
  int Run(const std::string &msg) {
    cnt_reset(ctx_);
    words_.clear();
    field_name_.clear();
    field_value_.clear();
    tokens_ = 0;
    env_.Start(nullptr);
    env_.scanner()->ucontext = this;
    int r = env_.Feed(msg.data(), msg.size());
    const int e = env_.Feed(nullptr, 0);
    return r != 0 ? r : e;
  }

  // Tokens handed to the classifier in the last run.
  unsigned long tokens() const { return tokens_; }
  scanner_test::ScannerEnv &env() { return env_; }

 private:
  static int OnToken(QELSDK_SCANNER s, void *uc, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *) {
    static_cast<Feeder *>(uc)->Token(s, type, text, len);
    return 0;
  }
  static int OnTag(QELSDK_SCANNER s, void *uc, int tag, const char *text, int len, int flags) {
    // A closing tag carries the scanner's end-tag flag.
    cnt_analyze_html_tag(static_cast<Feeder *>(uc)->ctx_, s, tag, text, len,
                         (flags & HTML_F_ENDTAG) != 0 ? 1 : 0);
    return 0;
  }
  static int OnField(QELSDK_SCANNER, void *uc, int reserved, const char *text, int len) {
    static_cast<Feeder *>(uc)->Field(reserved, text, len);
    return 0;
  }
  static int OnBodyChunk(QELSDK_SCANNER, void *uc, const char *, int, int content_type,
                         const char *, const char *, const char *, const char *, int,
                         QELSDK_MSG_TRUST_CLASS *) {
    auto *f = static_cast<Feeder *>(uc);
    cnt_analyze_attachment_type(f->ctx_, content_type);
    return 0;
  }

  void Token(QELSDK_SCANNER s, int type, const char *text, int len) {
    ++tokens_;
    const QELSDK_URL_ATTRS *attrs = qelsdk_get_url_attrs(s);
    if (type < QELSDK_FEATURE_TYPE_OFFSET || text == nullptr || len <= 0) {
      if (type == THEBODY || type == THESUBJECT || type == THESUBJEND) words_.clear();
      cnt_analyze_token(ctx_, 0, type, text, len, 0, attrs);
      return;
    }
    // The classifier sees lower-cased words, as the host's case-folding
    // phrase scanner hands them on.
    char low[1024];
    size_t low_len = sizeof low;
    const char *t = text;
    int tl = len;
    if (qelsdk_lower_token(type, text, static_cast<size_t>(len), low, &low_len) == 0 &&
        low_len > 0) {
      t = low;
      tl = static_cast<int>(low_len);
    }
    const std::string w(t, static_cast<size_t>(tl));
    auto it = vocab_.words.find(w);
    cnt_analyze_token(ctx_, 0, type, t, tl, it == vocab_.words.end() ? 0 : it->second, attrs);
    const bool word = (type >= THELatinBasic && type <= THETibetan) || type == THELatinDigit;
    if (!word) return;
    words_.push_back(w);
    if (words_.size() > 4) words_.erase(words_.begin());
    for (size_t n = 2; n <= words_.size(); ++n) {
      std::string p;
      for (size_t i = words_.size() - n; i < words_.size(); ++i) p += (p.empty() ? "" : " ") + words_[i];
      auto ph = vocab_.phrases.find(p);
      if (ph != vocab_.phrases.end())
        cnt_analyze_token(ctx_, static_cast<int>(n), type, t, tl, ph->second, attrs);
    }
  }

  void Field(int reserved, const char *text, int len) {
    if (reserved == 1) {
      field_name_ = Lower(std::string(text, static_cast<size_t>(len)));
      field_value_.clear();
      return;
    }
    if (text != nullptr && len > 0) {
      field_value_.append(text, static_cast<size_t>(len));
      return;
    }
    auto h = vocab_.headers.find(field_name_);
    const int kind = h == vocab_.headers.end() ? CNT_HDR_UNKNOWN : h->second;
    const std::string value = Trim(field_value_);
    auto v = vocab_.values.find(Lower(value));
    const int cls = v == vocab_.values.end() ? 0 : v->second;
    if (kind != CNT_HDR_UNKNOWN && !value.empty())
      cnt_analyze_header_field(ctx_, kind, cls, value.data(), static_cast<int>(value.size()));
    if (kind == CNT_HDR_SUBJECT) SubjectPrefix(value);
    field_name_.clear();
    field_value_.clear();
  }

  // The subject pre-pass: words and ":" in order; a ":" confirms the class
  // of the word before it as a reply or forward prefix.
  void SubjectPrefix(const std::string &subject) {
    int prev_class = 0;
    size_t i = 0;
    while (i < subject.size()) {
      if (std::isspace(static_cast<unsigned char>(subject[i]))) {
        ++i;
        continue;
      }
      size_t j = i;
      if (subject[i] == ':') {
        j = i + 1;
      } else {
        while (j < subject.size() && subject[j] != ':' &&
               !std::isspace(static_cast<unsigned char>(subject[j])))
          ++j;
      }
      const std::string tok = subject.substr(i, j - i);
      int out_len = 0, check = 0;
      cnt_analyze_token_ext(ctx_, tok.data(), static_cast<int>(tok.size()), &out_len, &check,
                            CNT_HDR_SUBJECT);
      if (check != 0) {
        cnt_set_category(ctx_, prev_class);
        break;  // only the leading prefix
      }
      auto w = vocab_.words.find(Lower(tok.substr(0, static_cast<size_t>(out_len))));
      prev_class = out_len > 0 && w != vocab_.words.end() ? w->second : 0;
      i = j;
    }
  }

  CNT_CONTEXT ctx_;
  const Vocabulary &vocab_;
  scanner_test::ScannerEnv env_{false};
  std::vector<std::string> words_;
  std::string field_name_, field_value_;
  unsigned long tokens_ = 0;
};

}  // namespace cnt_test

#endif  // ORLINDE_TESTS_QELSDK_CLASSIFICATION_CONTENT_TYPE_CNT_FEED_H_
