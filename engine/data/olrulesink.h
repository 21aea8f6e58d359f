// OLRuleSink: where the data-set reader puts the rule lines it reads.
//
// The reader (OLCache::read_cache) sits below the rule store; it hands each
// "+,rule,..." / "-,rule,..." record to this interface, which the rule store
// implements. The reader calls it from the one thread that loads the set;
// an implementation needs no lock of its own for that.
#ifndef ORLINDE_ENGINE_DATA_OLRULESINK_H_
#define ORLINDE_ENGINE_DATA_OLRULESINK_H_

#include <cstdint>

namespace Orlinde {

class OLRuleSink {
 public:
  // Adds the rule of `line`, or puts it in place of the rule with the same
  // id. The three numbers are the engine's product id, token-scanner
  // version and regular-expression match limit. Returns 0. May throw
  // std::bad_alloc (the reader catches it).
  virtual int replaceRule(const char* line, int32_t productId, int32_t sdkVersion,
                          int32_t matchLimit) = 0;
  // Removes the rule with the id of `line`: 0 when one was removed, 1 when
  // none had that id.
  virtual int deleteRule(const char* line) = 0;

 protected:
  ~OLRuleSink() = default;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLRULESINK_H_
