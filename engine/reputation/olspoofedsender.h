// OLSpoofedSender: a spoofed-sender list: entries of ":"-separated fields
// naming senders that mail from elsewhere claims to be. The engine holds one
// filled from the option spoofed_sender_list and one per rule copy (data set
// 13).
//
// Only the entries are kept here; no sender is reported as spoofed, so an
// empty or filled list answers "no match" to every lookup until the
// reputation layer matches them.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_
#define ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLSpoofedSender : public OLThreadSafe {
 public:
  explicit OLSpoofedSender(OLLog& log) : log_(log) {}
  OLSpoofedSender(const OLSpoofedSender&) = delete;
  OLSpoofedSender& operator=(const OLSpoofedSender&) = delete;

  // Replaces the entries with those of `text`: a comma-separated list, each
  // item trimmed and split at ":" into its fields; empty items are dropped.
  void initFromString(const std::string& text);
  // Whether `sender` is spoofed for the message's relay `ip`: always false.
  bool isSpoofed(const std::string& sender, const std::string& ip);
  size_t size();
  // The fields of entry `i` (empty for an index outside the list).
  std::vector<std::string> entry(size_t i);

 private:
  OLLog& log_;
  std::vector<std::vector<std::string>> entries_;  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSPOOFEDSENDER_H_
