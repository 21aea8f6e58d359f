#include "network/olrblnode.h"

#include <cstring>

#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// True when `name` ends with "." followed by `zone`, compared byte for byte;
// a name equal to the zone itself has no label before it and does not.
bool inZone(const std::string& name, const char* zone) {
  const size_t zoneLength = std::strlen(zone);
  if (name.size() < zoneLength + 1) return false;
  const size_t dot = name.size() - zoneLength - 1;
  return name[dot] == '.' && name.compare(dot + 1, zoneLength, zone) == 0;
}

}  // namespace

OLRblNode::OLRblNode(const std::string& text, const std::string& server, int32_t kind_,
                     int32_t type, const std::string& extra, OLLog* log_,
                     OLLuaMachine* luaMachine_)
    : log(log_),
      squery(text),
      sextra(extra),
      sserver(server),
      kind(kind_),
      qtype(type),
      address(0xFFFFFFFFu),
      luaMachine(luaMachine_),
      dnsServer(0xFFFFFFFFu) {
  OLUtils::trim(squery);
  switch (kind) {
    case kAsGiven:
      sname = squery;
      // A name under one of the maker's zones belongs to that zone, whatever
      // server the caller passed; the tests go from the newest zone down.
      for (const char* zone :
           {OLMakerZones::kProtocol, OLMakerZones::kOlderIp, OLMakerZones::kDomainZone}) {
        if (inZone(sname, zone)) {
          sserver = zone;
          break;
        }
      }
      break;
    case kReversedIp:
      OLUtils::reverseIp(sname, squery);
      sname += '.';
      sname += sserver;
      qtype = kTypeA;
      break;
    case kTextInZone:
      sname = squery + "." + sserver;
      qtype = kTypeA;
      break;
    default:
      break;
  }
}

}  // namespace Orlinde
