// OLEditDistance: recognises disguised spellings of listed spam words. It
// holds the spam dictionary of one rule copy, two 256-entry maps that fold
// look-alike bytes (digits, signs, ISO-8859-1 accented letters) onto
// letters, a tokenizer that also reassembles spaced-out words, and the
// normalised edit distance of Marzal and Vidal (the smallest ratio of edit
// cost to edit-path length) over words cut at 20 bytes.
//
// Thread safety: the dictionary and thresholds are set while the rule copy
// is filled (one thread). Afterwards lookup(), NEDistance(),
// containsSpammy() and Tokenize() only read the object and are safe for
// concurrent use; each thread keeps its own distance table.
#ifndef ORLINDE_ENGINE_RULES_OLEDITDISTANCE_H_
#define ORLINDE_ENGINE_RULES_OLEDITDISTANCE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Orlinde {

class OLEditDistance {
 public:
  // Bytes of each word that take part in a distance.
  static constexpr int kMaxWordLength = 20;
  // Limit of the distance stage of lookup(): distances below it match.
  static constexpr double kLookupDistance = 0.17;
  // Default limit of containsSpammy() (distance <= limit is spammy).
  static constexpr double kDefaultThreshold = 0.333334;
  // Consecutive one- or two-byte tokens that Tokenize() joins into a word.
  static constexpr int kSpacedOutRun = 6;
  // Rows of the folding tables: the first byte of a row is the letter (0:
  // drop the byte), the others the bytes folded onto it; 0 ends a row.
  static constexpr int kFoldRows = 27;
  static constexpr int kFoldRowBytes = 30;
  static const unsigned char m_listUnique[kFoldRows][kFoldRowBytes];
  static const unsigned char m_listLiteUnique[kFoldRows][kFoldRowBytes];

  // Empty dictionary, threshold 0.333334, both maps built.
  OLEditDistance();
  ~OLEditDistance();

  void setThreshold(double value) { threshold = value; }
  double getThreshold() const { return threshold; }
  void setPenaltyThreshold(int32_t value) { penaltyThreshold = value; }
  int32_t getPenaltyThreshold() const { return penaltyThreshold; }

  // Build `uniqueMap` and `liteMap` from their tables.
  void CreateUniqueChars();
  void CreateLiteUniqueChars();
  // Appends one word to the dictionary (duplicates allowed).
  void CreateSpamDictionary(const std::string& word);
  // Removes every dictionary word.
  void clearDictionary();
  const std::vector<std::string>& getDictionary() const { return dictionary; }

  // The smallest of three values (the first of two equal ones).
  static float minimum(float a, float b, float c);
  // Normalised edit distance in [0, 1]: 1 when either word is empty, 0 for
  // equal words; otherwise computed over the first 20 bytes of each.
  static double NEDistance(const std::string& x, const std::string& y);

  // Appends to `tokens` every maximal run of bytes not in `separators`
  // that `tokens` does not hold yet, and, for every six consecutive tokens
  // of one or two bytes, their concatenation (a new run starts with the
  // sixth). Spaced-out words such as "v i a g r a" so come back whole.
  static void Tokenize(const std::string& text, std::vector<std::string>& tokens,
                       const std::string& separators);

  // Whether `token` is a disguised dictionary word. Stages: glyph-pair
  // rewrites ("/\" to a, "rn" to m, ...), exact match, the form folded with
  // `uniqueMap` (cleanedWord), with `useLite` the form folded with
  // `liteMap` (deeplyCleanedWord) and then with doubled letters collapsed,
  // with `useDistance` a distance below 0.17 to that form. foundWord
  // receives the matched word; obfuscationIndex counts the tricks seen.
  bool lookup(const std::string& token, std::string& foundWord, std::string& cleanedWord,
              std::string& deeplyCleanedWord, int& obfuscationIndex, bool useLite,
              bool useDistance) const;

  // False only when lookup() with `useDistance` false cannot find `token`:
  // every form lookup() compares is made of bytes the token holds, their
  // folds and glyph letters, and is no longer than the token, so a word
  // needing a byte none of those give, or longer than the token, is not
  // found. True for every token when the dictionary's words have too many
  // different byte sets to screen them. Also false, whatever the screen,
  // for a token with too many bytes that both maps keep: every form is at
  // least that many bytes less what the glyph rewrites and the dropped
  // doubles can take away (lengthSlack_), longer than every word. The
  // forms are the token with its glyphs rewritten, its fold with each map
  // and the deep fold less doubles: each form's byte set and length (a
  // range for the last) follow from the rewritten token's bytes, and a
  // token is also turned away when no word has one of those byte sets
  // with a length its form can have.
  bool mayMatch(std::string_view token) const;

  // True when some word of `list` is within the threshold of `word`.
  bool containsSpammy(const std::vector<std::string>& list, const std::string& word) const;
  // True when some word of `list` is within the threshold of some blank-
  // separated token of `text`.
  bool containsSpammy(const std::string& text, const std::vector<std::string>& list) const;
  // True when some blank-separated token of `text` is within the threshold
  // of `word`.
  bool containsSpammy(const std::string& text, const std::string& word) const;

  const unsigned char* getUniqueMap() const { return uniqueMap; }
  const unsigned char* getLiteMap() const { return liteMap; }

 private:
  static void buildMap(unsigned char map[256], const unsigned char table[kFoldRows][kFoldRowBytes]);
  bool inDictionary(const std::string& word) const;
  // The screen bit of a byte: one per lower-case letter, the other bytes
  // share the rest.
  static uint64_t screenBit(unsigned char b);
  // Fills producible_ and formBits_ from the maps.
  void buildScreen();
  // The second stage of mayMatch() for a token the byte-set stage let
  // through: false when no form of the token can be a word (formBits_,
  // setLengths_). With `rewrite`, the forms are those of the token with
  // its glyphs rewritten as lookup() rewrites them; without, those of
  // `token` as it stands.
  bool formsMayMatch(std::string_view token, bool rewrite) const;
  // Enters a word's byte set and length in setLengths_.
  void addSetLength(uint64_t bits, size_t length);
  // The lengths (lengthMask_ form) of the words whose byte set is `bits`.
  uint64_t lengthsOf(uint64_t bits) const;
  // Empties the screen's sets.
  void clearScreenSets();
  // The first dictionary word whose distance to `form` is below
  // kLookupDistance, into `foundWord`; false when there is none.
  bool withinDistance(const std::string& form, std::string& foundWord) const;

  // The bits (screenBit) of the bytes a word holds within its first
  // kMaxWordLength bytes, and that prefix's length: what withinDistance()
  // needs to set most words aside without computing their distance.
  struct DistanceKey {
    uint64_t bits;
    uint32_t length;
  };
  static DistanceKey distanceKey(std::string_view word);
  // True when the distance of two words with these keys is surely not
  // below kLookupDistance.
  static bool tooFar(const DistanceKey& a, const DistanceKey& b);

  std::vector<std::string> dictionary;
  std::vector<DistanceKey> distanceKeys_;  // one per dictionary word, same order
  std::unordered_set<std::string> dictionarySet_;  // the same words, for exact look-ups
  // Bit n set: some word has n bytes (bit 63: 63 or more). A candidate of
  // another length is no word without hashing it.
  uint64_t lengthMask_ = 0;
  // The screen of mayMatch(): per byte, the bits of every byte a form may
  // hold for it (itself, its folds, the letters of glyphs it begins); per
  // different byte set of the words, that set's bits and its shortest
  // word. Each set is kept under its key, the one of its bits least
  // common in text (screenKey()); a token can hold only sets whose key it
  // holds, so only those are tested. Beyond kMaxScreenSets sets the screen
  // lets every token through.
  static constexpr size_t kMaxScreenSets = 4096;
  struct ScreenSet {
    uint64_t bits;
    size_t shortest;
  };
  static int screenKey(uint64_t bits);
  uint64_t producible_[256] = {};
  std::vector<ScreenSet> screenSets_[64];  // by key
  uint64_t screenKeys_ = 0;                // bit k: screenSets_[k] is not empty
  size_t screenSetCount_ = 0;
  size_t shortestWord_ = SIZE_MAX;  // the smallest of the sets' shortest words
  size_t longestWord_ = 0;          // the longest dictionary word
  // Per byte, 1 when both maps keep it (image not 0), else 0; and the most
  // bytes of that kind the forms of a token can lack against the token:
  // what the glyph rewrites can take away plus one per letter for the
  // dropped doubles (buildScreen()).
  unsigned char keptByBoth_[256] = {};
  size_t lengthSlack_ = 0;
  bool screenOpen_ = false;
  // Per byte: its screen bit as it stands and as each map folds it (0 when
  // the map drops it), 1 in the low half of `kept` when uniqueMap keeps it
  // and in the high half when liteMap does, its glyph first-byte bit and
  // the first-byte bits of the glyphs it is the second byte of: one table
  // read a byte gives every form's byte set and length, and whether a
  // glyph's first two bytes stand together.
  struct FormBits {
    uint64_t raw;
    uint64_t unique;
    uint64_t lite;
    uint64_t kept;
    uint16_t glyph;
    uint16_t glyphSecond;
  };
  FormBits formBits_[256] = {};
  // Every different byte set of the words (screenBit over all their bytes)
  // with the lengths of its words (lengthMask_ form), open addressing in
  // an array of a power-of-two size; a free entry has no length bit.
  struct SetLengths {
    uint64_t bits;
    uint64_t lengths;
  };
  std::vector<SetLengths> setLengths_;
  size_t setLengthCount_ = 0;
  double threshold = kDefaultThreshold;
  // Set by the engine (5); read back by the obfuscation checks.
  int32_t penaltyThreshold = 5;
  unsigned char uniqueMap[256] = {};
  unsigned char liteMap[256] = {};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLEDITDISTANCE_H_
