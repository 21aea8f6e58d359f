/*
 * Turns a comma-separated block-list setting, with entries of the form name:response:offset, into
 * servers that each map expected responses to score offsets. Parsing checks and normalizes the
 * parts of an entry before touching the list, so a refused entry leaves no trace but a log line.
 * Entries with the same zone name merge into one server. The query code later tests the stored
 * offsets against a score range to decide whether a server is worth asking.
 */
#include "network/olrblserver.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// A DNS name is at most 253 bytes in text form (RFC 1035, 2.3.4).
constexpr size_t kMaxZoneName = 253;
constexpr int32_t kDefaultOffset = 100;

// Zone names are compared byte for byte, both when entries merge and against the lower-case maker
// zones, so they must be stored in lower case.
void AsciiLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool ValidZoneName(const std::string& name) {
  if (name.size() > kMaxZoneName) return false;
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would fall below the blank
  // and be refused.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// "*", or a dotted IPv4 address rewritten without leading zeros.
bool CanonicalResponse(std::string& response) {
  if (response == "*") return true;
  in_addr a;
  if (inet_pton(AF_INET, response.c_str(), &a) != 1) return false;
  OLUtils::int2ip(ntohl(a.s_addr), response);
  return true;
}

// An optional sign and decimal digits, within signed 32-bit.
bool ParseOffset(const std::string& text, int32_t& out) {
  if (text.empty()) {
    out = kDefaultOffset;
    return true;
  }
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // strtoll reports overflow through errno but never clears it. A value such as 3000000000 fits 64
  // bits and is caught by the 32-bit bounds instead.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

void Skip(OLLog* log, const std::string& entry, const char* why) {
  if (log != nullptr) {
    log->log(kLogWarning, "Block-list server entry \"%s\" skipped: %s\n", entry.c_str(), why);
  }
}

}  // namespace

// Adds to `servers` without clearing it. The result is true even when entries were skipped.
bool OLRblServer::parse(std::vector<OLRblServer>& servers, const std::string& setting,
                        const std::string& ownSuffix, bool& sameOffsetOut, OLLog* log) {
  sameOffsetOut = true;
  bool havePrevious = false;
  int32_t previous = 0;
  std::vector<std::string> pieces;
  OLUtils::split(pieces, setting, ",", false, false);
  std::vector<std::string> fields;
  for (std::string& piece : pieces) {
    OLUtils::trim(piece);
    OLUtils::split(fields, piece, ":", false, false);
    std::string name = fields[0];
    std::string response = fields.size() > 1 ? fields[1] : std::string();
    std::string offsetText = fields.size() > 2 ? fields[2] : std::string();
    OLUtils::trim(name);
    if (name.empty()) continue;
    OLUtils::trim(response);
    OLUtils::trim(offsetText);
    if (!ValidZoneName(name)) {
      Skip(log, piece, "not a zone name");
      continue;
    }
    // assign(1, c): g++ 12 warns falsely on assigning a short literal here.
    if (response.empty()) response.assign(1, '*');
    if (!CanonicalResponse(response)) {
      Skip(log, piece, "the response is neither * nor an IPv4 address");
      continue;
    }
    int32_t offset = 0;
    if (!ParseOffset(offsetText, offset)) {
      Skip(log, piece, "the offset is not a number");
      continue;
    }
    const int32_t own = !ownSuffix.empty() && OLUtils::endswith(name, ownSuffix) ? 1 : 0;
    AsciiLower(name);
    // Comparing neighbours is enough: offsets 100, 100, 50 differ at the last step. Skipped
    // entries and servers already in the list do not count.
    if (havePrevious && previous != offset) sameOffsetOut = false;
    previous = offset;
    havePrevious = true;

    bool merged = false;
    for (OLRblServer& s : servers) {
      if (s.name == name) {
        s.responses[response] = offset;
        s.own = own;
        merged = true;
        break;
      }
    }
    if (!merged) {
      OLRblServer s(log);
      s.name = name;
      s.responses[response] = offset;
      s.own = own;
      servers.push_back(std::move(s));
    }
  }
  return true;
}

// Both ends are inclusive and one matching response suffices. With score 30 and low threshold 50,
// offsetRange gives the first server low = 20, so offset 100 qualifies and 10 does not.
bool OLRblServer::hasOffsetInRange(int32_t low, int32_t high) const {
  for (const auto& [response, offset] : responses) {
    if (low <= offset && offset <= high) return true;
  }
  return false;
}

bool OLRblServer::print() const {
  if (log == nullptr) return true;
  log->log(kLogDump, "RBL Server name: --%s--\n", name.c_str());
  for (const auto& [response, offset] : responses) {
    log->log(kLogDump, "response: --%s--, offset %d\n", response.c_str(), offset);
  }
  return true;
}

}  // namespace Orlinde
