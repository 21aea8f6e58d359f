// OLBlockApprove: the host-maintained block, approve, restrict-to-me and
// approved-recipient lists of the configuration directory.
//
// The files are read by the reputation layer; until that is attached the
// lists stay empty, so no sender is approved or blocked and no recipient is
// listed.
//
// Safe for concurrent use: lookups take the inherited lock shared.
#ifndef ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_
#define ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_

#include <set>
#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLBlockApprove : public OLThreadSafe {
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

  OLBlockApprove() = default;
  // Reloads the lists from the files of `confdir` under the lock. Returns
  // false: the files are not read yet and the lists stay empty.
  bool init(const std::string& confdir);
  // kApproved when one of the lower-cased addresses is approved, else
  // kBlocked when one is blocked, else kNeither.
  int checkBA(const std::vector<std::string>& addresses);
  // 1 when one of the recipients is listed, else 0.
  int checkRestrictToMe(const std::vector<std::string>& recipients);
  int checkApprovedRcpt(const std::vector<std::string>& recipients);

 private:
  static bool anyListed(const std::set<std::string>& list,
                        const std::vector<std::string>& addresses);

  // All guarded by the inherited lock.
  std::set<std::string> approved_;
  std::set<std::string> blocked_;
  std::set<std::string> restrictToMe_;
  std::set<std::string> approvedRcpt_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLBLOCKAPPROVE_H_
