// OLLuaTest: the Lua self-test runner: runs the rule scripts' test messages
// and reports the ones whose verdict changed.
//
// The rule scripts belong to the Lua rule layer; until that is attached
// there is no test to run: run() runs none and reports no failure.
//
// One thread at a time (the Lua self-test thread).
#ifndef ORLINDE_ENGINE_LUA_OLLUATEST_H_
#define ORLINDE_ENGINE_LUA_OLLUATEST_H_

#include <string>

namespace Orlinde {

class OLLog;

class OLLuaTest {
 public:
  explicit OLLuaTest(OLLog& log) : log_(log) {}
  OLLuaTest(const OLLuaTest&) = delete;
  OLLuaTest& operator=(const OLLuaTest&) = delete;

  // Runs the self-tests of the scripts in `confdir`; the number of failed
  // tests (0: none ran).
  int run(const std::string& confdir);

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_LUA_OLLUATEST_H_
