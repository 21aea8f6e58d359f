/*
 * Refuses options with kNoStorage, as initialize() creates no storage; reloading does nothing and
 * returns 0.
 */
#include "lua/olluamanager.h"

namespace Orlinde {

bool OLLuaManager::initialize() { return false; }

int OLLuaManager::set_option(const std::string& /*name*/, const std::string& /*value*/) {
  return kNoStorage;
}

int OLLuaManager::reload_options() { return 0; }

}  // namespace Orlinde
