// Test driver for the MIME decoder: a library handle with a stand-alone
// scanner record, and a small MIME reader that plays the message lexer's
// part (recognises header fields, the empty line, Content-Type with its
// charset and boundary parameters and Content-Transfer-Encoding; pushes one
// stack item per part; starts fields, bodies and nested headers at the
// offsets of the raw header text; moves on at boundaries).
#ifndef ORLINDE_TESTS_DECODER_DRIVER_H
#define ORLINDE_TESTS_DECODER_DRIVER_H

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_decoder.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"

namespace decoder_test {

// A prepared handle without scanner pool or statistics tables, and one
// scanner record whose decoder is under test.
class DecoderEnv {
 public:
  DecoderEnv() {
    h_ = qelsdk_init(0);
    if (h_ == nullptr) std::abort();
    qelsdk_set_table_size(h_, 0);
    if (qelsdk_prepare(h_) != 0) std::abort();
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    if (s_ == nullptr) std::abort();
    s_->qelsdk = h_;
    qelsdk_decode_init(&s_->decoder, h_, s_);
  }
  ~DecoderEnv() {
    qelsdk_decode_free(&s_->decoder);
    std::free(s_);
    qelsdk_close(h_);
  }
  DecoderEnv(const DecoderEnv &) = delete;
  DecoderEnv &operator=(const DecoderEnv &) = delete;

  qel_sdk *handle() { return h_; }
  qel_scanner *scanner() { return s_; }
  qelsdk_decoder *decoder() { return &s_->decoder; }

  // Starts a message: the host's scanner start does the same for the decoder.
  void Start() {
    s_->msg_read = 0;
    qelsdk_decode_start(&s_->decoder);
  }

 private:
  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
};

// What the decoder handed out for one MIME entity (a message or a part).
struct Entity {
  std::vector<std::pair<std::string, std::string>> fields;  // name, decoded value
  std::string content_type;                                 // lower case, or empty
  std::string body;                                         // decoded body text
  bool has_body = false;
};

struct DriveResult {
  std::vector<Entity> entities;
  int last_code = 0;   // code that ended the run
  bool limited = false;  // the message size limit stopped it
  int stuck = 0;       // non-zero: the driver stopped on an unexpected code
};

// Everything a run produced, as one text: used to compare runs of the same
// message fed in different chunkings.
inline std::string RawText(const DriveResult &r) {
  std::string out;
  for (const auto &e : r.entities) {
    out += "E\n";
    for (const auto &f : e.fields) out += f.first + ":" + f.second + "\n";
    out += "B" + std::to_string(e.body.size()) + ":" + e.body + "\n";
  }
  return out;
}

inline std::string Lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string Trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Value of a parameter of a Content-Type value (quotes removed).
inline std::string Param(const std::string &value, const std::string &name) {
  std::string low = Lower(value);
  size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    bool at_start = pos > 0 && (low[pos - 1] == ';' || std::isspace(static_cast<unsigned char>(low[pos - 1])));
    size_t eq = pos + name.size();
    while (eq < low.size() && low[eq] == ' ') ++eq;
    if (!at_start || eq >= low.size() || low[eq] != '=') {
      pos += name.size();
      continue;
    }
    size_t v = eq + 1;
    while (v < value.size() && value[v] == ' ') ++v;
    if (v < value.size() && value[v] == '"') {
      size_t e = value.find('"', v + 1);
      return value.substr(v + 1, e == std::string::npos ? std::string::npos : e - v - 1);
    }
    size_t e = v;
    while (e < value.size() && value[e] != ';' && !std::isspace(static_cast<unsigned char>(value[e]))) ++e;
    return value.substr(v, e - v);
  }
  return {};
}

// Plays the lexer over one raw message fed in the given chunk sizes (cycled;
// an empty list feeds the message whole).
class MimeDriver {
 public:
  MimeDriver(DecoderEnv &env, unsigned out_size = 1022) : env_(env), out_size_(out_size) {}

  DriveResult Run(const std::string &msg, const std::vector<size_t> &chunks) {
    DriveResult res;
    qelsdk_decoder *d = env_.decoder();
    size_t fed = 0, ci = 0;
    bool ended = false;
    auto feed = [&]() {
      if (fed >= msg.size()) {
        qelsdk_decode_set_input(d, nullptr, 0);
        ended = true;
        return;
      }
      size_t n = chunks.empty() ? msg.size() : chunks[ci++ % chunks.size()];
      if (n == 0) n = 1;
      if (n > msg.size() - fed) n = msg.size() - fed;
      qelsdk_decode_set_input(d, msg.data() + fed, static_cast<unsigned>(n));
      fed += n;
    };
    feed();
    res.entities.emplace_back();
    cur_ = 0;
    mode_ = kHeader;
    line_.clear();
    std::vector<char> out(out_size_);
    for (int guard = 0; guard < 10000000; ++guard) {
      unsigned got = 0;
      int r = qelsdk_decode_next_utf8_chunk(d, out.data(), out_size_, &got);
      res.last_code = r;
      if (r == QELSDK_EDEC_OK) {
        OnText(res, out.data(), got);
        continue;
      }
      if (r == QELSDK_EDEC_NO_INPUT) {
        if (ended) break;
        feed();
        continue;
      }
      if (r == QELSDK_EDEC_BOUNDARY) {
        OnUnitEnd(res);
        continue;
      }
      if (r == QELSDK_EDEC_LIMIT) {
        res.limited = true;
        break;
      }
      res.stuck = r;
      break;
    }
    return res;
  }

 private:
  enum Mode { kHeader, kField, kBody };

  Entity &Cur(DriveResult &res) { return res.entities[cur_]; }

  void OnText(DriveResult &res, const char *text, unsigned n) {
    if (mode_ == kField) {
      Cur(res).fields.back().second.append(text, n);
      return;
    }
    if (mode_ == kBody) {
      Cur(res).body.append(text, n);
      return;
    }
    // Raw header text: find where a field value or the body begins.
    for (unsigned i = 0; i < n; ++i) {
      const char c = text[i];
      if (c == '\n') {
        if (line_ == "" || line_ == "\r") {
          if (!have_line_start_) {
            // The line feed that ended the previous field.
            have_line_start_ = true;
            line_.clear();
            continue;
          }
          StartBody(res, i + 1);
          return;
        }
        line_.clear();
        continue;
      }
      have_line_start_ = true;
      line_.push_back(c);
      if (c == ':' && line_.find_first_of(" \t") == std::string::npos) {
        std::string name = line_.substr(0, line_.size() - 1);
        Cur(res).fields.emplace_back(name, "");
        line_.clear();
        skip_line_ = false;
        qelsdk_decode_start_field(env_.decoder(), i + 1);
        mode_ = kField;
        return;
      }
    }
  }

  void StartBody(DriveResult &res, unsigned offset) {
    qelsdk_decoder *d = env_.decoder();
    Entity &e = Cur(res);
    std::string ctype, cte, charset, boundary;
    for (auto &f : e.fields) {
      std::string n = Lower(f.first);
      if (n == "content-type") ctype = Trim(f.second);
      if (n == "content-transfer-encoding") cte = Lower(Trim(f.second));
    }
    std::string mime = Lower(ctype.substr(0, ctype.find(';')));
    mime = Trim(mime);
    if (mime.empty()) mime = parent_is_digest_ ? "message/rfc822" : "text/plain";
    e.content_type = mime;
    charset = Param(ctype, "charset");
    boundary = Param(ctype, "boundary");
    int cntype = 11;
    if (mime.rfind("multipart/", 0) == 0) cntype = QELSDK_DEC_CNTYPE_MULTIPART;
    else if (mime == "message/rfc822") cntype = QELSDK_DEC_CNTYPE_MESSAGE;
    else if (mime == "text/plain") cntype = QELSDK_DEC_CNTYPE_TEXT_PLAIN;
    else if (mime == "text/html") cntype = QELSDK_DEC_CNTYPE_HTML;
    else if (mime.rfind("text/", 0) == 0) cntype = QELSDK_DEC_CNTYPE_TEXT;
    int enc = 0;
    if (cte == "base64") enc = THEBASE64;
    if (cte == "quoted-printable") enc = THEQUOTEDP;
    if (cntype == QELSDK_DEC_CNTYPE_MULTIPART || cntype == QELSDK_DEC_CNTYPE_MESSAGE) enc = 0;
    int pr = qelsdk_decode_mpstack_push(d, cntype, enc, charset.c_str(), boundary.c_str(),
                                        static_cast<unsigned>(boundary.size()));
    if (pr != 0) {
      // The lexer treats a refused part as plain text.
      qelsdk_decode_mpstack_push(d, 11, 0, nullptr, nullptr, 0);
      cntype = 11;
    }
    e.has_body = cntype != QELSDK_DEC_CNTYPE_MULTIPART && cntype != QELSDK_DEC_CNTYPE_MESSAGE;
    line_.clear();
    have_line_start_ = true;
    if (cntype == QELSDK_DEC_CNTYPE_MESSAGE) {
      qelsdk_decode_start_header(d, offset);
      res.entities.emplace_back();
      cur_ = res.entities.size() - 1;
      mode_ = kHeader;
      return;
    }
    qelsdk_decode_start_body(d, offset);
    mode_ = kBody;
  }

  void OnUnitEnd(DriveResult &res) {
    qelsdk_decoder *d = env_.decoder();
    if (mode_ == kField) {
      qelsdk_decode_next_part(d);
      mode_ = kHeader;
      line_.clear();
      have_line_start_ = false;  // the next header text starts with the field's line feed
      return;
    }
    // A body (or a header without body) ended at a boundary line.
    mp_item *top = qelsdk_decode_mpstack_top(d);
    if (!(mode_ == kBody && top != nullptr &&
          qelsdk_decode_item_cntype(top) == QELSDK_DEC_CNTYPE_MULTIPART &&
          qelsdk_decode_ispreamble(d))) {
      while (qelsdk_decode_mpstack_top(d) != nullptr &&
             qelsdk_decode_mpstack_top(d) != qelsdk_decode_mpstack_mproot(d))
        qelsdk_decode_mpstack_pop(d);
    }
    qelsdk_decode_next_part(d);
    res.entities.emplace_back();
    cur_ = res.entities.size() - 1;
    mode_ = kHeader;
    line_.clear();
    have_line_start_ = false;
  }

  DecoderEnv &env_;
  unsigned out_size_;
  Mode mode_ = kHeader;
  size_t cur_ = 0;
  std::string line_;
  bool have_line_start_ = true;
  bool skip_line_ = false;
  bool parent_is_digest_ = false;
};

// Chunk sizes 1..max drawn from a seeded generator.
inline std::vector<size_t> RandomChunks(unsigned seed, size_t count, size_t max = 4096) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> dist(1, max);
  std::vector<size_t> v(count);
  for (auto &x : v) x = dist(gen);
  return v;
}

// Decodes one unit (started with `start` at offset 0 right after the
// message start) fed in chunks of `chunk` bytes (0: whole). Collects the
// output until the unit ends (-5), the input is exhausted or another code
// stops it.
struct UnitResult {
  std::string out;
  int code = 0;  // code that ended the run
};

using UnitStart = int (*)(qelsdk_decoder *, unsigned);

inline UnitResult RunUnit(DecoderEnv &env, UnitStart start, const std::string &input,
                          size_t chunk = 0, unsigned out_size = 1022, bool end_message = true) {
  UnitResult res;
  qelsdk_decoder *d = env.decoder();
  start(d, 0);
  size_t fed = 0;
  bool ended = false;
  auto feed = [&]() {
    if (fed >= input.size()) {
      if (end_message) qelsdk_decode_set_input(d, nullptr, 0);
      ended = true;
      return;
    }
    size_t n = chunk == 0 ? input.size() - fed : std::min(chunk, input.size() - fed);
    qelsdk_decode_set_input(d, input.data() + fed, static_cast<unsigned>(n));
    fed += n;
  };
  feed();
  std::vector<char> out(out_size);
  for (int guard = 0; guard < 1000000; ++guard) {
    unsigned got = 0;
    int r = qelsdk_decode_next_utf8_chunk(d, out.data(), out_size, &got);
    if (r == QELSDK_EDEC_OK) {
      res.out.append(out.data(), got);
      continue;
    }
    if (r == QELSDK_EDEC_NO_INPUT && !ended) {
      feed();
      continue;
    }
    res.code = r;
    break;
  }
  return res;
}

// Records the decode-error callback's calls (the scanner's ucontext points
// at the recorder).
struct DecodeErrors {
  struct Call {
    std::string charset;
    unsigned encoding;
    int code;
  };
  std::vector<Call> calls;

  static int Callback(QELSDK_SCANNER, void *ucontext, const char *charset, unsigned encoding,
                      int code) {
    static_cast<DecodeErrors *>(ucontext)->calls.push_back({charset ? charset : "", encoding, code});
    return 0;
  }
  void Install(DecoderEnv &env) {
    env.handle()->decode_err_callback = &DecodeErrors::Callback;
    env.scanner()->ucontext = this;
  }
  bool Has(int code) const {
    for (const auto &c : calls)
      if (c.code == code) return true;
    return false;
  }
};

}  // namespace decoder_test

#endif  // ORLINDE_TESTS_DECODER_DRIVER_H
