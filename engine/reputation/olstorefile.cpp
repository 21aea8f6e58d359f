/*
 * Reads text and files in pieces of bounded size and turns decimal text into 64-bit numbers. The
 * two piece functions cut by the same rule, one over a string already in memory and one over a
 * file read block by block. Of the two number readers, parseInt64 rejects anything that is not
 * entirely a number, while leadingInt64 takes what it can and saturates.
 */
#include "reputation/olstorefile.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include "foundation/olutils.h"

namespace Orlinde {

namespace OLStoreFile {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Bytes read from a file per block.
constexpr size_t kBlockSize = 4096;

}  // namespace

Clock systemClock() {
  return [] { return static_cast<int64_t>(std::time(nullptr)); };
}

// With maxPiece 3, "ab\ncdef" is cut into "ab\n", "cde" and "f". A line of exactly maxPiece bytes
// leaves its line feed to be a piece of its own.
void forEachPiece(std::string_view text, size_t maxPiece,
                  const std::function<void(std::string_view)>& fn) {
  // A limit of 0 would never advance `pos`, and the loop would not end.
  if (maxPiece == 0) maxPiece = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t room = std::min(maxPiece, text.size() - pos);
    const size_t lf = text.substr(pos, room).find('\n');
    const size_t len = lf == std::string_view::npos ? room : lf + 1;
    fn(text.substr(pos, len));
    pos += len;
  }
}

bool forEachPieceOfFile(const std::string& path, size_t maxPiece,
                        const std::function<void(std::string_view)>& fn) {
  if (maxPiece == 0) maxPiece = 1;
  FILE* raw = nullptr;
  if (OLUtils::olfopen_s(&raw, path.c_str(), "rb") != 0 || raw == nullptr) return false;
  std::unique_ptr<FILE, FileCloser> file(raw);
  // The unfinished piece carried from one block to the next; never longer
  // than maxPiece, as a full piece is handed on at once.
  std::string pending;
  pending.reserve(maxPiece);
  char block[kBlockSize];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof block, file.get());
    for (size_t i = 0; i < n; ++i) {
      pending.push_back(block[i]);
      if (block[i] == '\n' || pending.size() >= maxPiece) {
        fn(pending);
        pending.clear();
      }
    }
    if (n < sizeof block) break;
  }
  // A short block means either end of file or a read error, and only ferror tells them apart. The
  // bytes still pending are handed on in both cases.
  const bool failed = std::ferror(file.get()) != 0;
  if (!pending.empty()) fn(pending);
  return !failed;
}

bool parseInt64(std::string_view text, int64_t& value) {
  // from_chars accepts a leading '-' but not a '+', so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-1" is not a number.
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The end check rejects trailing characters: "12x" parses 12 but stops before the end, and
  // `value` stays unchanged.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = out;
  return true;
}

int64_t leadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Accumulates towards the sign so the most negative value is reachable.
    if (negative) {
      // Tested before the multiplication, as signed overflow is undefined. At -922337203685477580
      // a further digit 8 still fits and gives exactly the minimum, while 9 saturates.
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace OLStoreFile

}  // namespace Orlinde
