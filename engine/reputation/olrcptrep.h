// OLRcptRep: the recipient reputation list of a rule copy (records "rcpt"
// of data set 11, else 7): an address offset list (OLAddressList). The
// engine's approved-recipient check approves a message when checkAddresses
// answers non-zero for its recipients.
//
// Its disk records go to the sender list's database, through the writer it
// borrows from OLSenderRep::toCdb.
//
// Thread safety: as OLAddressList (the rule copy's lock).
#ifndef ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_

#include "reputation/oladdresslist.h"

namespace Orlinde {

class OLRcptRep : public OLAddressList {
 public:
  OLRcptRep() : OLAddressList("rcpt:") {}
  // Sets disk mode and writes every entry through the borrowed writer.
  // True. Called by OLSenderRep::toCdb while the shared file is open.
  bool toCdb();
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_
