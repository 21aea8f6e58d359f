#include "lua/olluatest.h"

namespace Orlinde {

int OLLuaTest::run(const std::string& /*confdir*/) { return 0; }

}  // namespace Orlinde
