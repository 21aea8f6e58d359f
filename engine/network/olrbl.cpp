// OLRbl: the server list, the IP and domain lists, the country table and
// the host callbacks. Query preparation is in olrbl_query.cpp, answer
// evaluation in olrbl_answers.cpp.
#include "network/olrbl.h"

#include <arpa/inet.h>

#include <algorithm>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrblnode.h"

namespace Orlinde {

namespace {

// Changes only A to Z and ignores the locale; bytes of other characters stay as they are.
void AsciiLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A dotted IPv4 address of four decimal numbers 0..255, host order.
bool ParseAddress(const std::string& text, uint32_t& out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// A prefix length: decimal digits with a value 0..32.
bool ParsePrefix(const std::string& text, uint32_t& out) {
  // The limit of two characters keeps the sum at 99 or less, so it cannot overflow; it also
  // refuses "032".
  if (text.empty() || text.size() > 2) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 32) return false;
  out = v;
  return true;
}

// The country table of the answers' country octet: the sixteen most
// frequent sources first, then the ISO 3166 codes in order, "00" at 250.
constexpr const char* kCountries[] = {
    "us", "kr", "cn", "ru", "br", "fr", "de", "tr", "ro", "mx", "jp", "es", "tw", "ua", "pl", "gb",
    "a1", "a2", "ad", "ae", "af", "ag", "ai", "al", "am", "an", "ao", "ap", "aq", "ar", "as", "at",
    "au", "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "bj", "bl", "bm", "bn",
    "bo", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl",
    "cm", "co", "cr", "cu", "cv", "cx", "cy", "cz", "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg",
    "eh", "er", "et", "eu", "fi", "fj", "fk", "fm", "fo", "ga", "gd", "ge", "gf", "gg", "gh", "gi",
    "gl", "gm", "gn", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht",
    "hu", "id", "ie", "il", "im", "in", "io", "iq", "ir", "is", "it", "je", "jm", "jo", "ke", "kg",
    "kh", "ki", "km", "kn", "kp", "kw", "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt",
    "lu", "lv", "ly", "ma", "mc", "md", "me", "mf", "mg", "mh", "mk", "ml", "mm", "mn", "mo", "mp",
    "mq", "mr", "ms", "mt", "mu", "mv", "mw", "my", "mz", "na", "nc", "ne", "nf", "ng", "ni", "nl",
    "no", "np", "nr", "nu", "nz", "om", "pa", "pe", "pf", "pg", "ph", "pk", "pm", "pn", "pr", "ps",
    "pt", "pw", "py", "qa", "re", "rs", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh", "si", "sj",
    "sk", "sl", "sm", "sn", "so", "sr", "st", "sv", "sy", "sz", "tc", "td", "tf", "tg", "th", "tj",
    "tk", "tl", "tm", "tn", "to", "tt", "tv", "tz", "ug", "um", "uy", "uz", "va", "vc", "ve", "vg",
    "vi", "vn", "vu", "wf", "ws", "ye", "yt", "za", "zm", "zw", "00"};
// A code's position is its number in the answers, "us" being 0 and "00" being 250. The check
// catches a wrong count but not a changed order, so codes must not be moved or inserted in
// between.
static_assert(sizeof kCountries / sizeof kCountries[0] == 251, "codes for 0..250");

}  // namespace

// ---- servers ----

bool OLRbl::create_servers(const std::string& setting, bool append) {
  ExclusiveGuard hold(*this);
  if (!append) servers_.clear();
  // parse() works on the member list and sameOffset_ themselves, which is why the exclusive lock
  // stays held while the text is parsed.
  return OLRblServer::parse(servers_, setting, OLMakerZones::kOwnSuffix, sameOffset_, &log_);
}

bool OLRbl::containsServer(const std::string& text) {
  SharedGuard hold(*this);
  return std::any_of(servers_.begin(), servers_.end(), [&](const OLRblServer& s) {
    // A case-sensitive match on part of the name. An empty text matches every server, so the
    // result is then true whenever the list is not empty.
    return s.name.find(text) != std::string::npos;
  });
}

void OLRbl::setSkipTopEntry(const std::string& text, bool flag) {
  ExclusiveGuard hold(*this);
  for (OLRblServer& s : servers_) {
    // The same partial match as in containsServer, so one call may change several servers; when
    // none matches, nothing happens.
    if (s.name.find(text) != std::string::npos) s.skipTop = flag;
  }
}

size_t OLRbl::serverCount() {
  SharedGuard hold(*this);
  return servers_.size();
}

std::vector<OLRblServer> OLRbl::servers() {
  SharedGuard hold(*this);
  // The copy is made under the lock. Callers may walk it freely, but they do not see later
  // changes, and changing it has no effect here.
  return servers_;
}

bool OLRbl::sameOffset() {
  SharedGuard hold(*this);
  return sameOffset_;
}

// ---- IP lists ----

std::vector<OLRbl::IpRange>* OLRbl::rangesOf(int type) {
  // Only the address of a member is picked, which needs no lock; reading or changing the list
  // behind the pointer does.
  switch (type) {
    case kBlocked: return &blockedRanges_;
    case kApproved: return &approvedRanges_;
    case kIgnored: return &ignoredRanges_;
    case kLblSkipped: return &skippedRanges_;
    default: return nullptr;
  }
}

std::vector<OLRbl::IpRange> OLRbl::parseIpRanges(int type, const std::string& text) {
  std::vector<std::string> entries;
  OLUtils::split(entries, text, ",", false, false);
  std::vector<IpRange> ranges;
  for (std::string& entry : entries) {
    OLUtils::trim(entry);
    if (entry.empty()) continue;
    IpRange r;
    // A malformed entry costs only itself: it is logged and the others still count. A failed parse
    // may leave `r` half filled, but it is then not stored.
    if (parseIpRange(entry, r)) {
      ranges.push_back(r);
    } else {
      log_.log(kLogWarning, "Block-list IP entry \"%s\" of list type %d skipped\n",
               entry.c_str(), type);
    }
  }
  return ranges;
}

bool OLRbl::addIpRanges(int type, const std::string& text) {
  // Parsed before locking, so look-ups wait only for the insertion.
  const std::vector<IpRange> ranges = parseIpRanges(type, text);
  ExclusiveGuard hold(*this);
  // For a type without a list the parsed ranges are dropped and the result is still true, whereas
  // setIpRanges returns false.
  if (std::vector<IpRange>* list = rangesOf(type)) {
    list->insert(list->end(), ranges.begin(), ranges.end());
  }
  return true;
}

bool OLRbl::setIpRanges(int type, const std::string& text) {
  if (rangesOf(type) == nullptr) return false;
  std::vector<IpRange> ranges = parseIpRanges(type, text);
  ExclusiveGuard hold(*this);
  // The type was checked above, so the pointer is not null. The old ranges end up in the local
  // vector and are freed after the lock is released.
  rangesOf(type)->swap(ranges);
  return true;
}

bool OLRbl::parseIpRange(const std::string& entry, IpRange& r) {
  std::string startText = entry, endText, prefixText;
  bool haveEnd = false, havePrefix = false;
  if (const size_t dash = entry.find('-'); dash != std::string::npos) {
    startText = entry.substr(0, dash);
    endText = entry.substr(dash + 1);
    haveEnd = true;
  } else if (const size_t slash = entry.find('/'); slash != std::string::npos) {
    startText = entry.substr(0, slash);
    prefixText = entry.substr(slash + 1);
    havePrefix = true;
  }
  OLUtils::trim(startText);
  OLUtils::trim(endText);
  OLUtils::trim(prefixText);

  if (startText == "0.0.0.0" || startText == "0.0.0" || startText == "0.0" || startText == "0") {
    r.start = 0;
  } else if (!ParseAddress(startText, r.start) || r.start == 0) {
    return false;
  }
  r.end = r.start;
  if (havePrefix) {
    uint32_t prefix = 0;
    if (!ParsePrefix(prefixText, prefix)) return false;
    // Shifted in 64 bits: a 32-bit shift by 32 (prefix 0) is undefined.
    const uint32_t hostBits = static_cast<uint32_t>(0xFFFFFFFFull >> prefix);
    r.start &= ~hostBits;
    r.end = r.start | hostBits;
  } else if (haveEnd) {
    // Both ends belong to the range, so an end equal to the start is accepted and a lower one is
    // refused.
    if (!ParseAddress(endText, r.end) || r.end < r.start) return false;
  }
  return true;
}

bool OLRbl::clearIpRanges(int type) {
  // kLblSkipped is refused here although rangesOf knows it; that list is emptied by setIpRanges
  // with an empty text.
  if (type != kBlocked && type != kApproved && type != kIgnored) return false;
  ExclusiveGuard hold(*this);
  rangesOf(type)->clear();
  return true;
}

bool OLRbl::isIpInList(int type, const std::string& address) {
  if (rangesOf(type) == nullptr) return false;
  SharedGuard hold(*this);
  // The search itself takes no lock, so code that already holds one can call it directly.
  return ipInListLocked(type, address);
}

bool OLRbl::ipInListLocked(int type, const std::string& address) {
  const std::vector<IpRange>* list = rangesOf(type);
  if (list == nullptr) return false;
  const uint32_t value = OLUtils::ip2int(address);
  for (const IpRange& r : *list) {
    // For the ignored list the value 0 matches at the first range, whatever that range covers. An
    // empty ignored list matches nothing, since the test sits inside the loop.
    if ((r.start <= value && value <= r.end) || (type == kIgnored && value == 0)) {
      log_.log(kLogDebug, "FOUND ip :%s: in list type %d, start %u, end %u\n", address.c_str(),
               type, r.start, r.end);
      return true;
    }
  }
  return false;
}

std::vector<OLRbl::IpRange> OLRbl::ipRanges(int type) {
  SharedGuard hold(*this);
  const std::vector<IpRange>* list = rangesOf(type);
  return list != nullptr ? *list : std::vector<IpRange>();
}

// ---- domain lists ----

std::vector<std::string>* OLRbl::domainsOf(int type) {
  // There is no domain list for kLblSkipped, so it gets null like an unknown type.
  switch (type) {
    case kBlocked: return &blockedDomains_;
    case kApproved: return &approvedDomains_;
    case kIgnored: return &ignoredDomains_;
    default: return nullptr;
  }
}

std::vector<std::string> OLRbl::parseDomains(const std::string& text) {
  std::vector<std::string> entries;
  OLUtils::split(entries, text, ",", false, false);
  std::vector<std::string> domains;
  for (std::string& entry : entries) {
    OLUtils::trim(entry);
    // One leading "@" is removed, so "@Example.com" is stored as "example.com". This comes before
    // the empty test so that a lone "@" is dropped.
    if (!entry.empty() && entry[0] == '@') entry.erase(0, 1);
    if (entry.empty()) continue;
    // Look-ups lower-case only the name they are given, so entries must be stored in lower case to
    // match.
    AsciiLower(entry);
    domains.push_back(std::move(entry));
  }
  return domains;
}

bool OLRbl::addDomains(int type, const std::string& text) {
  const std::vector<std::string> domains = parseDomains(text);
  ExclusiveGuard hold(*this);
  if (std::vector<std::string>* list = domainsOf(type)) {
    list->insert(list->end(), domains.begin(), domains.end());
  }
  return true;
}

bool OLRbl::setDomains(int type, const std::string& text) {
  if (domainsOf(type) == nullptr) return false;
  std::vector<std::string> domains = parseDomains(text);
  ExclusiveGuard hold(*this);
  domainsOf(type)->swap(domains);
  return true;
}

bool OLRbl::clearDomains(int type) {
  ExclusiveGuard hold(*this);
  std::vector<std::string>* list = domainsOf(type);
  if (list == nullptr) return false;
  list->clear();
  return true;
}

bool OLRbl::isDomainInList(int type, const std::string& domain) {
  SharedGuard hold(*this);
  const std::vector<std::string>* list = domainsOf(type);
  if (list == nullptr) return false;
  std::string text = domain;
  AsciiLower(text);
  bool hit = false;
  for (;;) {
    if (std::find(list->begin(), list->end(), text) != list->end()) {
      log_.log(kLogTrace, "FOUND domain :%s: in list type %d\n", domain.c_str(), type);
      // The loop goes on after a hit, so every matching level is logged; the result does not
      // change any more.
      hit = true;
    }
    const size_t dot = text.find('.');
    if (dot == std::string::npos) break;
    text.erase(0, dot + 1);
    // Parents are tried only while they contain a dot: "a.b.example.com" is followed by
    // "b.example.com" and "example.com", but not "com". A name without a dot is still compared
    // once, as given.
    if (text.find('.') == std::string::npos) break;
  }
  return hit;
}

// ---- countries ----

std::string OLRbl::getCountryMapping(uint32_t index) {
  // The index is unsigned, so the upper bound is enough: 250 gives "00", 251 an empty string.
  if (index >= sizeof kCountries / sizeof kCountries[0]) return std::string();
  return kCountries[index];
}

// ---- host callbacks ----

void OLRbl::setNetworkCallback(void (*callback)(void*), void* user) {
  ExclusiveGuard hold(*this);
  // Function and user pointer change under one lock, so networkCallbackPair cannot return a new
  // function with an old pointer.
  networkCallback_ = callback;
  networkUser_ = user;
}

void OLRbl::networkCallbackPair(void (*&callback)(void*), void*& user) {
  SharedGuard hold(*this);
  // Both are copied out, so the caller can run the callback after the lock has been released.
  callback = networkCallback_;
  user = networkUser_;
}

}  // namespace Orlinde
