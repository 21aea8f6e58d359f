/*
 * The plain-run scan of message bodies: runs of blanks, line ends, lone
 * punctuation and plain words, each of which the body rules of the message
 * lexer (qelsdk_lexer.l) give as a lexeme of its own, whatever follows.
 * The lexer takes such a run in one step after a body word nobody reads
 * (qelsdk_lexer_plain_run, which says which text a run takes); the
 * token loop delivers the lexemes of such a run one by one after a watched
 * body word, without the automaton (qelsdk_scanloop.cpp). Both use the byte
 * kinds below; the loop takes the run's items with plain_run_takes_char and
 * plain_run_word, the lexer with the same steps written out in its loop.
 *
 * C++ only. The byte-kind table is constant; the functions read the text
 * only, no further than the first NUL after it.
 */
#ifndef QELSDK_PLAIN_RUN_INTERNAL_H
#define QELSDK_PLAIN_RUN_INTERNAL_H

namespace qelsdk_plain_run {

// Byte kinds of the plain-run scan.
enum : unsigned char {
  kRunOther = 0,
  kRunLetter = 1,
  kRunBlank = 2,
  kRunLineEnd = 4,
  kRunDigit = 8,
  kRunHigh = 16,
  kRunPunct = 32,
};

struct RunKinds {
  unsigned char k[256];
  constexpr RunKinds() : k() {
    for (int c = 'a'; c <= 'z'; ++c) k[c] = k[c - 'a' + 'A'] = kRunLetter;
    for (int c = '0'; c <= '9'; ++c) k[c] = kRunDigit;
    for (int c = 0x80; c <= 0xff; ++c) k[c] = kRunHigh;
    k[static_cast<unsigned char>(' ')] = k[static_cast<unsigned char>('\t')] = kRunBlank;
    k[static_cast<unsigned char>('\r')] = k[static_cast<unsigned char>('\n')] = kRunLineEnd;
    // Punctuation that opens no body rule but the spaced-out characters and
    // that no body rule reads into from letters: not "$" "+" "(" "[" (money,
    // phone numbers, addresses in brackets), "." "*" "_" "-" (local parts and
    // domains), "'" "-" (words), "@" ":" (addresses and URLs).
    for (const char c : "!\"#%&),/;<=>?\\]^`{|}~")
      if (c != '\0') k[static_cast<unsigned char>(c)] = kRunPunct;
  }
};
inline constexpr RunKinds kRunKinds;

inline unsigned run_kind(const char *p) { return kRunKinds.k[static_cast<unsigned char>(*p)]; }

// A three-letter month name, which opens a CVS date when blanks and a digit
// follow it.
inline bool is_month(const char *w) {
  static constexpr char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  const char a = static_cast<char>(w[0] | 0x20), b = static_cast<char>(w[1] | 0x20),
             c = static_cast<char>(w[2] | 0x20);
  for (int i = 0; i < 36; i += 3)
    if (kMonths[i] == a && kMonths[i + 1] == b && kMonths[i + 2] == c) return true;
  return false;
}

// Whether the run takes the line end, blank or punctuation character at p
// (k, its kind, is one of those): a lexeme of one byte whatever follows.
// (The lexer hands out none of them before it has the byte after it: a
// line end before the end of its input waits for the input that follows.)
[[gnu::always_inline]] inline bool plain_run_takes_char(const char *p, unsigned k) {
  if (k == kRunLineEnd) return true;
  if (p[1] == '\0') return false;
  if (k == kRunBlank) {
    if (run_kind(p + 1) == kRunDigit) {
      // An IPv4 address in blanks opens with one to three digits and a dot.
      const char *d = p + 1;
      while (run_kind(d) == kRunDigit) ++d;
      if (d - p <= 4 && (*d == '.' || *d == '\0')) return false;
    }
    return true;
  }
  if (p[1] == ' ') {
    // Spaced-out characters need a character that is no blank and no 8-bit
    // byte after the space, and a space after that.
    return (run_kind(p + 2) & (kRunBlank | kRunLineEnd | kRunHigh)) != 0 ||
           (p[2] != '\0' && p[3] != '\0' && p[3] != ' ');
  }
  return true;
}

// The word at p, whose first byte is of a kind in word_kinds (kRunLetter,
// and kRunHigh where 8-bit text is scanned): runs of those kinds up to a
// blank, line end or punctuation character, each run one lexeme. Returns
// its end, or p where the run stops before it; *counted is the number of
// its runs longer than one byte (the words the token loop would count) and
// *one_run whether it is a single run.
[[gnu::always_inline]] inline char *plain_run_word(char *p, unsigned word_kinds, int *counted,
                                                   bool *one_run) {
  const unsigned enders = kRunBlank | kRunLineEnd | kRunPunct;
  char *q = p;
  int n = 0;
  const char *seg;
  unsigned seg_kind;
  do {
    seg = q;
    seg_kind = run_kind(q);
    do ++q; while (run_kind(q) == seg_kind);
    n += q - seg > 1;
  } while (run_kind(q) & word_kinds);
  if ((run_kind(q) & enders) == 0 ||
      (*q == ' ' && seg_kind == kRunLetter && (q - seg == 1 || (q - seg == 3 && is_month(seg)))))
    return p;
  *counted = n;
  *one_run = seg == p;
  return q;
}

}  // namespace qelsdk_plain_run

#endif  // QELSDK_PLAIN_RUN_INTERNAL_H
