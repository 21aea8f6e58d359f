// OLSenderRep: the sender reputation list of a rule copy (records "from" of
// data set 11, else 7): an address offset list (OLAddressList). During
// scoring checkAddresses on the message's senders answers the negated stored
// offset.
//
// The sender list also owns the database and the merged data-set file that
// it shares with the sender-IP list (OLSenderIpRep) and the recipient list
// (OLRcptRep) of the same data set.
//
// Thread safety: as OLAddressList (the rule copy's lock).
#ifndef ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_

#include <memory>
#include <string>

#include "reputation/oladdresslist.h"

namespace Orlinde {

class OLLog;
class OLRcptRep;
class OLSenderIpRep;

class OLSenderRep : public OLAddressList {
 public:
  explicit OLSenderRep(OLLog& log) : OLAddressList("from:"), log_(log) {}

  // Sets disk mode and creates the shared database at `path`; lends its
  // writer to `ipList` and `rcptList`; writes the sender entries, then the
  // sender-IP list's and the recipient list's; finishes the file. False when
  // the file cannot be created.
  bool toCdb(const std::string& path, OLSenderIpRep& ipList, OLRcptRep& rcptList);
  // Sets disk mode and starts the shared database at `path` for a load that
  // streams its records into it; the lists given (either may be null) are
  // put in disk mode and borrow the writer until finishCdb. False when the
  // file cannot be created.
  bool beginCdb(const std::string& path, OLSenderIpRep* ipList, OLRcptRep* rcptList);
  // Completes the database; the writer is released (and the borrowers'
  // pointers must no longer be used) in every case.
  bool finishCdb();
  // Writes the merged data-set file of the three lists: "+,from,..." per
  // sender, "+,sip,offset,first,last" per range (narrow ranges, then wide),
  // "+,rcpt,..." per recipient.
  bool phpSerOffsets(const std::string& path, const OLSenderIpRep& ipList,
                     const OLRcptRep& rcptList);

 private:
  OLLog& log_;
  std::unique_ptr<OLCdb::cdb_make> ownWriter_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_
