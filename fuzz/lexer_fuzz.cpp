// Fuzzes the whole tokenizer: decoder, message lexer and token loop, with
// the token stream recorded through the host callbacks.
//
// Input layout: byte 0 holds the number of chunk sizes (bits 0..2) and the
// scan mode (bit 3: SMTP envelope, else e-mail); then that many bytes, each a
// chunk size minus 1 (times 16 when bit 4 is set); the rest is the message.
// The message is scanned fed whole and fed in the chunk sizes; both runs must
// give the same result code, the same token stream and the same end state
// (parts scanned and skipped, message error, open MIME levels), a scan in
// the chunk sizes with no reader of tokens must count the words a scan with
// a token callback counts, and one that takes the token loop's general way
// must give the same stream as its short ways (unless the
// environment variable ORLINDE_LEXER_FUZZ_NO_COMPARE is set).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelsdk/src/scanner_fixture.h"

namespace {

// What a scanned message leaves in the scanner.
std::string EndState(scanner_test::ScannerEnv *env) {
  const qel_scanner *s = env->scanner();
  return "parts " + std::to_string(s->parts_processed) + "/" + std::to_string(s->parts_skipped) +
         " err " + std::to_string(s->err_skipmessage) + " level " +
         std::to_string(qelsdk_decode_mpstack_level(&s->decoder)) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned nchunks = data[0] & 7u;
  const int mode = (data[0] & 8u) ? QELSDK_SCAN_ENVLP : QELSDK_SCAN_EMAIL;
  const size_t scale = (data[0] & 16u) ? 16 : 1;
  if (size < 1 + nchunks) return 0;
  std::vector<size_t> chunks;
  for (unsigned i = 0; i < nchunks; ++i) chunks.push_back((size_t{data[1 + i]} + 1) * scale);
  const std::string msg(reinterpret_cast<const char *>(data) + 1 + nchunks, size - 1 - nchunks);

  static scanner_test::ScannerEnv *env = new scanner_test::ScannerEnv(true);
  // ORLINDE_LEXER_FUZZ_NO_COMPARE set: look for memory and undefined-
  // behaviour faults only.
  static const bool compare = std::getenv("ORLINDE_LEXER_FUZZ_NO_COMPARE") == nullptr;

  // A scan nobody reads counts plain body words in the lexer itself: after
  // every piece the count must be the one the token loop keeps for a
  // reader of tokens (without the extended callback, whose vertical-text
  // detector ends phrases of its own).
  {
    qel_sdk *h = env->handle();
    const auto token_cb = h->token_callback;
    const auto ext_cb = h->token_callback_ext;
    h->token_callback_ext = nullptr;
    scanner_test::Recorder read, unread;
    std::vector<int> read_words, unread_words;
    const int rr = env->Run(&read, msg, chunks, mode, &read_words);
    h->token_callback = nullptr;
    const int ru = env->Run(&unread, msg, chunks, mode, &unread_words);
    h->token_callback = token_cb;
    h->token_callback_ext = ext_cb;
    if (compare && (rr != ru || read_words != unread_words)) {
      std::fprintf(stderr, "read (%d) and unread (%d) scans count different words:", rr, ru);
      for (size_t i = 0; i < read_words.size() && i < unread_words.size(); ++i)
        std::fprintf(stderr, " %d/%d", read_words[i], unread_words[i]);
      std::fprintf(stderr, "\n");
      std::abort();
    }
  }

  scanner_test::Recorder whole;
  const int rw = env->Run(&whole, msg, {}, mode);
  if (chunks.empty()) return 0;
  const std::string whole_end = EndState(env);
  scanner_test::Recorder split;
  const int rs = env->Run(&split, msg, chunks, mode);
  if (!compare) return 0;
  const std::string split_end = EndState(env);
  if (rw != rs || whole.Text() != split.Text() || whole.body_types != split.body_types ||
      whole_end != split_end) {
    std::fprintf(stderr,
                 "whole (%d) and chunked (%d) scans differ\n--- whole\n%s%s--- chunked\n%s%s", rw,
                 rs, whole.Text().c_str(), whole_end.c_str(), split.Text().c_str(),
                 split_end.c_str());
    std::abort();
  }
  // A watched scan hands one-byte THECHAR lexemes to the extended callback
  // by a short way and spares the conversion of tokens it leaves as they
  // are; the loop's general way must make the same calls.
  env->scanner()->loop_general_way = 1;
  scanner_test::Recorder general;
  const int rg = env->Run(&general, msg, chunks, mode);
  env->scanner()->loop_general_way = 0;
  const std::string general_end = EndState(env);
  if (rg != rs || general.Text() != split.Text() || general.ext_single != split.ext_single ||
      general.body_types != split.body_types || general_end != split_end) {
    std::fprintf(stderr,
                 "short (%d) and general (%d) ways differ\n--- short\n%s%s--- general\n%s%s",
                 rs, rg, split.Text().c_str(), split_end.c_str(), general.Text().c_str(),
                 general_end.c_str());
    std::abort();
  }
  return 0;
}
