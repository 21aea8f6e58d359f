// Writes the token stream and end state of every message named on the
// command line (files, or directories whose *.eml files are taken in name
// order), scanned by the message lexer and its token loop:
//   - whole, in random pieces of 1..97 bytes and of 1..5,000 bytes;
//   - with six sets of readers: the token, extended and body callbacks;
//     the token and body callbacks; the body callback alone; and the token
//     and extended callbacks with the vertical-text detector on, recorded
//     as one stream in call order (type, length, text, original text, the
//     trust class handed in and, for words and one-character tokens of the
//     lexer, the byte after the text), as they are, with words lower-cased
//     (lower_token) and with ordinary text skipped (skip_ordinary); and
//     that stream with phrase windows of three words (rings allocated, so
//     that every run is offered as THEPHRASE) while the callbacks answer
//     trust classes chosen from a hash of each token (skip-token, ham and
//     spam answers, and in the last set also the rare skip and break that
//     stop the message), so that the loop's handling of the answers shows.
// Besides the tokens, the dump holds the words counted into the current
// phrase after each piece (the loop's only result for words nobody reads)
// and the scanner's end state. Two builds of the lexer that dump the same
// bytes for a corpus hand out the same tokens, events and state for it;
// diff the outputs when changing the automaton or the token loop.
//
// usage: lexer_token_dump [--seed N] PATH...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/dump_inputs.h"
#include "qelsdk/src/scanner_fixture.h"

namespace {

using scanner_test::Recorder;
using scanner_test::ScannerEnv;

using dump_inputs::ReadFile;

void Collect(const std::string &path, std::vector<std::string> *files) {
  dump_inputs::Collect("lexer_token_dump", path, ".eml", files);
}

// Token and event lines, with the bytes of every text escaped so that the
// dump stays one line per token.
void Escape(const std::string &t, std::string *out) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : t) {
    if (c >= 0x21 && c < 0x7f && c != '\\') {
      *out += static_cast<char>(c);
    } else {
      *out += '\\';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

// Appends " name value" for each pair.
void Field(std::string *out, const char *name, long long value) {
  *out += ' ';
  *out += name;
  *out += ' ';
  *out += std::to_string(value);
}

std::string EndState(ScannerEnv &env, int rc) {
  const qel_scanner *s = env.scanner();
  std::string out = "end";
  Field(&out, "rc", rc);
  Field(&out, "sender", static_cast<long long>(s->thesender_ip));
  Field(&out, "rfnode", s->rfnode);
  Field(&out, "rfstime", static_cast<long long>(s->rfstime));
  Field(&out, "rfhello", s->rfhello);
  Field(&out, "parts", s->parts_processed);
  Field(&out, "skipped", s->parts_skipped);
  Field(&out, "ignore", s->ignore_stats);
  Field(&out, "err", s->err_skipmessage);
  Field(&out, "break", s->msg_trust_break);
  Field(&out, "words", s->phr_token_count);
  Field(&out, "ham", s->ham);
  Field(&out, "spam", s->spam);
  Field(&out, "pgp", s->pgp_state);
  Field(&out, "attach", s->attach_type);
  Field(&out, "part", static_cast<int>(s->act_msg_part));
  Field(&out, "cond", qelsdk_lexer_condition(env.scanner()));
  out += " charset ";
  Escape(s->charset, &out);
  out += " boundary ";
  Escape(std::string(s->boundary, std::min<size_t>(s->boundlen, sizeof s->boundary)), &out);
  out += '\n';
  return out;
}

std::string Dump(const Recorder &r) {
  std::string out;
  for (const scanner_test::Token &t : r.tokens) {
    out += std::to_string(t.type);
    if (!t.text.empty()) {
      out += ' ';
      Escape(t.text, &out);
    }
    out += '\n';
  }
  out += "ext1";
  for (int t : r.ext_single) {
    out += ' ';
    out += std::to_string(t);
  }
  out += "\nbodies";
  for (size_t i = 0; i < r.body_types.size(); ++i) {
    out += ' ';
    out += std::to_string(r.body_types[i]);
    out += ':';
    Escape(r.body_mimes[i], &out);
  }
  out += '\n';
  return out;
}

// The token and extended callbacks' calls as one stream, in call order.
struct StreamRecorder : Recorder {
  std::string log;

  static StreamRecorder *Of(void *ctx) {
    return static_cast<StreamRecorder *>(static_cast<Recorder *>(ctx));
  }
  // The byte after a lexeme's text: the lexer ends each with a NUL.
  static bool LexerText(int type, int len) {
    // A vertical-text column is the detector's own buffer, not the lexer's.
    if (type == THECOLUMN) return false;
    return len == 1 || type == THELatinBasic || type == THELatinDigit || type == THEWORD;
  }
  static void Text(std::string *out, const char *text, int len) {
    if (text == nullptr) {
      *out += " -";
      return;
    }
    *out += ' ';
    Escape(std::string(text, static_cast<size_t>(len)), out);
  }
  // 0: answer nothing; 1: skip-token, ham and spam answers; 2: those and
  // the rare skip and break.
  int answers = 0;
  unsigned calls = 0;

  // The answer to one call, from a hash of the call's number within the
  // message, its type and its text: the same for every build and piece
  // size as long as the calls are the same.
  void Answer(char kind, int type, const char *text, int len, QELSDK_MSG_TRUST_CLASS *tc) {
    if (answers == 0) return;
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(kind);
    h = (h ^ static_cast<uint32_t>(type)) * 16777619u;
    h = (h ^ ++calls) * 16777619u;
    for (int i = 0; text != nullptr && i < len; ++i)
      h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    h ^= h >> 15;
    if (answers == 2 && h % 701 == 0) {
      tc->trust = MSG_SKIP;
    } else if (answers == 2 && h % 401 == 0) {
      tc->trust = MSG_BREAK;
    } else if (h % 5 == 0) {
      tc->trust = MSG_SKIPTOKEN;
    } else if (h % 13 == 0) {
      tc->trust = MSG_HAM;
    } else if (h % 17 == 0) {
      tc->trust = MSG_SPAM;
    }
  }

  static int OnToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *tc) {
    std::string &o = Of(ctx)->log;
    o += "T " + std::to_string(type) + ' ' + std::to_string(len) + ' ' +
         std::to_string(tc->trust);
    Text(&o, text, len);
    if (text != nullptr && len > 0 && LexerText(type, len))
      o += " next " + std::to_string(static_cast<unsigned char>(text[len]));
    o += '\n';
    Of(ctx)->Answer('T', type, text, len, tc);
    return 0;
  }
  static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type,
                        const char *text, int len, const char *orig, int orig_len,
                        QELSDK_EXTRA_INFO *extra, QELSDK_MSG_TRUST_CLASS *tc) {
    std::string &o = Of(ctx)->log;
    o += "X " + std::to_string(type) + ' ' + std::to_string(len) + ' ' +
         std::to_string(tc->trust) + ' ' + std::to_string(orig_len) +
         (extra != nullptr ? " extra" : "");
    Text(&o, text, len);
    Text(&o, orig, orig_len);
    if (text != nullptr && len > 0 && LexerText(type, len))
      o += " next " + std::to_string(static_cast<unsigned char>(text[len]));
    o += '\n';
    Of(ctx)->Answer('X', type, text, len, tc);
    return 0;
  }
};

// Phrase windows of `n` words on the fixture's scanner, which the handle's
// ring set-up (made for its pool) does not reach: allocated as it does.
void SetPhraseRings(qel_scanner *s, unsigned n) {
  std::free(s->phr_index);
  std::free(s->phr_token_weight);
  s->phr_index = nullptr;
  s->phr_token_weight = nullptr;
  s->phr_token_count = 0;
  s->phr_index_begin = 0;
  s->phr_weight = 0;
  s->phr_length = 0;
  s->phr_begin = 0;
  s->qelsdk->lexemes_in_phrase = n;
  if (n < 2) return;
  s->phr_index = static_cast<int *>(std::calloc(n, sizeof(int)));
  s->phr_token_weight = static_cast<unsigned *>(std::calloc(n, sizeof(unsigned)));
  if (s->phr_index == nullptr || s->phr_token_weight == nullptr) std::abort();
}

}  // namespace

int main(int argc, char **argv) {
  unsigned seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      Collect(a, &files);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: lexer_token_dump [--seed N] PATH...\n");
    return 2;
  }
  ScannerEnv env(true);
  qel_sdk *h = env.handle();
  const int vertical = h->vertical;
  const int lower_token = h->lower_token;
  const int skip_ordinary = env.scanner()->skip_ordinary;
  for (size_t f = 0; f < files.size(); ++f) {
    std::string msg;
    if (!ReadFile(files[f], &msg)) {
      std::fprintf(stderr, "lexer_token_dump: cannot read %s\n", files[f].c_str());
      return 1;
    }
    const unsigned s = seed + static_cast<unsigned>(f) * 7u;
    const std::vector<std::vector<size_t>> chunkings = {
        {}, scanner_test::RandomChunks(s, 512, 97), scanner_test::RandomChunks(s + 3, 64, 5000)};
    static const char *const kChunkNames[] = {"whole", "1..97", "1..5000"};
    static const char *const kReaderNames[] = {
        "token+ext+body",   "token+body",           "body",
        "stream+vertical",  "stream+lowercase",     "stream+skip-ordinary",
        "stream+phrases+answers", "stream+phrases+stops"};
    constexpr int kReaders = sizeof kReaderNames / sizeof kReaderNames[0];
    for (size_t c = 0; c < chunkings.size(); ++c) {
      for (int readers = 0; readers < kReaders; ++readers) {
        const bool stream = readers >= 3;
        SetPhraseRings(env.scanner(), readers >= 6 ? 3u : 0u);
        h->lower_token = readers == 4 ? 1 : lower_token;
        env.scanner()->skip_ordinary = readers == 5 ? 1 : skip_ordinary;
        h->token_callback = stream ? &StreamRecorder::OnToken
                            : readers < 2 ? &Recorder::OnToken
                                          : nullptr;
        h->token_callback_ext = stream ? &StreamRecorder::OnTokenExt
                                : readers == 0 ? &Recorder::OnTokenExt
                                               : nullptr;
        h->vertical = stream ? 1 : vertical;
        StreamRecorder rec;
        rec.answers = readers >= 6 ? readers - 5 : 0;
        std::vector<int> counts;
        const int rc = env.Run(&rec, msg, chunkings[c], QELSDK_SCAN_EMAIL, &counts);
        std::string out = "== ";
        out += files[f];
        out += ' ';
        out += kChunkNames[c];
        out += ' ';
        out += kReaderNames[readers];
        out += '\n';
        out += Dump(rec);
        out += rec.log;
        out += "words";
        for (int n : counts) {
          out += ' ';
          out += std::to_string(n);
        }
        out += '\n';
        out += EndState(env, rc);
        std::fwrite(out.data(), 1, out.size(), stdout);
      }
    }
  }
  SetPhraseRings(env.scanner(), 0);
  return 0;
}
