// OLAddressList: an offset list keyed by mail address, the common part of
// the sender list (OLSenderRep) and the recipient list (OLRcptRep).
//
// A key is a full address ("local@domain") or a bare domain that covers
// every address of that domain and of its subdomains; the value is a signed
// 32-bit offset. Keys are stored lower-cased.
//
// Disk mode: records go to a constant database under scrambled keys, each
// list with its own key prefix, so that an address listed as sender and as
// recipient keeps both offsets; a lookup that misses in memory goes on in
// that file. The sender list owns the database writer, the recipient list
// and the sender-IP list borrow it (`cdbWriter`) while it is open.
//
// Thread safety: none of its own. Changes happen on the spare rule copy
// during a reload (one thread); lookups on the current copy under that
// copy's read lock.
#ifndef ORLINDE_ENGINE_REPUTATION_OLADDRESSLIST_H_
#define ORLINDE_ENGINE_REPUTATION_OLADDRESSLIST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/oloffsetlist.h"

namespace Orlinde {

class OLAddressList : public OLOffsetList {
 public:
  // True with the offset when the address, or (for a key with "@") its
  // domain or a parent of it, is listed. `exactOnly` never walks.
  bool getOffset(std::string key, int32_t& offset, bool exactOnly) const;
  // The negated offset of the first listed address in vector order, with
  // that address (as passed) in `matched`; 0 with `matched` = "none" when
  // none is listed.
  int32_t checkAddresses(const std::vector<std::string>& addresses, std::string& matched,
                         bool exactOnly) const;

 protected:
  explicit OLAddressList(const char* diskPrefix) : OLOffsetList(diskPrefix) {}
  ~OLAddressList() = default;

 private:
  bool getOffsetCDB(const std::string& key, int32_t& offset, bool exactOnly) const;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLADDRESSLIST_H_
