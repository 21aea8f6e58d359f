// OLLuaManager: the Lua rule manager of a rule copy: the shared Lua storage
// with the rule scripts of data set 24 and the Lua rule machines that
// scoring passes borrow.
//
// The rule scripts belong to the Lua rule layer; until that is attached
// initialize() creates no shared storage, so options handed to the manager
// are refused (kNoStorage) and no scoring pass runs rule scripts.
//
// Safe for concurrent use: the inherited lock guards the machines' reload
// marks.
#ifndef ORLINDE_ENGINE_LUA_OLLUAMANAGER_H_
#define ORLINDE_ENGINE_LUA_OLLUAMANAGER_H_

#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLEngine;
class OLLog;

class OLLuaManager : public OLThreadSafe {
 public:
  // set_option's answer when the shared storage does not exist.
  static constexpr int kNoStorage = 4;

  OLLuaManager(OLLog& log, OLEngine* engine) : log_(log), engine_(engine) {}
  OLLuaManager(const OLLuaManager&) = delete;
  OLLuaManager& operator=(const OLLuaManager&) = delete;

  // Creates the shared storage once and loads data set 24 into it. Returns
  // false: no storage is created.
  bool initialize();
  bool hasStorage() const { return false; }
  // Hands one option to the shared storage: kNoStorage.
  int set_option(const std::string& name, const std::string& value);
  // Marks every machine to reload its options at its next use (there are
  // none). Returns 0.
  int reload_options();

 private:
  OLLog& log_;
  OLEngine* engine_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_LUA_OLLUAMANAGER_H_
