#include "reputation/olblockapprove.h"

#include <atomic>
#include <utility>

#include "foundation/olutils.h"
#include "reputation/olstorefile.h"

namespace Orlinde {

namespace {

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// The entry of one line piece, or an empty view when the piece holds none.
std::string_view entryOf(std::string_view piece) {
  while (!piece.empty() && isLineSpace(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isLineSpace(piece.back())) piece.remove_suffix(1);
  if (piece.empty() || piece.front() == '#') return {};
  size_t end = 0;
  while (end < piece.size() && !isLineSpace(piece[end]) && piece[end] != '\0') ++end;
  piece = piece.substr(0, end);
  if (!piece.empty() && (piece.front() == '@' || piece.front() == '.')) piece.remove_prefix(1);
  return piece;
}

// Walks `key` (an address, lower-cased) through its levels: the whole key,
// then for a key with '@' the text after the first '@' and each text after a
// later '.'. Calls `hit(level)` for each level; stops when it returns a
// non-zero answer and returns that answer, or 0 after the last level.
template <typename Hit>
int walkLevels(std::string_view key, Hit&& hit) {
  if (const int answer = hit(key)) return answer;
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return 0;
  std::string_view suffix = key.substr(at + 1);
  for (;;) {
    if (const int answer = hit(suffix)) return answer;
    const size_t dot = suffix.find('.');
    if (dot == std::string_view::npos) return 0;
    suffix.remove_prefix(dot + 1);
  }
}

}  // namespace

OLBlockApprove::ReadSlot& OLBlockApprove::mySlot() {
  // Threads take the slots in turn as they first check; a thread keeps its
  // slot (in every instance).
  static std::atomic<unsigned> nextSlot{0};
  thread_local const unsigned slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kReadSlots;
  return slots_[slot];
}

void OLBlockApprove::parseText(std::string_view text, EntrySet& out) {
  OLStoreFile::forEachPiece(text, kMaxLinePiece, [&out](std::string_view piece) {
    const std::string_view entry = entryOf(piece);
    if (!entry.empty()) out.insert(lowered(entry));
  });
}

int OLBlockApprove::parseBA(const std::string& path, EntrySet& out) {
  EntrySet read;
  const bool opened =
      OLStoreFile::forEachPieceOfFile(path, kMaxLinePiece, [&read](std::string_view piece) {
        const std::string_view entry = entryOf(piece);
        if (!entry.empty()) read.insert(lowered(entry));
      });
  if (!opened && read.empty()) return 0;
  // A read error part-way keeps the entries read before it.
  out.merge(read);
  return 1;
}

int OLBlockApprove::init(const std::string& confdir) {
  // The files are read without the lock; checks keep answering from the
  // old lists meanwhile and see the new ones all at once.
  const std::string base = confdir + OLUtils::dir_separator();
  EntrySet blocked, approved, restrict, rcpts;
  parseBA(base + kBlockedFile, blocked);
  parseBA(base + kApprovedFile, approved);
  parseBA(base + kRestrictToMeFile, restrict);
  parseBA(base + kApprovedRcptFile, rcpts);
  for (ReadSlot& slot : slots_) slot.lock.Claim(OLThreadSafe::kExclusive);
  blockedSenders_.swap(blocked);
  approvedSenders_.swap(approved);
  restrictToMe_.swap(restrict);
  approvedRcpts_.swap(rcpts);
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->lock.Release(OLThreadSafe::kExclusive);
  // The old lists are released here, after the lock.
  return 1;
}

int OLBlockApprove::checkBA(const std::vector<std::string>& addresses, bool senderAuthenticated) {
  OLThreadSafe::SharedGuard hold(mySlot().lock);
  for (const std::string& address : addresses) {
    const std::string key = lowered(address);
    const int answer = walkLevels(key, [&](std::string_view level) {
      if (senderAuthenticated && approvedSenders_.find(level) != approvedSenders_.end()) return kApproved;
      if (blockedSenders_.find(level) != blockedSenders_.end()) return kBlocked;
      return kNeither;
    });
    if (answer != kNeither) return answer;
  }
  return kNeither;
}

int OLBlockApprove::checkOne(const EntrySet& list, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    const std::string key = lowered(address);
    const int answer =
        walkLevels(key, [&](std::string_view level) { return list.find(level) != list.end() ? 1 : 0; });
    if (answer != 0) return 1;
    // An address without '@' that is not listed ends the check.
    if (key.find('@') == std::string::npos) return 0;
  }
  return 0;
}

int OLBlockApprove::checkApprovedRcpt(const std::vector<std::string>& recipients) {
  OLThreadSafe::SharedGuard hold(mySlot().lock);
  return checkOne(approvedRcpts_, recipients);
}

int OLBlockApprove::checkRestrictToMe(const std::vector<std::string>& recipients) {
  OLThreadSafe::SharedGuard hold(mySlot().lock);
  return checkOne(restrictToMe_, recipients);
}

}  // namespace Orlinde
