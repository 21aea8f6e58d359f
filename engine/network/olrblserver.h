// OLRblServer: one DNS block-list server (a zone answering A look-ups of IP
// addresses or domains) with the score offset each answer means, and the
// parser of the server settings ("zone:response:offset,..." as in rbl_list,
// lbl_list and dnsbl_list).
//
// Plain values: one thread at a time per object. The block-list family that
// holds a server vector (OLRbl) guards it with its own lock.
#ifndef ORLINDE_ENGINE_NETWORK_OLRBLSERVER_H_
#define ORLINDE_ENGINE_NETWORK_OLRBLSERVER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;

class OLRblServer {
 public:
  // An empty server: no name, no responses, not own, skipTop false.
  explicit OLRblServer(OLLog* log = nullptr) : log(log) {}

  // Parses `setting` (entries "name[:response[:offset]]" separated by
  // commas) into `servers`, merging with the servers already there: an
  // entry whose name is already present adds its response to that server
  // (replacing the offset of an equal response) and sets its `own` flag.
  //
  // Per entry: blanks around the entry and each field are removed; the
  // name is lower-cased after `own` is decided (the name as written ends
  // with `ownSuffix`, byte for byte; an empty suffix marks nothing own); an
  // empty response is "*"; an empty offset is 100. An entry with an empty
  // name is ignored. An entry that does not parse (a name with blanks or
  // control bytes or longer than 253 bytes, a response that is neither "*"
  // nor a dotted IPv4 address, an offset that is not a signed 32-bit decimal
  // number) is skipped with a log line at kLogWarning; the rest applies.
  // Responses are stored in dotted form without leading zeros.
  //
  // `sameOffsetOut` becomes true, and false as soon as two accepted entries
  // carry different offsets. Always returns true.
  static bool parse(std::vector<OLRblServer>& servers, const std::string& setting,
                    const std::string& ownSuffix, bool& sameOffsetOut, OLLog* log);

  // Whether some response's offset o has low <= o <= high.
  bool hasOffsetInRange(int32_t low, int32_t high) const;

  // Logs the server at level 0: its name, then one line per response in
  // map order. Returns true.
  bool print() const;

  std::string name;                          // the zone, lower-cased
  std::map<std::string, int32_t> responses;  // dotted answer or "*" -> offset
  int32_t own = 0;     // 1: answers carry their offset in the last octet
  bool skipTop = false;  // IP look-ups skip a message's first address
  OLLog* log = nullptr;  // not owned; may be null
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLRBLSERVER_H_
