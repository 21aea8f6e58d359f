#include "rules/olfuzzymatch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/ollog.h"

namespace Orlinde {

namespace {

using Table = std::array<char, 256>;

struct Fold {
  char letter;
  const char* bytes;  // NUL-terminated
};

// Bytes read as a letter besides the letter itself in either case. Bytes
// above 0x7F are ISO-8859-1 (and Windows-1252) look-alikes.
constexpr Fold kMatchFolds[] = {
    {'a', "&4@\xC0\xC1\xC2\xC3\xC4\xC5\xE0\xE1\xE2\xE3\xE4\xE5\xE6"},
    {'b', "8\xDE\xDF\xFE\xFF"},
    {'c', "(<\x8B\xA2\xA9\xC7\xE7"},
    {'d', "\xD0"},
    {'e', "3\x80\x8C\xC6\xC8\xC9\xCA\xCB\xE8\xE9\xEA\xEB"},
    {'f', "\x83"},
    {'g', "69"},
    {'i', "\xA1\xCC\xCD\xCE\xCF\xEC\xED\xEE\xEF"},
    {'l', "!1[{|\xA3\xA6"},
    {'n', "\xD1\xF1"},
    {'o', "0\x81\x8D\x8F\x90\x9D\xA4\xD2\xD3\xD4\xD5\xD6\xD8\xF0\xF2\xF3\xF4\xF5\xF6\xF8"},
    {'r', "\xAE"},
    {'s', "$%5\x8A\x9A\xA7"},
    {'t', "+\x86"},
    {'u', "\xB5\xD9\xDA\xDB\xDC\xF9\xFA\xFB\xFC"},
    {'x', "\xD7"},
    {'y', "\x9F\xA5\xDD\xFD"},
    {'z', "\x8E\x9E"},
};

// Bytes of the match table that may not begin a token: signs and digits
// that stand for letters only inside a word.
constexpr char kNotAtBeginning[] = "&4@8(<69!1[{|0%5+";

constexpr Table BuildTable(bool beginning) {
  Table t{};
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = static_cast<char>(c);
    t[c - 'a' + 'A'] = static_cast<char>(c);
  }
  for (const Fold& f : kMatchFolds) {
    for (const char* b = f.bytes; *b != 0; ++b) {
      bool excluded = false;
      if (beginning) {
        for (const char* x = kNotAtBeginning; *x != 0; ++x) excluded = excluded || *x == *b;
      }
      if (!excluded) t[static_cast<unsigned char>(*b)] = f.letter;
    }
  }
  return t;
}

constexpr Table kMapTo = BuildTable(false);
constexpr Table kCanBegin = BuildTable(true);

struct Glyph {
  const char* text;
  size_t length;
  char letter;
};

// Glyph pairs drawn to look like one letter; only their first byte is read
// as the letter, the following ones on their own later.
constexpr Glyph kGlyphs[] = {
    {"()", 2, 'o'},  {"/\\", 2, 'a'}, {"><", 2, 'x'},   {"[]", 2, 'o'},   {"\\/", 2, 'v'},
    {"\\./", 3, 'v'}, {"{}", 2, 'o'},  {"|)", 2, 'd'},   {"|\\|", 3, 'n'}, {"|-|", 3, 'h'},
};

// Whether a byte begins some glyph, so that most bytes skip the glyph list.
constexpr std::array<bool, 256> BuildGlyphStarts() {
  std::array<bool, 256> starts{};
  for (const Glyph& g : kGlyphs) starts[static_cast<unsigned char>(g.text[0])] = true;
  return starts;
}
constexpr std::array<bool, 256> kGlyphStarts = BuildGlyphStarts();

constexpr bool GlyphLengthsAgree() {
  for (const Glyph& g : kGlyphs) {
    size_t n = 0;
    while (g.text[n] != 0) ++n;
    if (n != g.length) return false;
  }
  return true;
}
static_assert(GlyphLengthsAgree(), "each glyph's length is its text's");

char MapWith(const char* p, const Table& table) {
  const auto c = static_cast<unsigned char>(*p);
  if (kGlyphStarts[c]) {
    for (const Glyph& g : kGlyphs) {
      // strncmp stops at the text's NUL, so it never reads past the end.
      if (c == static_cast<unsigned char>(g.text[0]) && std::strncmp(p, g.text, g.length) == 0) {
        return g.letter;
      }
    }
  }
  return table[c];
}

constexpr bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsBreak(unsigned char c) { return c == 0 || IsSpace(c) || c == '.' || c == ','; }

// Characters a token end moves back over: 0xFF and the punctuation below.
constexpr auto kTrailing = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view(".,);!\":'><?-/+]}")) t[static_cast<unsigned char>(c)] = true;
  t[0xFF] = true;
  return t;
}();
bool IsTrailing(unsigned char c) { return kTrailing[c]; }

// Bytes that cost tricks: neither ASCII letters, 0xAE nor an apostrophe.
constexpr bool IsTrick(unsigned char c) { return !IsAsciiLetter(c) && c != 0xAE && c != '\''; }

// What the walks need to know of a byte, in one table look-up: whether it
// is a break, whether the match or the beginning table maps it, whether a
// glyph may start at it (then the glyph list decides what a zero table
// entry means) and whether it costs tricks.
constexpr uint8_t kBreakClass = 1;
constexpr uint8_t kMapsClass = 2;    // kMapTo maps the byte
constexpr uint8_t kBeginsClass = 4;  // kCanBegin maps the byte
constexpr uint8_t kGlyphClass = 8;   // some glyph starts with the byte
constexpr int kTrickShift = 4;
constexpr uint8_t kTrickClass = 1 << kTrickShift;
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    uint8_t k = 0;
    if (IsBreak(b)) k |= kBreakClass;
    if (kMapTo[b] != 0) k |= kMapsClass;
    if (kCanBegin[b] != 0) k |= kBeginsClass;
    if (kGlyphStarts[b]) k |= kGlyphClass;
    if (IsTrick(b)) k |= kTrickClass;
    t[b] = k;
  }
  return t;
}();

constexpr bool BreaksAreNoLetters() {
  for (int c = 0; c < 256; ++c) {
    const uint8_t k = kByteClass[static_cast<size_t>(c)];
    if ((k & kBreakClass) != 0 && (k & (kMapsClass | kGlyphClass)) != 0) return false;
  }
  return true;
}
static_assert(BreaksAreNoLetters(), "a break stands for no letter");

// canbegin(p) != 0 with one look-up for bytes no glyph starts with.
bool Begins(const char* p) {
  const uint8_t k = kByteClass[static_cast<unsigned char>(*p)];
  if ((k & kBeginsClass) != 0) return true;
  return (k & kGlyphClass) != 0 && MapWith(p, kCanBegin) != 0;
}

// Longest run of digits of a numeric character reference read; longer runs
// are consumed but their value saturates.
constexpr unsigned kMaxReference = 0x10FFFF;

// The token ends of every start of a scan, read from notes taken once per
// byte: for each position i from the notes' base, the letters (bytes
// mapto() maps) and trick bytes from the base to it and the last tag mark
// before it, and the positions of the breaks in order. A mark is a "<" or a
// byte after a ">"; only the byte after a ">" before the start itself is no
// mark of that start's stretch. The notes run from the first start that
// needed them to the first break after the last stretch; a start beyond
// them begins new notes, so bytes between starts that were passed over are
// never noted. The text must not change while notes are taken.
class LineWalk {
 public:
  // `length`: the text's length, which sizes the first notes.
  LineWalk(const char* text, size_t length) : text_(text) {
    room_ = std::min<size_t>(length + 2, kFirstNotes);
    // Notes are written before they are read: the room is left unset.
    notes_.reset(new Note[room_]);
    breaks_.reserve(std::min<size_t>(length + 1, kFirstNotes / 4));
  }

  // The ends next_token() gives for `begin` (a position of the text that
  // is no break; starts must come in increasing order).
  void ends(const char* begin, const char* out[4]) {
    for (int e = 0; e < 4; ++e) out[e] = nullptr;
    const auto b = static_cast<uint32_t>(begin - text_);
    if (b >= extent_) {
      base_ = extent_ = b;
      notes_[0] = Note{0, 0, kNoMark};
      noted_ = 1;
      breaks_.clear();
      firstBreak_ = 0;
    }
    // The notes reach past `begin` to the first break after it.
    for (;;) {
      while (firstBreak_ < breaks_.size() && breaks_[firstBreak_] <= b) ++firstBreak_;
      if (firstBreak_ < breaks_.size()) break;
      noteToBreak();
    }
    for (size_t k = firstBreak_;; ++k) {
      while (k >= breaks_.size()) noteToBreak();
      const uint32_t q = breaks_[k];
      const uint32_t letters = notes_[q - base_].letters - notes_[b - base_].letters;
      if (letters > 3 && (out[0] == nullptr || (letters > 6 && out[3] == nullptr) ||
                          (letters > 4 && out[1] == nullptr) ||
                          (letters > 5 && out[2] == nullptr))) {
        const uint32_t mark = notes_[q - base_].lastMark;
        const bool marked = mark != kNoMark && (mark > b || (mark == b && text_[b] == '<'));
        const char* candidate = text_ + (marked ? mark : q - 1);
        while (candidate > begin && IsTrailing(static_cast<unsigned char>(*candidate))) --candidate;
        for (int e = 0; e < 4; ++e) {
          if (out[e] == nullptr && letters > static_cast<uint32_t>(3 + e)) out[e] = candidate + 1;
        }
      }
      if (out[3] != nullptr || text_[q] == 0) return;
    }
  }

  // Trick bytes from `from` up to `to` (both within the notes).
  uint32_t tricks(const char* from, const char* to) const {
    return notes_[static_cast<size_t>(to - text_) - base_].tricks -
           notes_[static_cast<size_t>(from - text_) - base_].tricks;
  }

 private:
  static constexpr uint32_t kNoMark = UINT32_MAX;
  // Notes made room for at the start; longer stretches grow them.
  static constexpr size_t kFirstNotes = 1024;

  // Notes the bytes up to and including the next break (the NUL at the
  // latest).
  void noteToBreak() {
    // The running counts stay in locals; notes are written in place.
    Note last = notes_[noted_ - 1];
    const char* t = text_ + extent_;
    bool afterTag = extent_ > 0 && t[-1] == '>';
    Note* out = notes_.get() + noted_;
    Note* limit = notes_.get() + room_;
    for (;;) {
      if (out == limit) {
        noted_ = static_cast<size_t>(out - notes_.get());
        grow();
        out = notes_.get() + noted_;
        limit = notes_.get() + room_;
      }
      const auto c = static_cast<unsigned char>(*t);
      const uint8_t k = kByteClass[c];
      // No break is mapped nor starts a glyph.
      if ((k & kMapsClass) != 0 || ((k & kGlyphClass) != 0 && OLFuzzyMatch::mapto(t) != 0)) {
        ++last.letters;
      }
      last.tricks += (k >> kTrickShift) & 1;
      if (c == '<' || afterTag) last.lastMark = static_cast<uint32_t>(t - text_);
      afterTag = c == '>';
      *out++ = last;
      if ((k & kBreakClass) != 0) break;
      ++t;
    }
    noted_ = static_cast<size_t>(out - notes_.get());
    extent_ = static_cast<uint32_t>(t - text_) + 1;
    breaks_.push_back(extent_ - 1);
  }

  // Twice the room for notes, keeping those taken.
  void grow() {
    const size_t room = std::max<size_t>(2 * room_, 64);
    std::unique_ptr<Note[]> more(new Note[room]);
    std::copy(notes_.get(), notes_.get() + noted_, more.get());
    notes_ = std::move(more);
    room_ = room;
  }

  const char* const text_;
  uint32_t base_ = 0;               // positions noted: [base_, extent_)
  uint32_t extent_ = 0;
  // The notes of one position i: the letters and trick bytes in
  // [base_, i) and the last mark in [base_, i), or kNoMark.
  struct Note {
    uint32_t letters;
    uint32_t tricks;
    uint32_t lastMark;
  };
  // Indexed by i - base_ for base_ <= i <= extent_: the first noted_ of
  // room_ entries.
  std::unique_ptr<Note[]> notes_;
  size_t noted_ = 0;
  size_t room_ = 0;
  std::vector<uint32_t> breaks_;    // break positions, in order
  size_t firstBreak_ = 0;           // first of breaks_ after the last start
};

}  // namespace

OLFuzzyMatch::OLFuzzyMatch(OLLog& logRef) : log(logRef) {}

char OLFuzzyMatch::mapto(const char* p) { return MapWith(p, kMapTo); }

char OLFuzzyMatch::canbegin(const char* p) { return MapWith(p, kCanBegin); }

// A NUL byte neither begins a token nor starts a glyph: the walks below
// stop at it without testing for it.
static_assert((kByteClass[0] & (kBeginsClass | kGlyphClass)) == 0);

namespace {

const char* StartToken(const char* p) {
  while (*p != 0 && !Begins(p)) ++p;
  return p;
}

const char* SkipToSpace(const char* p) {
  while (Begins(p)) ++p;
  return p;
}

}  // namespace

char* OLFuzzyMatch::start_token(char* p) {
  if (p == nullptr) return nullptr;
  return const_cast<char*>(StartToken(p));
}

char* OLFuzzyMatch::skip_to_space(char* p) {
  if (p == nullptr) return nullptr;
  return const_cast<char*>(SkipToSpace(p));
}

unsigned OLFuzzyMatch::compute_spamtricks(const char* token) {
  unsigned tricks = 0;
  for (const char* p = token; *p != 0; ++p) {
    if (IsTrick(static_cast<unsigned char>(*p))) tricks += 90;
  }
  return tricks;
}

void OLFuzzyMatch::next_token(char* begin, char** end4, char** end5, char** end6,
                              char** end7) {
  if (begin == nullptr || *begin == 0) return;
  char** ends[4] = {end4, end5, end6, end7};
  for (char** e : ends) *e = nullptr;
  // A byte "preceded by >" follows a tag; only bytes of this stretch count.
  // An end falls back to the last "<" or byte after a tag before it, which
  // is tracked as the bytes go by.
  char* lastMark = nullptr;
  bool afterTag = false;  // the byte before p is a ">" of this stretch
  int letters = 0;
  for (char* p = begin;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const uint8_t k = kByteClass[c];
    const bool marked = c == '<' || afterTag;
    afterTag = c == '>';
    if ((k & kBreakClass) != 0) {
      if (p > begin) {
        char* candidate = lastMark != nullptr ? lastMark : p - 1;
        while (candidate > begin && IsTrailing(static_cast<unsigned char>(*candidate))) --candidate;
        for (int e = 0; e < 4; ++e) {
          if (*ends[e] == nullptr && letters > 3 + e) *ends[e] = candidate + 1;
        }
      }
      if (*end7 != nullptr || c == 0) break;
      if (marked) lastMark = p;
      continue;
    }
    if (marked) lastMark = p;
    // mapto() maps the byte when the table does, and otherwise only when a
    // glyph starts here.
    if ((k & kMapsClass) != 0 || ((k & kGlyphClass) != 0 && mapto(p) != 0)) ++letters;
  }
}

namespace {

// The letter the place `p` stands for, 0 for none. A numeric reference
// ("&#" and digits) stands for the letter its code maps to and leaves `p`
// on the byte after its digits, the byte the reading lands on; any other
// place maps through mapto() and leaves `p` where it is.
char ReadLetter(const char*& p) {
  if (p[0] == '&' && p[1] == '#' && IsDigit(static_cast<unsigned char>(p[2]))) {
    unsigned code = 0;
    p += 2;
    while (IsDigit(static_cast<unsigned char>(*p))) {
      code = code * 10 + static_cast<unsigned>(*p - '0');
      if (code > kMaxReference) code = kMaxReference;
      ++p;
    }
    return kMapTo[code & 0xFF];
  }
  return OLFuzzyMatch::mapto(p);
}

// The byte at `q` of a text cut at `end`: NUL from `end` on.
unsigned char ByteIn(const char* q, const char* end) {
  return q < end ? static_cast<unsigned char>(*q) : 0;
}

// ReadLetter() in a text cut at `end` (`p` before it), reading as if the
// byte at `end` were its NUL.
char ReadLetterIn(const char*& p, const char* end) {
  if (p[0] == '&' && ByteIn(p + 1, end) == '#' && IsDigit(ByteIn(p + 2, end))) {
    unsigned code = 0;
    p += 2;
    while (IsDigit(ByteIn(p, end))) {
      code = code * 10 + static_cast<unsigned>(*p - '0');
      if (code > kMaxReference) code = kMaxReference;
      ++p;
    }
    return kMapTo[code & 0xFF];
  }
  const auto c = static_cast<unsigned char>(*p);
  if (kGlyphStarts[c]) {
    for (const Glyph& g : kGlyphs) {
      if (static_cast<size_t>(end - p) >= g.length && std::memcmp(p, g.text, g.length) == 0) {
        return g.letter;
      }
    }
  }
  return kMapTo[c];
}

// The walk of one word over the letters of a token, shared by the walk over
// the raw bytes and the walk over a token's mapped steps. Each letter is
// given as the letter it stands for (`m`), the byte the reading landed on
// (`b`) and the byte after it (`next`). Two readings run side by side: the
// main one, which counts errors, and a second one taken up at the first
// error of a word that tolerates some.
struct WordWalk {
  WordWalk(const std::string& word, int allowed)
      : w(word.c_str()), wordLength(word.size()), allowedErrors(allowed), limit(allowed + 2) {}

  bool going() const { return mainActive || altActive; }

  // `skipN` moves onto the n of an "rn" read as m and returns the byte
  // after that n.
  template <class SkipN>
  void step(char m, unsigned char b, unsigned char next, SkipN skipN) {
    if (altActive) {
      if (m == w[ai]) {
        ++ai;
      } else if (m == 'l' && w[ai] == 'i') {
        ++ai;
        altActive = previous == 'l' && b != 'L';
      } else {
        altActive = false;
        if (ai < wordLength) ++ai;
      }
    }

    if (mainActive) {
      const char c = w[wi];
      bool match = false;
      if (m == c) {
        match = true;
      } else if (c == 'm' && m == 'r' && next == 'n') {
        next = skipN();
        penalty += 50;
        match = true;
      } else if (b == '+' || b == '%' || b == '<' || b == '&' || b == '[' || b == '(') {
        // noise
      } else if (b == '|' || b == ':' || b == '!') {
        if (next == 'i' || next == 'I' || next == 'l' || next == 'L') {
          // noise before the letter it imitates
        } else if (m == 'l' && c == 'i') {
          match = true;
        }
      } else if (m == 'l' && c == 'i' && b != 'L') {
        penalty += 10;
        match = true;
      } else {
        const bool firstLetterWrong = IsAsciiLetter(b) && wi == 0;
        errors += firstLetterWrong ? 2 : 1;
        if (firstLetterWrong) ai = 1;
        if (c != 0 && w[wi + 1] == m) ++wi;
        mainActive = errors < limit;
        if (allowedErrors != 0 && ai == 0) {
          altActive = true;
          ai = wi;
        }
        if (wi < wordLength) ++wi;
      }
      if (match) ++wi;
      if (allowedErrors != 0 && wi >= wordLength) {
        mainActive = IsAsciiLetter(next);
      }
    }
    previous = m;
    if (errors > 1 && IsSpace(next) && wi >= wordLength) {
      mainActive = false;
    }
  }

  // The word's score into `*score` (kept when higher); true when the word
  // is not found.
  bool finish(unsigned* score) {
    if (wi < wordLength) errors += static_cast<int>(wordLength - wi);
    unsigned found;
    if (altActive && ai >= wordLength) {
      found = penalty + 50;
    } else if (errors >= limit) {
      return true;
    } else if (errors > 1) {
      found = penalty + 50;
    } else {
      found = penalty;
    }
    if (found > OLFuzzyMatch::kMaxScore) found = OLFuzzyMatch::kMaxScore;
    if (found > *score) *score = found;
    return false;
  }

  const char* w;
  size_t wordLength;
  int allowedErrors;
  int limit;
  size_t wi = 0;
  size_t ai = 0;
  bool mainActive = true;
  bool altActive = false;
  int errors = 1;
  unsigned penalty = 0;
  char previous = 0;
};

}  // namespace

bool OLFuzzyMatch::process_spamword(unsigned* score, unsigned /*gate*/, const char* token,
                                    const std::string& word, int allowedErrors) const {
  WordWalk walk(word, allowedErrors);
  // A numeric reference that ends the token leaves `p` on the NUL; the
  // step then stays there and the loop ends.
  const char* p = token;
  auto nextByte = [&p]() -> unsigned char {
    return *p != 0 ? static_cast<unsigned char>(p[1]) : 0;
  };
  for (; *p != 0 && walk.going(); p = *p != 0 ? p + 1 : p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (IsTrick(b)) walk.penalty += 90;
    const char m = ReadLetter(p);
    b = static_cast<unsigned char>(*p);
    if (m == 0) continue;
    walk.step(m, b, nextByte(), [&p, &nextByte]() {
      ++p;
      return nextByte();
    });
  }
  return walk.finish(score);
}

namespace {

constexpr uint32_t kOtherLetter = 1u << 26;

constexpr uint32_t LetterBit(char c) {
  return c >= 'a' && c <= 'z' ? 1u << (c - 'a') : kOtherLetter;
}

constexpr bool StepLettersAreLowerCase() {
  for (int c = 0; c < 256; ++c) {
    const char m = kMapTo[static_cast<size_t>(c)];
    if (m != 0 && (m < 'a' || m > 'z')) return false;
  }
  for (const Glyph& g : kGlyphs) {
    if (g.letter < 'a' || g.letter > 'z') return false;
  }
  return true;
}
static_assert(StepLettersAreLowerCase(), "every step reads a letter a-z");

// The word letters a step letter can match, per letter a-z (every step
// reads one of them): itself, and i for l, m for r (before n).
constexpr auto kStepMatches = [] {
  std::array<uint32_t, 26> t{};
  for (char c = 'a'; c <= 'z'; ++c) {
    t[static_cast<size_t>(c - 'a')] = LetterBit(c) | (c == 'l' ? LetterBit('i') : 0) |
                                      (c == 'r' ? LetterBit('m') : 0);
  }
  return t;
}();

// Every letter a step can match.
constexpr uint32_t kAllStepLetters = kOtherLetter - 1;

// What a byte of a token adds to TokenBytes' letters at first: those of
// its table letter, and kMayNotBePlain for a byte that may begin a glyph
// or a numeric reference, which is then looked at again.
constexpr uint32_t kNotPlain = 1u << 31;
constexpr uint32_t kMayNotBePlain = 1u << 30;
constexpr auto kTokenByte = [] {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char m = kMapTo[static_cast<size_t>(c)];
    if (m != 0) t[static_cast<size_t>(c)] = kStepMatches[static_cast<size_t>(m - 'a')];
    if (kGlyphStarts[static_cast<size_t>(c)] || c == '&') t[static_cast<size_t>(c)] |= kMayNotBePlain;
  }
  return t;
}();
static_assert(((kAllStepLetters | kOtherLetter) & (kNotPlain | kMayNotBePlain)) == 0);

// The glyph beginning at `p`, or null, with no regard to where a token is
// cut: a cut can only end a glyph early.
const Glyph* GlyphAt(const char* p) {
  for (const Glyph& g : kGlyphs) {
    if (*p == g.text[0] && std::strncmp(p, g.text, g.length) == 0) return &g;
  }
  return nullptr;
}

// Where a step reads the letter of a byte: the index of its table letter
// (0-25), or 26 (no letter) for a byte the table does not map. Over the
// bytes of a plain token (see TokenBytes) these are the steps' letters.
constexpr auto kByteLetterIndex = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char m = kMapTo[static_cast<size_t>(c)];
    t[static_cast<size_t>(c)] = static_cast<uint8_t>(m != 0 ? m - 'a' : 26);
  }
  return t;
}();
// The same for step letters 'a'-'z' themselves.
constexpr auto kStepLetterIndex = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' : 26);
  }
  return t;
}();

// The bytes of a token from its start as far as they have been read: the
// letters the steps read from them may match (a superset of
// MappedToken::letters_ for the token cut where the reading stopped: a cut
// only takes letters away, as it ends references and glyphs early), and
// whether the token is plain: no glyph and no numeric reference begins at
// any of its bytes, whatever the cut. The steps of a plain token are its
// bytes that the byte table maps, each read as its table letter, so its
// letters are exactly the steps'. The bytes after the last one read are
// only looked at for glyphs and references running on past it; the text
// is NUL-terminated.
class TokenBytes {
 public:
  explicit TokenBytes(const char* begin) : begin_(begin), to_(begin) {}

  // Reads on up to `cut`, or again from the start when `cut` lies before
  // the bytes read.
  void readTo(const char* cut) {
    if (cut < to_) {
      to_ = begin_;
      read_ = 0;
    }
    // Four bytes a round into separate sets: the table reads do not wait
    // on one another.
    uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    const char* b = to_;
    for (; cut - b >= 4; b += 4) {
      r0 |= kTokenByte[static_cast<unsigned char>(b[0])];
      r1 |= kTokenByte[static_cast<unsigned char>(b[1])];
      r2 |= kTokenByte[static_cast<unsigned char>(b[2])];
      r3 |= kTokenByte[static_cast<unsigned char>(b[3])];
    }
    for (; b < cut; ++b) r0 |= kTokenByte[static_cast<unsigned char>(*b)];
    uint32_t read = (r0 | r1) | (r2 | r3);
    if ((read & kMayNotBePlain) != 0) {
      read &= ~kMayNotBePlain;
      for (const char* b = to_; b < cut; ++b) {
        const auto c = static_cast<unsigned char>(*b);
        if ((kTokenByte[c] & kMayNotBePlain) == 0) continue;
        if (c == '&') {
          if (b[1] == '#' && IsDigit(static_cast<unsigned char>(b[2]))) read |= kNotPlain | kAllStepLetters;
        } else if (const Glyph* g = GlyphAt(b)) {
          read |= kNotPlain | kStepMatches[static_cast<size_t>(g->letter - 'a')];
        }
      }
    }
    to_ = cut;
    read_ |= read;
  }
  bool plain() const { return (read_ & kNotPlain) == 0; }
  uint32_t letters() const { return read_ & ~kNotPlain; }

 private:
  const char* const begin_;
  const char* to_;
  uint32_t read_ = 0;  // the letters, and kNotPlain
};

}  // namespace

uint32_t OLFuzzyMatch::letterSet(const std::string& word) {
  uint32_t set = 0;
  for (const char c : word) set |= LetterBit(c);
  return set;
}

void OLFuzzyMatch::MappedToken::assign(const char* token) {
  assign(token, token + std::strlen(token));
}

void OLFuzzyMatch::MappedToken::assign(const char* token, const char* end) {
  steps_.clear();
  // A token takes at most one step a byte: room for them all (and for the
  // next short tokens) is made at once, not by doubling as steps come.
  const size_t bytes = end > token ? static_cast<size_t>(end - token) : 0;
  if (steps_.capacity() < bytes) steps_.reserve(std::max<size_t>(bytes, 64));
  letters_ = 0;
  uint32_t pending = 0;
  // The same reading as process_spamword()'s over the token terminated at
  // `end`: a numeric reference is one step that leaves the walk on the
  // byte after its digits, which is then stepped over; a reference running
  // to the end leaves it on the end.
  const char* p = token;
  while (p < end && *p != 0) {
    auto b = static_cast<unsigned char>(*p);
    const uint8_t k = kByteClass[b];
    if ((k & kGlyphClass) == 0 && b != '&') {
      // Neither a glyph nor a reference: the byte table alone reads it.
      if ((k & kTrickClass) != 0) pending += 90;
      const char m = kMapTo[b];
      if (m != 0) {
        steps_.push_back(Step{pending, m, b, ByteIn(p + 1, end)});
        pending = 0;
        letters_ |= kStepMatches[static_cast<size_t>(m - 'a')];
      }
      ++p;
      continue;
    }
    if (IsTrick(b)) pending += 90;
    const char m = ReadLetterIn(p, end);
    b = ByteIn(p, end);
    if (m != 0) {
      const unsigned char next = b != 0 ? ByteIn(p + 1, end) : 0;
      steps_.push_back(Step{pending, m, b, next});
      pending = 0;
      // An l may stand for i and an r (before n) for m.
      letters_ |= kStepMatches[static_cast<size_t>(m - 'a')];
    }
    if (b != 0) ++p;
  }
  trailingPenalty_ = pending;
}

// The walk advances through the word only by letters that a step stands
// for; every place of the word it passes otherwise costs an error, and so
// does every place left at the end. A place whose letter no step can stand
// for therefore costs one, and the found limit allows `allowedErrors` of
// them. The second reading (taken up at the first error of a word that
// tolerates some) misses at most the one place skipped at that error.
// The count of distinct missing letters is a lower bound of the places.
bool OLFuzzyMatch::mayFind(const MappedToken& token, uint32_t wordLetters, int allowedErrors) {
  uint32_t missing = wordLetters & ~token.letters_;
  if ((missing & (missing - 1)) == 0) return missing == 0 || allowedErrors != 0;
  // Two letters or more are missing: only a word that tolerates as many
  // errors can still be found.
  if (allowedErrors < 2) return false;
  // Clearing as many set bits as it tolerates leaves none.
  for (int k = 0; k < allowedErrors && missing != 0; ++k) missing &= missing - 1;
  return missing == 0;
}

// The walk pairs steps with places of the word in order: a step matches
// the place it stands on (the letter itself, l for i, r before n for m) or
// is passed without a place (noise, the n of an "rn"). Every error passes
// one place without a step of its own (two for a wrong first letter); the
// place skipped when the step matches the next one is paired with that
// step. So a main-reading hit, which makes no more errors than the word
// tolerates, leaves at most that many places unpaired, and a second-reading
// hit (a word tolerating any error, also a negative count) all but one.
// The paired places are a common subsequence of the word and the step
// letters, so the longest one bounds them.
OLFuzzyMatch::Places OLFuzzyMatch::placesOf(const std::string& word, int allowedErrors) {
  Places places;
  const size_t n = word.size();
  if (n > 64) return places;  // no bound
  for (size_t k = 0; k < n; ++k) {
    const char c = word[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c >= 'a' && c <= 'z') places.of[c - 'a'] |= bit;
    if (c == 'i') places.of['l' - 'a'] |= bit;
    if (c == 'm') places.of['r' - 'a'] |= bit;
  }
  places.all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  const int tolerated = allowedErrors == 0 ? 0 : std::max(allowedErrors, 1);
  places.needed = static_cast<int>(n) > tolerated ? static_cast<int>(n) - tolerated : 0;
  return places;
}

bool OLFuzzyMatch::mayAlign(const MappedToken& token, const Places& places) {
  if (places.needed == 0) return true;
  if (token.steps_.size() < static_cast<size_t>(places.needed)) return false;
  // The bit-parallel longest common subsequence: the zero bits of `v`
  // (within the word's places) count the longest run paired so far.
  uint64_t v = ~uint64_t{0};
  for (const MappedToken::Step& s : token.steps_) {
    const uint64_t u = v & places.of[s.letter - 'a'];
    v = (v + u) | (v - u);
  }
  return std::popcount(~v & places.all) >= places.needed;
}

bool OLFuzzyMatch::walk_steps(unsigned* score, const MappedToken& token, const std::string& word,
                              int allowedErrors) {
  WordWalk walk(word, allowedErrors);
  using Step = MappedToken::Step;
  const Step* s = token.steps_.data();
  const Step* const end = s + token.steps_.size();
  for (; s < end && walk.going(); ++s) {
    walk.penalty += s->penalty;
    // The n of an "rn" read as m is the next step's (a plain letter: no
    // penalty of its own nor before it); the walk moves onto it.
    walk.step(s->letter, s->byte, s->next, [&s]() {
      ++s;
      return s->next;
    });
  }
  // Unmapped bytes after the last step cost their tricks when the walk
  // was still going when it reached them.
  if (s == end && walk.going()) walk.penalty += token.trailingPenalty_;
  return walk.finish(score);
}

bool OLFuzzyMatch::process_spamword(unsigned* score, const MappedToken& token,
                                    const std::string& word, int allowedErrors) const {
  if (!mayFind(token, letterSet(word), allowedErrors)) return true;
  if (!mayAlign(token, placesOf(word, allowedErrors))) return true;
  return walk_steps(score, token, word, allowedErrors);
}

int OLFuzzyMatch::WordIndex::classOf(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return 26 + (c - 'A');
  return -1;
}

namespace {

// Bytes the walk may pass over as noise instead of counting an error.
constexpr bool IsNoise(unsigned char c) {
  return c == '+' || c == '%' || c == '<' || c == '&' || c == '[' || c == '(' || c == '|' ||
         c == ':' || c == '!';
}

// The step class of a byte (see WordIndex::kFirstStepClasses). Such a byte is
// read as one step of its table letter: it starts no glyph, no reference
// ("&" is noise) and no noise. As the second step's byte it must also not
// be one a token end moves back over (the end is then past it).
constexpr int StepClass(unsigned char c, bool first) {
  const char m = kMapTo[c];
  if (m == 0 || kGlyphStarts[c] || IsNoise(c) || (!first && kTrailing[c])) return -1;
  if (c == 'L') return 26;
  const int letter = m - 'a';
  return first && !IsAsciiLetter(c) ? 27 + letter : letter;
}

constexpr auto kFirstStepClass = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(StepClass(static_cast<unsigned char>(c), true));
  return t;
}();
constexpr auto kSecondStepClass = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(StepClass(static_cast<unsigned char>(c), false));
  return t;
}();

// The letter of a step class, and whether the byte was "L".
constexpr char StepLetter(int k) {
  return k == 26 ? 'l' : static_cast<char>('a' + (k >= 27 ? k - 27 : k));
}

// Whether the main reading's step of class `k` matches a place holding
// `c`: the letter itself, r for m (the n after it is not asked for, which
// only widens the answer) or l for i from a byte other than "L".
bool StepMatches(int k, char c) {
  const char m = StepLetter(k);
  return m == c || (c == 'm' && m == 'r') || (c == 'i' && m == 'l' && k != 26);
}

// Whether `word` (tolerating `errors`) may be found in a token whose first
// two steps have classes `first` and `second`, by the walk's rules for a
// step that is no noise. The first step matches the first place, or is an
// error: two for an ASCII letter (which also gives the second reading no
// start), one otherwise (the second reading then starts on the first
// place, or the second when the step is that place's letter). The main
// reading goes on while its errors stay within the word's tolerance; it is
// then on the second place, or the third when the step was the second
// place's letter. The second step must then match the main reading's
// place, or the second reading's (for which l stands for i as well),
// unless the main reading has an error left to spend on it.
bool PairMayFind(const std::string& word, int errors, int first, int second) {
  if (StepMatches(first, word[0])) return true;
  const bool letter = first < 27;
  const int cost = letter ? 2 : 1;
  const bool secondReading = !letter && errors != 0;
  const bool mainGoesOn = cost <= errors;
  const size_t skipped = word[1] == StepLetter(first) ? 1 : 0;
  if (mainGoesOn && (cost < errors || StepMatches(second, word[skipped + 1]))) return true;
  if (secondReading) {
    const char m = StepLetter(second);
    const char c = word[skipped];
    if (m == c || (m == 'l' && c == 'i')) return true;
  }
  return false;
}

}  // namespace

OLFuzzyMatch::WordIndex::WordIndex(const WordList& words, bool byFirstLetter)
    : words_(words), byFirstLetter_(byFirstLetter) {
  for (uint32_t i = 0; i < words_.size(); ++i) {
    const std::string& word = words_[i].first;
    const size_t n = word.size();
    if (n < kShortestWord) continue;
    const int g = n >= kLongWord ? 3 : static_cast<int>(n - kShortestWord);
    groups_[g].push_back(i);
    const int errors = words_[i].second;
    const Candidate candidate{i, letterSet(word), errors};
    candidates_[g].words.push_back(candidate);
    const char first = word[0];
    for (int k = 0; k < kClasses; ++k) {
      const unsigned char b = static_cast<unsigned char>(k < 26 ? 'a' + k : 'A' + (k - 26));
      const char m = static_cast<char>(k < 26 ? b : b + ('a' - 'A'));
      // The first byte of the token against the word's first letter: a
      // letter that is neither the word's nor one it may stand for is an
      // error at the first letter, which costs two and ends the search of
      // a word that tolerates at most one.
      const bool possible = (errors != 0 && errors != 1) || first == m ||
                            (first == 'm' && m == 'r') || (first == 'i' && m == 'l' && b != 'L');
      if (possible) {
        byClass_[g][k].words.push_back(candidate);
        triesWords_[k + 1] = true;
      }
    }
    triesWords_[0] = true;  // such a token tries every word of its group
  }
  for (int g = 0; g < 4; ++g) {
    candidates_[g].seal(words_);
    for (CandidateList& list : byClass_[g]) list.seal(words_);
  }
  // The lists by the first two letters, each distinct one kept once, as
  // long as they stay inside their memory bound.
  size_t pairBytes = 0;
  byPairs_ = byFirstLetter_;
  for (int g = 0; g < 4 && byPairs_; ++g) {
    const std::vector<Candidate>& all = candidates_[g].words;
    std::map<std::vector<uint32_t>, uint16_t> kept;
    byPair_[g].assign(static_cast<size_t>(kFirstStepClasses) * kSecondStepClasses, 0);
    std::vector<uint32_t> chosen;
    for (int first = 0; first < kFirstStepClasses; ++first) {
      for (int second = 0; second < kSecondStepClasses; ++second) {
        chosen.clear();
        for (uint32_t j = 0; j < all.size(); ++j) {
          if (PairMayFind(words_[all[j].word].first, all[j].errors, first, second)) {
            chosen.push_back(j);
          }
        }
        const auto [at, added] = kept.emplace(chosen, static_cast<uint16_t>(pairLists_[g].size()));
        if (added) {
          CandidateList list;
          for (const uint32_t j : chosen) list.words.push_back(all[j]);
          list.seal(words_);
          pairBytes += sizeof(CandidateList) + list.words.size() * sizeof(Candidate) +
                       (list.holding.size() + list.tolerating.size()) * sizeof(uint64_t) +
                       list.packs.size() * sizeof(CandidateList::Pack) +
                       list.slots.size() * sizeof(CandidateList::Slot);
          pairLists_[g].push_back(std::move(list));
        }
        byPair_[g][static_cast<size_t>(first) * kSecondStepClasses + second] = at->second;
      }
    }
    pairBytes += byPair_[g].size() * sizeof(uint16_t);
    if (pairBytes > kMaxPairListBytes) byPairs_ = false;
  }
  if (!byPairs_) {
    for (int g = 0; g < 4; ++g) {
      std::vector<uint16_t>().swap(byPair_[g]);
      std::vector<CandidateList>().swap(pairLists_[g]);
    }
  }
}

void OLFuzzyMatch::WordIndex::CandidateList::seal(const WordList& all) {
  masks = (words.size() + 63) / 64;
  holding.assign(27 * masks, 0);
  tolerating.assign(4 * masks, 0);
  letters = 0;
  for (size_t j = 0; j < words.size(); ++j) {
    const uint64_t bit = uint64_t{1} << (j % 64);
    const Candidate& c = words[j];
    letters |= c.letters;
    for (uint32_t rest = c.letters; rest != 0; rest &= rest - 1) {
      holding[j / 64 * 27 + static_cast<size_t>(__builtin_ctz(rest))] |= bit;
    }
    const size_t tolerance = c.errors == 0 ? 0 : c.errors == 1 || c.errors < 0 ? 1 : c.errors == 2 ? 2 : 3;
    tolerating[tolerance * masks + j / 64] |= bit;
  }
  packs.clear();
  slots.assign(words.size(), Slot{});
  size_t shift = 64;  // the next free bit of the last pack
  for (size_t j = 0; j < words.size(); ++j) {
    const std::string& word = all[words[j].word].first;
    const Places places = placesOf(word, words[j].errors);
    if (places.needed == 0) continue;
    const size_t n = word.size();
    // A word fills n bits and its guard bit; one ending at the top bit
    // needs no guard (the carry leaves the pack).
    if (shift + n > 64) {
      packs.emplace_back();
      shift = 0;
    }
    Pack& pack = packs.back();
    for (int c = 0; c < 26; ++c) pack.of[c] |= places.of[c] << shift;
    slots[j] = Slot{places.all << shift, static_cast<uint32_t>(packs.size() - 1),
                    static_cast<uint16_t>(places.needed),
                    static_cast<uint16_t>(static_cast<int>(n) - places.needed)};
    if (shift + n < 64) pack.guards |= uint64_t{1} << (shift + n);
    shift += n + 1;
  }
}

// Inlined into its callers in this file, which call it for most tokens.
__attribute__((always_inline)) inline uint64_t
OLFuzzyMatch::WordIndex::CandidateList::lettersPass(size_t k, uint32_t missing) const {
  // Per word, the count of its letters that are missing, saturating at 3,
  // as three masks (at least one, two, three missing).
  uint64_t one = 0, two = 0, three = 0;
  const uint64_t* const holdingOf = holding.data() + k * 27;
  for (uint32_t rest = missing; rest != 0; rest &= rest - 1) {
    const uint64_t holds = holdingOf[static_cast<unsigned>(__builtin_ctz(rest))];
    three |= two & holds;
    two |= one & holds;
    one |= holds;
  }
  const uint64_t* t = tolerating.data() + k;
  return (t[0] & ~one) | (t[masks] & ~two) | (t[2 * masks] & ~three) | t[3 * masks];
}

void OLFuzzyMatch::scan_line(char* text, size_t length, unsigned* score, const WordList& words,
                             HitMap& hits) const {
  *score = 0;
  if (words.empty() || text == nullptr) return;
  scan_line(text, length, score, WordIndex(words, false), hits);
}

int OLFuzzyMatch::pairAt(const char* p) {
  const int first = kFirstStepClass[static_cast<unsigned char>(p[0])];
  if (first < 0) return -1;
  // The second step is read at the next byte the walk does not pass
  // over: bytes that stand for no letter and start no glyph take no step.
  // None of them is a tag mark, so the token's end lies past that byte.
  const char* q = p + 1;
  while (*q != 0 && kMapTo[static_cast<unsigned char>(*q)] == 0 &&
         !kGlyphStarts[static_cast<unsigned char>(*q)]) {
    ++q;
  }
  const int second = kSecondStepClass[static_cast<unsigned char>(*q)];
  return second < 0 ? -1 : first * WordIndex::kSecondStepClasses + second;
}

const OLFuzzyMatch::WordIndex::CandidateList& OLFuzzyMatch::candidatesAt(const WordIndex& index,
                                                                        int g, int tokenClass,
                                                                        int pair) {
  if (!index.byFirstLetter_) return index.candidates_[g];
  if (pair >= 0 && index.byPairs_) {
    return index.pairLists_[g][index.byPair_[g][static_cast<size_t>(pair)]];
  }
  return tokenClass < 0 ? index.candidates_[g] : index.byClass_[g][tokenClass];
}

void OLFuzzyMatch::try_group(char* p, unsigned gate, const WordIndex& index, int g,
                             const WordIndex::CandidateList& list, unsigned* score,
                             HitMap& hits) const {
  const std::vector<WordIndex::Candidate>& tried = list.words;
  if (tried.empty()) {
    // Every word of the group would be tried and missed: the last one
    // leaves 0.
    *score = 0;
    return;
  }
  // Each word starts from 0, so the score left is the last word's.
  unsigned last = 0;
  for (const WordIndex::Candidate& c : tried) {
    const auto& entry = index.words_[c.word];
    unsigned found = 0;
    last = 0;
    if (process_spamword(&found, gate, p, entry.first, entry.second)) continue;
    last = found;
    found_word(entry, p, found, hits);
  }
  // A group's last word not tried here cannot be found: it leaves 0.
  *score = tried.back().word == index.groups_[g].back() ? last : 0;
}

void OLFuzzyMatch::found_word(const std::pair<std::string, int>& entry, const char* token,
                              unsigned found, HitMap& hits) const {
  log.log(kLogDebug, "Found word :%s:, numErrors :%d:, token :%s: score %d\n",
          entry.first.c_str(), entry.second, token, static_cast<int>(found));
  hits[entry.first] = static_cast<int>(found);
}

bool OLFuzzyMatch::select_words(const WordIndex::CandidateList& list, uint32_t tokenLetters,
                                const unsigned char* steps, size_t count,
                                const uint8_t* letterIndex, uint64_t* selected) {
  // The letter test of mayFind() for 64 words at a time, then the order
  // bound of mayAlign() for the words that pass: one bit-parallel pass
  // over the step letters for each pack holding one of them.
  constexpr size_t kKept = 16;
  uint64_t kept[kKept];
  uint64_t keptDone = 0;  // the packs of `kept` computed
  std::vector<uint64_t> more;  // per further pack: its value, then 1 once computed
  const auto aligned = [&](const WordIndex::CandidateList::Slot& slot) {
    if (slot.needed == 0) return true;
    uint64_t* v;
    bool done;
    if (slot.pack < kKept) {
      v = &kept[slot.pack];
      done = (keptDone >> slot.pack & 1) != 0;
      keptDone |= uint64_t{1} << slot.pack;
    } else {
      if (more.empty()) more.resize(2 * list.packs.size());
      v = &more[2 * slot.pack];
      done = v[1] != 0;
      v[1] = 1;
    }
    if (!done) {
      const WordIndex::CandidateList::Pack& pack = list.packs[slot.pack];
      const uint64_t open = ~pack.guards;
      uint64_t x = open;
      // A byte that reads no letter matches no place and leaves x as it is.
      for (size_t i = 0; i < count; ++i) {
        const uint64_t u = x & pack.of[letterIndex[steps[i]]];
        x = ((x + u) | (x - u)) & open;
      }
      *v = x;
    }
    // popcount(~*v & mask) >= needed: at most `spare` bits of the mask
    // are set in *v.
    uint64_t unpaired = *v & slot.mask;
    for (unsigned k = slot.spare; k != 0 && unpaired != 0; --k) unpaired &= unpaired - 1;
    return unpaired == 0;
  };
  const uint32_t missing = list.letters & ~tokenLetters;
  uint64_t any = 0;
  for (size_t k = 0; k < list.masks; ++k) {
    uint64_t chosen = 0;
    for (uint64_t rest = list.lettersPass(k, missing); rest != 0; rest &= rest - 1) {
      const int bit = __builtin_ctzll(rest);
      if (aligned(list.slots[k * 64 + static_cast<size_t>(bit)])) chosen |= uint64_t{1} << bit;
    }
    selected[k] = chosen;
    any |= chosen;
  }
  return any != 0;
}

void OLFuzzyMatch::walk_selected(const char* p, const char* cut, const WordIndex& index, int g,
                                 const WordIndex::CandidateList& list, const uint64_t* selected,
                                 const MappedToken& mapped, unsigned* score, HitMap& hits) const {
  const std::vector<WordIndex::Candidate>& tried = list.words;
  // Each word starts from 0, so the score left is the last word's: that
  // of the last word walked when it is the last one tried, else 0.
  unsigned last = 0;
  size_t lastWalked = tried.size();
  for (size_t k = 0; k < list.masks; ++k) {
    for (uint64_t rest = selected[k]; rest != 0; rest &= rest - 1) {
      const size_t j = k * 64 + static_cast<size_t>(__builtin_ctzll(rest));
      const auto& entry = index.words_[tried[j].word];
      unsigned found = 0;
      lastWalked = j;
      last = 0;
      if (walk_steps(&found, mapped, entry.first, entry.second)) continue;
      last = found;
      found_word(entry, std::string(p, cut).c_str(), found, hits);
    }
  }
  // A group's last word not walked cannot be found: it leaves 0.
  *score = lastWalked == tried.size() - 1 && tried.back().word == index.groups_[g].back() ? last : 0;
}

void OLFuzzyMatch::scan_line(char* text, size_t length, unsigned* score, const WordIndex& index,
                             HitMap& hits) const {
  *score = 0;
  if (index.empty() || text == nullptr) return;
  // The notes of the prepared scan count positions in 32 bits.
  if (index.byFirstLetter_ && length < UINT32_MAX) {
    scan_prepared(text, length, score, index, hits);
    return;
  }
  // The plain scan: every start walks its own stretch of the text again.
  char* const textEnd = text + length;
  char* p = start_token(text);
  for (int starts = 0; p != nullptr && *p != 0 && p < textEnd && starts < kMaxTokenStarts; ++starts) {
    char* ends[4] = {};
    next_token(p, &ends[0], &ends[1], &ends[2], &ends[3]);
    const int tokenClass = index.byFirstLetter_ ? WordIndex::classOf(static_cast<unsigned char>(*p))
                                                : -1;
    char* end = nullptr;
    const char* tricksEnd = p;
    unsigned tricks = 0;
    for (int g = 0; g < 4; ++g) {
      if (ends[g] != nullptr) end = ends[g];
      if (end == nullptr) continue;
      const char saved = *end;
      *end = 0;
      const size_t tokenLength = static_cast<size_t>(end - p);
      const bool lengthDiffers = g < 3 ? tokenLength != kShortestWord + static_cast<size_t>(g)
                                       : tokenLength <= kLongWord - 1;
      // The tricks of the bytes up to this end, carried on from the last
      // group's end when this one lies beyond it.
      if (end < tricksEnd) {
        tricksEnd = p;
        tricks = 0;
      }
      for (; tricksEnd < end; ++tricksEnd) {
        if ((kByteClass[static_cast<unsigned char>(*tricksEnd)] & kTrickClass) != 0) tricks += 90;
      }
      const unsigned gate = tricks + (lengthDiffers ? 10 : 0);
      if (gate > *score && !index.groups_[g].empty()) {
        try_group(p, gate, index, g, candidatesAt(index, g, tokenClass, pairAt(p)), score, hits);
      }
      *end = saved;
    }
    if (*score == kMaxScore) break;
    p = start_token(skip_to_space(p));
  }
}

void OLFuzzyMatch::scan_prepared(const char* text, size_t length, unsigned* score,
                                 const WordIndex& index, HitMap& hits) const {
  const char* const textEnd = text + length;
  LineWalk walk(text, length);
  MappedToken mapped;
  std::vector<uint64_t> selected;    // the words each group walks, per mask
  std::string stepLetters;           // the step letters of the token `mapped` holds
  const char* mappedFrom = nullptr;  // the token `mapped` holds
  const char* mappedTo = nullptr;
  const char* p = StartToken(text);
  // Reads the token from `p` to `cut` into `mapped` unless it holds it:
  // groups whose ends agree share one reading.
  const auto readMapped = [&](const char* cut) {
    if (mappedFrom == p && mappedTo == cut) return;
    mapped.assign(p, cut);
    mappedFrom = p;
    mappedTo = cut;
    const size_t count = mapped.steps_.size();
    stepLetters.resize(count);
    char* const out = stepLetters.data();
    for (size_t k = 0; k < count; ++k) out[k] = mapped.steps_[k].letter;
  };
  for (int starts = 0; *p != 0 && p < textEnd && starts < kMaxTokenStarts; ++starts) {
    const int tokenClass = WordIndex::classOf(static_cast<unsigned char>(*p));
    // A start that tries no word changes nothing unless a score is left to
    // clear: its ends are not looked for.
    if (*score != 0 || index.triesWords_[tokenClass + 1]) {
      const char* ends[4];
      walk.ends(p, ends);
      const char* end = nullptr;
      // The token's bytes, read on as the groups' ends move on.
      TokenBytes bytes(p);
      // The classes of its first two steps, found once for all groups.
      constexpr int kPairUnknown = -2;
      int pair = kPairUnknown;
      for (int g = 0; g < 4; ++g) {
        if (ends[g] != nullptr) end = ends[g];
        if (end == nullptr || index.groups_[g].empty()) continue;
        const size_t tokenLength = static_cast<size_t>(end - p);
        const bool lengthDiffers = g < 3 ? tokenLength != kShortestWord + static_cast<size_t>(g)
                                         : tokenLength <= kLongWord - 1;
        const unsigned gate = 90u * walk.tricks(p, end) + (lengthDiffers ? 10u : 0u);
        if (gate <= *score) continue;
        if (pair == kPairUnknown) pair = pairAt(p);
        const WordIndex::CandidateList& list = candidatesAt(index, g, tokenClass, pair);
        const char* const cut = p + tokenLength;
        bytes.readTo(cut);
        selected.resize(list.masks);
        // A token of plain bytes is chosen from without reading its steps,
        // which are its mapped bytes; any other token first has its letter
        // test made with what its bytes may stand for, a superset of what
        // its steps read, and only then is read.
        bool any;
        if (bytes.plain()) {
          any = select_words(list, bytes.letters(), reinterpret_cast<const unsigned char*>(p),
                             tokenLength, kByteLetterIndex.data(), selected.data());
        } else {
          any = false;
          const uint32_t missing = list.letters & ~bytes.letters();
          for (size_t k = 0; k < list.masks && !any; ++k) any = list.lettersPass(k, missing) != 0;
          if (any) {
            readMapped(cut);
            any = select_words(list, mapped.letters_,
                               reinterpret_cast<const unsigned char*>(stepLetters.data()),
                               stepLetters.size(), kStepLetterIndex.data(), selected.data());
          }
        }
        if (!any) {
          // No word would be walked: the group leaves 0.
          *score = 0;
          continue;
        }
        readMapped(cut);
        walk_selected(p, cut, index, g, list, selected.data(), mapped, score, hits);
      }
    }
    if (*score == kMaxScore) break;
    p = StartToken(SkipToSpace(p));
  }
}

void OLFuzzyMatch::find_spam_words(const std::string& text, const WordList& words,
                                   HitMap& hits) const {
  if (words.empty()) return;
  find_spam_words(text, WordIndex(words, false), hits);
}

void OLFuzzyMatch::find_spam_words(const std::string& text, const WordIndex& words,
                                   HitMap& hits) const {
  const size_t length = std::strlen(text.c_str());
  unsigned score = 0;
  if (words.empty()) return;
  // The prepared scan leaves the text as it is: it needs no copy.
  if (words.byFirstLetter_ && length < UINT32_MAX) {
    scan_prepared(text.c_str(), length, &score, words, hits);
    return;
  }
  std::vector<char> copy(text.c_str(), text.c_str() + length + 1);
  scan_line(copy.data(), length, &score, words, hits);
}

const char* OLFuzzyMatch::find_needle(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  const size_t n = std::strlen(needle);
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  for (const char* t = text;; ++t) {
    size_t k = 0;
    while (k < n && t[k] != 0 &&
           lower(static_cast<unsigned char>(t[k])) == lower(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == n) return t;
    if (*t == 0) return nullptr;
  }
}

}  // namespace Orlinde
