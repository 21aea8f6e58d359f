// OLConfigEngine: the narrow view of the engine object that the
// configuration reader (OLOptions) and the option store (OLOverride) call.
// The engine object implements it; the store never owns it.
//
// Lock order: the store calls setOption() while it holds its option lock
// shared; an implementation must not call back into a store operation that
// takes that lock exclusively from inside setOption() for an internal call
// (`external` false).
#ifndef ORLINDE_ENGINE_CONFIG_OLCONFIGENGINE_H_
#define ORLINDE_ENGINE_CONFIG_OLCONFIGENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config/oldatawriter.h"

namespace Orlinde {

class OLOptions;

class OLConfigEngine {
 public:
  virtual ~OLConfigEngine() = default;

  // The engine's option setter. `external` is true for the host and the
  // configuration file, false for the store's reload pass. Returns 0, ORLINDE_RC_INVALID_OPTION_KEY
  // (unknown option) or ORLINDE_RC_INVALID_OPTION_VALUE (invalid value).
  virtual int setOption(const char* name, const char* value, bool external) = 0;
  // Applies every queued option change. Returns 0.
  virtual int reloadOptions() = 0;
  // The engine's version text ("8.0.2"). Returns 0.
  virtual int getVersion(std::string& out) = 0;
  // The installation's product id.
  virtual std::string getproductid() = 0;
  // The working directory: the tmpdir option when set, else the
  // configuration directory. The option trace is written there.
  virtual std::string workingDirectory() = 0;
  // The count of message objects created and the time the count began
  // (seconds, microseconds since 1970), read under the engine's own lock.
  virtual void messageCount(uint64_t& count, long& sinceSec, long& sinceUsec) = 0;
  // The configuration reader that holds the weights and the formula
  // evaluator.
  virtual OLOptions& configOptions() = 0;
  // The engine's Lua option map, filled by OLOverride::setLuaOptions while
  // the engine holds it for the call.
  virtual std::map<std::string, std::string>& luaOptionMap() = 0;
  // A new data-file container writer; null when none can be made.
  virtual std::unique_ptr<OLDataWriter> newDataWriter() = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLCONFIGENGINE_H_
