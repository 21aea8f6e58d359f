// OLFuzzyMatch: finds listed spam words in a text when they are written
// with tricks: digits and signs for letters, ISO-8859-1 look-alikes, HTML
// numeric character references, glyph pairs such as "/\" for a, letters
// split by blanks, dots or commas, inserted noise and a few typing errors.
// Each listed word carries the number of errors it tolerates. A found word
// gets a trick score from 0 to 99 (90 per non-letter, 50 for "rn" read as
// m, 10 for an l-like glyph read as i, 50 once when errors were needed).
// A correctly spelt word is never reported: the matcher only looks at
// tokens that carry more tricks than the last score.
//
// Texts are NUL-terminated byte strings; the walk never reads past the NUL.
//
// Thread safety: the matcher keeps no state between calls (only its log);
// find_spam_words() never writes to the text (a scan that changes bytes
// works on its own copy). One object serves one scan; separate objects may
// run concurrently.
#ifndef ORLINDE_ENGINE_RULES_OLFUZZYMATCH_H_
#define ORLINDE_ENGINE_RULES_OLFUZZYMATCH_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Orlinde {

class OLLog;

class OLFuzzyMatch {
 public:
  // A listed word (lower case) with the number of errors it tolerates.
  using WordList = std::vector<std::pair<std::string, int>>;
  // Word -> score of its last finding.
  using HitMap = std::map<std::string, int>;

  // Highest trick score; reaching it ends a scan.
  static constexpr unsigned kMaxScore = 99;
  // Token starts examined per text.
  static constexpr int kMaxTokenStarts = 100;
  // Shortest word length that is looked for; words of kLongWord bytes or
  // more form one group.
  static constexpr size_t kShortestWord = 4;
  static constexpr size_t kLongWord = 7;

  // Where the letters a step reads can stand in a word: per step letter
  // a-z, one bit per place of the word (up to 64 places) that the letter
  // matches: its own places, and also those of i for l and of m for r.
  struct Places {
    uint64_t of[26] = {};
    uint64_t all = 0;  // one bit per place
    int needed = 0;    // places a walk hit matches at least (0: no bound)
  };
  // A word list prepared for scanning: the words grouped by length as
  // scan_line() tries them and, within each group, the words that can be
  // found in a token beginning with each ASCII letter. A word tolerating
  // no more than one error is never found in such a token unless its own
  // first letter is the token's (or "m" for "r", "i" for "l"), so it is
  // not tried there; the answers are those of the whole list. Built once
  // per word list; read-only afterwards, so threads may share it.
  //
  // A token whose first two steps are each one byte read as one letter
  // (no glyph, reference or noise byte; bytes standing for no letter
  // between them take no step) tries only the words those steps leave
  // findable: a wrong first step costs an error (two for an ASCII letter,
  // which also rules out the second reading), and the second step must
  // then match the next place, or the second reading's, unless the word
  // still has an error to spare.
  //
  // A prepared list is scanned with one walk over the text: the letter
  // and trick counts, breaks and tag marks are noted once per byte and the
  // token ends of every start are read from them, and a start at which no
  // word can be tried (and no score is left to clear) is passed over
  // without looking for its ends. The words a token walks are chosen by
  // the letter test and the order bound before its steps are read: over
  // its bytes when no glyph or numeric reference begins at any of them
  // (its steps are then its mapped bytes), else over its steps once the
  // letters its bytes may stand for have let some word through. A list
  // prepared with `byFirstLetter` false is scanned the plain way, walking
  // again from every start.
  class WordIndex {
   public:
    WordIndex() = default;
    // `byFirstLetter` false: every token tries every word of its group.
    explicit WordIndex(const WordList& words, bool byFirstLetter = true);
    bool empty() const { return words_.empty(); }

   private:
    friend class OLFuzzyMatch;
    // Token classes: the 26 lower-case letters, 26 upper-case letters.
    static constexpr int kClasses = 52;
    static int classOf(unsigned char firstByte);

    // A word as a token tries it: its index in words_, its letterSet()
    // and the errors it tolerates.
    struct Candidate {
      uint32_t word;
      uint32_t letters;
      int errors;
    };

    // The words a token of one class tries in one group, in list order;
    // the same in masks of 64 words for the letter test of many words at
    // once: per letter (bit of letterSet()) the words holding it, per
    // tolerance (0; 1 or below 0; 2; more) the words tolerating it; and
    // packed for the order bound of mayAlign(): the places of several words
    // side by side in 64-bit packs (each word's places followed by a zero
    // guard bit that takes the carry out of its top place), so that one
    // bit-parallel pass over a token's steps gives the longest common
    // subsequence of every word of a pack.
    struct CandidateList {
      struct Pack {
        // Per step letter, the places it matches; of[26], for no letter,
        // is none.
        uint64_t of[27] = {};
        uint64_t guards = 0;   // the guard bits
      };
      // Where a word's places lie: `mask` in pack `pack`; `needed` 0 means
      // no bound (the word is always walked). `spare` is the places of the
      // mask the order bound may leave unpaired (its bits less `needed`):
      // the bound holds when at most that many bits of the mask remain set
      // after the pass, which a few cleared low bits tell without counting
      // them all.
      struct Slot {
        uint64_t mask = 0;
        uint32_t pack = 0;
        uint16_t needed = 0;
        uint16_t spare = 0;
      };
      std::vector<Candidate> words;
      std::vector<uint64_t> holding;     // [mask * 27 + letter]
      std::vector<uint64_t> tolerating;  // [tolerance * masks + mask]
      size_t masks = 0;
      uint32_t letters = 0;              // the letters any word holds
      std::vector<Pack> packs;
      std::vector<Slot> slots;           // per word of `words`
      // Fills the masks and the packs from `words`; `all` is the index's
      // word list.
      void seal(const WordList& all);
      // The words of mask `k` that pass the letter test of mayFind() for a
      // token lacking the letters `missing` (of `letters`).
      uint64_t lettersPass(size_t k, uint32_t missing) const;
    };

    WordList words_;
    std::vector<uint32_t> groups_[4];                  // word indexes per group
    CandidateList candidates_[4];                      // the same as candidates
    CandidateList byClass_[4][kClasses];               // candidates per class
    // The step classes of the bytes of a token's first two steps when each
    // is read as one letter through the byte table: for the second byte the letter
    // (0-25), 26 for "L" (which never stands for i); for the first byte
    // the same, and 27 + the letter for a byte that is no ASCII letter.
    // -1 for a byte that takes no such step.
    static constexpr int kFirstStepClasses = 53;
    static constexpr int kSecondStepClasses = 27;
    // The candidates of a token by the step classes of its first two
    // steps, [group][first * kSecondStepClasses + second]: an index into
    // pairLists_[group], where equal lists are kept once.
    std::vector<uint16_t> byPair_[4];
    std::vector<CandidateList> pairLists_[4];
    // Whether the lists by the first two steps are kept: a large word list
    // has so many distinct ones that their memory (every rule copy holds an
    // index) outweighs the walks they save; tokens then take the lists of
    // their first byte's class, which find the same words.
    bool byPairs_ = false;
    // Whether a token of a class (index 0: a first byte that is no ASCII
    // letter, then classOf() + 1) tries any word of any group.
    bool triesWords_[kClasses + 1] = {};
    bool byFirstLetter_ = true;

   public:
    // Most bytes the lists by the first two steps may take in one index.
    static constexpr size_t kMaxPairListBytes = size_t{2} << 20;
    // Whether tokens choose their candidates by their first two steps.
    bool byPairs() const { return byPairs_; }
  };

  // A token read once for all the words tried on it: the steps of the
  // per-word walk that read a letter (glyphs, the byte tables and numeric
  // references resolved), each with the byte the walk then stands on, the
  // byte after it and the trick penalty of the bytes since the step before,
  // and the set of word letters any step can stand for. Words then walk the
  // steps instead of the bytes, and a word too few of whose places the
  // steps can match in order is passed over without a walk. Reused from
  // token to token, it keeps its storage.
  class MappedToken {
   public:
    // Reads the NUL-terminated `token`.
    void assign(const char* token);
    // Reads the token [token, end) of a NUL-terminated text as assign()
    // reads it terminated at `end`.
    void assign(const char* token, const char* end);

   private:
    friend class OLFuzzyMatch;
    struct Step {
      uint32_t penalty;  // tricks of this step's first byte and of the
                         // unmapped bytes before it
      char letter;
      unsigned char byte;  // the byte the walk stands on after the step
      unsigned char next;  // the byte after it (0 at the end)
    };
    std::vector<Step> steps_;
    uint32_t trailingPenalty_ = 0;  // tricks of unmapped bytes after the last step
    uint32_t letters_ = 0;          // letterSet() of what the steps can match
  };

  // One bit per letter a-z that `word` holds (bit 26: any other byte).
  static uint32_t letterSet(const std::string& word);

  // The places of `word` for a word tolerating `allowedErrors`.
  static Places placesOf(const std::string& word, int allowedErrors);
  // False proves that the walk of the word misses the token: a walk hit
  // matches all places of the word in order but as many as the word
  // tolerates (one for the second reading), so the longest run of places
  // that the token's steps match in order is at least `needed` long.
  static bool mayAlign(const MappedToken& token, const Places& places);

  explicit OLFuzzyMatch(OLLog& log);

  OLFuzzyMatch(const OLFuzzyMatch&) = delete;
  OLFuzzyMatch& operator=(const OLFuzzyMatch&) = delete;

  // The letter the bytes at `p` stand for (glyph pairs first, then the
  // byte table), 0 when none. `p` must point into a NUL-terminated text.
  static char mapto(const char* p);
  // As mapto() with the narrower table of bytes that may begin a token.
  static char canbegin(const char* p);
  // The first position at or after `p` that canbegin() maps, or the
  // terminating NUL; null for null.
  static char* start_token(char* p);
  // The first position at or after `p` that canbegin() does not map.
  static char* skip_to_space(char* p);
  // 90 times the bytes of `token` that are neither ASCII letters, 0xAE nor
  // an apostrophe.
  static unsigned compute_spamtricks(const char* token);
  // Sets end4 ... end7 to the end of the shortest stretch from `begin`
  // (ending at a break: white space, NUL, "." or ",") that holds more than
  // 3, 4, 5 and 6 letters; null where none does. Nothing is written for an
  // empty text.
  static void next_token(char* begin, char** end4, char** end5, char** end6, char** end7);
  // Looks for `word` (tolerating `allowedErrors`) in `token`. Returns false
  // when found, after raising *score to the word's score (at most 99) when
  // that is higher; true when not found. `gate` has no effect.
  bool process_spamword(unsigned* score, unsigned gate, const char* token,
                        const std::string& word, int allowedErrors) const;
  // The same answer for the token that `token` was assigned from: the
  // letter test, the order bound (mayAlign()), then the walk over its steps.
  bool process_spamword(unsigned* score, const MappedToken& token, const std::string& word,
                        int allowedErrors) const;
  // Scans `text` (NUL-terminated, `length` bytes; bytes are changed during
  // the call and restored) for the words and records each found word with
  // its score in `hits`. *score starts at 0 and ends at the last score.
  void scan_line(char* text, size_t length, unsigned* score, const WordList& words,
                 HitMap& hits) const;
  void scan_line(char* text, size_t length, unsigned* score, const WordIndex& words,
                 HitMap& hits) const;
  // scan_line over a private copy of `text` (up to its first NUL byte).
  void find_spam_words(const std::string& text, const WordList& words, HitMap& hits) const;
  void find_spam_words(const std::string& text, const WordIndex& words, HitMap& hits) const;
  // The first position of `needle` in `text` ignoring ASCII case, or null.
  static const char* find_needle(const char* text, const char* needle);

 private:
  // scan_line() over a list prepared by first letter, with one walk over
  // the text for the token ends of all starts.
  void scan_prepared(const char* text, size_t length, unsigned* score, const WordIndex& index,
                     HitMap& hits) const;
  // The words of `list` (candidates of one group) that the token at `p`
  // (terminated by the caller) tries, with its gate value; *score as
  // scan_line() leaves it after the group.
  void try_group(char* p, unsigned gate, const WordIndex& index, int group,
                 const WordIndex::CandidateList& list, unsigned* score, HitMap& hits) const;
  // Logs a found word and records it in `hits`.
  void found_word(const std::pair<std::string, int>& entry, const char* token, unsigned found,
                  HitMap& hits) const;
  // The words of `list` that a token may be found as, one mask of
  // `selected` per mask of the list: those that pass the letter test for a
  // token whose steps may match `tokenLetters` and the order bound over
  // its steps' letters, given as the `count` bytes at `steps` and read
  // through `letterIndex` (0-25 for a - z, 26 for a byte that is no step).
  // False when there are none.
  static bool select_words(const WordIndex::CandidateList& list, uint32_t tokenLetters,
                           const unsigned char* steps, size_t count, const uint8_t* letterIndex,
                           uint64_t* selected);
  // Walks the `selected` words of `list` over the steps of `mapped`, read
  // from the token [p, cut); *score as try_group() leaves it.
  void walk_selected(const char* p, const char* cut, const WordIndex& index, int group,
                     const WordIndex::CandidateList& list, const uint64_t* selected,
                     const MappedToken& mapped, unsigned* score, HitMap& hits) const;
  // The classes of the first two steps of a token beginning at `p`, as an
  // index of WordIndex::byPair_, or -1 when they take no such step.
  static int pairAt(const char* p);
  // The candidates of group `g` for a token whose first byte has class
  // `tokenClass` (-1: every word of the group) and whose first two steps
  // have pairAt() `pair`.
  static const WordIndex::CandidateList& candidatesAt(const WordIndex& index, int g,
                                                      int tokenClass, int pair);
  // Whether a word with `wordLetters` (letterSet()) and `allowedErrors`
  // may be found in `token`: false proves that the walk misses it.
  static bool mayFind(const MappedToken& token, uint32_t wordLetters, int allowedErrors);
  // process_spamword() over the steps of `token`.
  static bool walk_steps(unsigned* score, const MappedToken& token, const std::string& word,
                         int allowedErrors);

  OLLog& log;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLFUZZYMATCH_H_
