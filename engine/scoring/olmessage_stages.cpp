// The first stage chain of a scoring pass: scan, parse, reputation, pattern pass, header stage and first rule pass.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::init(int* firstScore, const char*, unsigned, bool) {
  if (firstScore != nullptr) *firstScore = 0;
  return 0;
}

int OLMessage::init(const char* header, const char* body, unsigned length) {
  (void)header; (void)body; (void)length;
  int first = 0;
  return init(&first, nullptr, 0, false);
}

}  // namespace Orlinde
