// OLBlockApprove: the four address lists a site keeps as plain text files in
// the engine's configuration directory: blocked senders ("blockedsenders"),
// approved senders ("approvedsenders"), approved recipients ("approvedrcpt")
// and the site's own addresses for the restrict-to-me rule
// ("orlindeme.txt").
//
// List file format, read line by line in pieces of at most kMaxLinePiece
// bytes (a longer line counts as several lines): blanks, tabs, CRs and LFs
// are trimmed from both ends; empty lines and lines starting with '#' are
// skipped; only the first word counts (it ends at the first blank, tab, CR,
// LF or NUL); one leading '@' or '.' is dropped; the rest is lower-cased
// (ASCII) and added, duplicates collapsing. An entry holding '@' matches
// that one address; any other entry is a domain and matches the domain and
// all its subdomains.
//
// Safe for concurrent use. The lists are guarded by kReadSlots reader/writer
// locks: a check takes one of them shared (chosen by its thread, so checks
// on different threads rarely touch the same lock's cache line), and init()
// takes all of them exclusive, in ascending order, only to swap in the
// lists it built outside the locks. A check therefore never sees a
// half-loaded list, and checks scale with the number of threads.
#ifndef ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_
#define ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLBlockApprove {
 public:
  // Verdicts of checkBA.
  static constexpr int kNeither = 0;
  static constexpr int kApproved = 1;
  static constexpr int kBlocked = 2;

  // Files of the configuration directory that hold the lists.
  static constexpr const char* kBlockedFile = "blockedsenders";
  static constexpr const char* kApprovedFile = "approvedsenders";
  static constexpr const char* kRestrictToMeFile = "orlindeme.txt";
  static constexpr const char* kApprovedRcptFile = "approvedrcpt";

  // Longest piece of a list line read at once, in bytes (line feed included).
  static constexpr size_t kMaxLinePiece = 1022;

  // Hash of a list entry that also takes views, so the suffix walk looks
  // entries up without copying them.
  struct EntryHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A list: lower-case entries.
  using EntrySet = std::unordered_set<std::string, EntryHash, std::equal_to<>>;

  OLBlockApprove() = default;
  OLBlockApprove(const OLBlockApprove&) = delete;
  OLBlockApprove& operator=(const OLBlockApprove&) = delete;

  // Reloads all four lists from the files of `confdir` (directory + "/" +
  // file name). A file that cannot be opened leaves its list empty. Returns
  // 1 always.
  int init(const std::string& confdir);

  // Adds the entries of the list file `path` to `out`. Returns 0 when the
  // file cannot be opened (`out` unchanged), else 1.
  static int parseBA(const std::string& path, EntrySet& out);
  // Adds the entries of the list text `text` (a whole file's content) to
  // `out`.
  static void parseText(std::string_view text, EntrySet& out);

  // The sender check, address by address in the given order: the address
  // lower-cased, then (for an address with '@') the text after the '@' and
  // each parent domain of it. At each level the approved list answers first
  // (kApproved), then the blocked list (kBlocked); so a blocked subdomain
  // beats an approved parent domain, and an address in both lists is
  // approved. An address without '@' is compared whole and the walk goes on
  // with the next address. kNeither when no address hits.
  //
  // `senderAuthenticated`: the sender is authenticated for the message (SPF
  // pass for its domain, or a valid DKIM signature aligned with it). Without
  // it the approved list is not consulted, since anybody can write an
  // approved address into a message; the blocked list always counts.
  // Callers whose addresses differ in authentication call once per address,
  // in order, and stop at the first answer other than kNeither.
  int checkBA(const std::vector<std::string>& addresses, bool senderAuthenticated);
  // 1 when one of the recipients hits the approved recipients (same walk
  // over one list), else 0.
  int checkApprovedRcpt(const std::vector<std::string>& recipients);
  // 1 when one of the recipients hits the site's own addresses, else 0.
  int checkRestrictToMe(const std::vector<std::string>& recipients);

 private:
  static constexpr int kReadSlots = 16;
  struct alignas(64) ReadSlot {
    OLThreadSafe lock;
  };
  // The calling thread's slot.
  ReadSlot& mySlot();

  // 1 when one of `addresses` hits `list` by the recipient walk, else 0.
  static int checkOne(const EntrySet& list, const std::vector<std::string>& addresses);

  std::array<ReadSlot, kReadSlots> slots_;
  // All guarded by slots_: read under any one slot held shared, written
  // under all slots held exclusive.
  EntrySet blockedSenders_;
  EntrySet approvedSenders_;
  EntrySet approvedRcpts_;
  EntrySet restrictToMe_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_
