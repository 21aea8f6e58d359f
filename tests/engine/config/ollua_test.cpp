/*
 * Checks how Lua formulas are evaluated: each one defines option_eval, gets the weights as a table
 * of strings, and is judged by return code, output string and log text. The fixture logs to a file
 * in a temporary directory, and taking the log also removes it, so a loop can check one case at a
 * time. An output preset to "prev" shows whether a call wrote to it. Plain results come first,
 * then agreement with luajit, refused library access, resource bounds, isolation between formulas,
 * bytecode and concurrent use.
 */
#include "config/ollua.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// The limit is inclusive, so memory "75" gives "1" and "74" gives "2". The tonumber call is needed
// because weights arrive as strings, and Lua raises an error when a string is compared with a
// number.
constexpr const char* kRuleCopiesFormula =
    "function option_eval(a) if (tonumber(a.memory) >= 75) then return \"1\" else return \"2\" "
    "end end";

class OLLuaTest : public ::testing::Test {
 protected:
  OLLuaTest() {
    log_.setFilename(dir_.path(), "lua.log");
    log_.verbosity = 10;
  }
  // Removing the file after reading limits the next call to messages logged since this one. That
  // relies on the log file being created again by the next message.
  std::string takeLog() {
    std::string text = ReadFile(dir_.file("lua.log"));
    std::remove(dir_.file("lua.log").c_str());
    return text;
  }
  int eval(std::string& out, const std::string& formula,
           std::map<std::string, std::string> weights = {}) {
    return lua_.opt_eval(out, formula, weights);
  }

  // Declaration order matters: lua_ is constructed from log_, and members are destroyed in
  // reverse, so the evaluator goes first and the directory last.
  TempDir dir_{"orlinde_lua"};
  OLLog log_;
  OLLua lua_{log_};
};

TEST_F(OLLuaTest, ResultsAndFailures) {
  ASSERT_TRUE(lua_.valid());
  struct Case {
    const char* name;
    const char* formula;
    int rc;
    const char* out;  // "prev" when left unchanged
    bool logsRuntime;
  };
  // Returning nil or a table counts as success but leaves the output alone. A syntax error returns
  // 1 without the runtime message, while a missing option_eval is logged as a runtime error. An
  // error at chunk level does no harm once option_eval has been defined, which is why 'ok' still
  // comes back.
  const Case cases[] = {
      {"field", "function option_eval(a) return a.alpha end", 0, "5", false},
      {"number", "function option_eval(a) return tonumber(a.alpha) * 2 + 0.5 end", 0, "10.5", false},
      {"nil", "function option_eval(a) return nil end", 0, "prev", false},
      {"table", "function option_eval(a) return {} end", 0, "prev", false},
      {"syntax", "function option_eval(a) return end end", 1, "prev", false},
      {"runtime", "function option_eval(a) return a.none.x end", 1, "prev", true},
      {"chunk error ignored", "function option_eval(a) return 'ok' end error('boom')", 0, "ok", false},
      {"no option_eval", "x = 1", 1, "prev", true},
      {"error object not a string", "function option_eval(a) error({}) end", 1, "prev", true},
  };
  for (const Case& c : cases) {
    std::string out = "prev";
    EXPECT_EQ(eval(out, c.formula, {{"alpha", "5"}}), c.rc) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    const std::string logged = takeLog();
    EXPECT_EQ(logged.find("Lua had runtime error :") != std::string::npos, c.logsRuntime)
        << c.name << ": " << logged;
  }
}

// The same formulas on the same weights through the luajit command line.
TEST_F(OLLuaTest, AgreesWithLuajitCommandLine) {
  // Chosen for number formatting as much as arithmetic: a third, a value beyond 2 ^ 53 and a floor
  // joined to text (25 * 1.5 gives "37:75" for memory 75). The pairs formula only counts entries,
  // because iteration order is unspecified.
  const std::vector<std::string> formulas = {
      kRuleCopiesFormula,
      "function option_eval(a) return tonumber(a.cpu) / 3 end",
      "function option_eval(a) return math.floor(tonumber(a.cpu) * 1.5) .. ':' .. a.memory end",
      "function option_eval(a) return 2 ^ 53 + tonumber(a.memory) end",
      "function option_eval(a) local n = 0 for k in pairs(a) do n = n + 1 end return n end",
      "function option_eval(a) return string.format('%5.2f', tonumber(a.memory) / 7) end",
  };
  for (const char* memory : {"0", "74", "75", "80", "100"}) {
    std::map<std::string, std::string> weights = {
        {"memory", memory}, {"cpu", "25"}, {"sdk_version", "8.0.2"}};
    // Builds a Lua table constructor such as {cpu="25",memory="75",sdk_version="8.0.2",}; Lua
    // accepts the trailing comma. Nothing is escaped, so keys must be plain identifiers and values
    // free of quotes and backslashes.
    std::string table = "{";
    for (const auto& [k, v] : weights) table += k + "=\"" + v + "\",";
    table += "}";
    for (const std::string& f : formulas) {
      std::string ours;
      ASSERT_EQ(lua_.opt_eval(ours, f, weights), 0) << f;
      // io.write adds no newline, unlike print, so the two outputs can be compared byte for byte.
      const auto peer = RunCommand("luajit -e " + ShellQuote(f + "\nio.write(tostring(option_eval(" +
                                                             table + ")))"));
      ASSERT_EQ(peer.status, 0) << f;
      EXPECT_EQ(ours, peer.out) << f << " with memory " << memory;
    }
  }
}

TEST_F(OLLuaTest, SandboxRefusesEscapes) {
  // Every entry compiles and must fail only when it runs, hence the runtime message expected
  // below. ('x').dump goes through the string metatable, so hiding the global string.dump name
  // alone would not be enough.
  const char* attempts[] = {
      "function option_eval(a) return io.open('/etc/passwd'):read('*a') end",
      "function option_eval(a) return os.execute('true') end",
      "function option_eval(a) return os.getenv('HOME') end",
      "function option_eval(a) return require('ffi').C end",
      "function option_eval(a) return ffi.C end",
      "function option_eval(a) return jit.version end",
      "function option_eval(a) return debug.getinfo(1).source end",
      "function option_eval(a) return load('return 1')() end",
      "function option_eval(a) return loadstring('return 1')() end",
      "function option_eval(a) return dofile('/etc/passwd') end",
      "function option_eval(a) return getfenv(0).io end",
      "function option_eval(a) setmetatable(a, {}) return 'x' end",
      "function option_eval(a) return rawget(a, 'memory') end",
      "function option_eval(a) return string.dump(option_eval) end",
      "function option_eval(a) return ('x').dump(option_eval) end",
      "function option_eval(a) return package.loaded.io end",
  };
  for (const char* f : attempts) {
    std::string out = "prev";
    EXPECT_EQ(eval(out, f), 1) << f;
    EXPECT_EQ(out, "prev") << f;
    EXPECT_NE(takeLog().find("Lua had runtime error :"), std::string::npos) << f;
  }
  // Statements at chunk level fail too; their values never reach the result.
  std::string out = "prev";
  // The failing io.open comes before the function statement, so option_eval is never defined and
  // the call returns 1. With the two swapped, the chunk error would be ignored.
  EXPECT_EQ(eval(out, "local f = io.open('/etc/passwd') function option_eval(a) return 'x' end"),
            1);
  EXPECT_EQ(out, "prev");
}

TEST_F(OLLuaTest, BoundsStopBombsAndLoops) {
  struct Case {
    const char* formula;
    const char* bound;
  };
  // The endless tail call uses no stack, so only the instruction count can end it. Doubling an
  // 8-byte string reaches 1 GiB after 27 rounds, which hits the memory bound long before many
  // instructions have run.
  const Case cases[] = {
      {"function option_eval(a) while true do end end", "instruction"},
      {"while true do end function option_eval(a) return 'x' end", "instruction"},
      {"function option_eval(a) local function f() return f() end return f() end", "instruction"},
      {"function option_eval(a) return string.rep('x', 2^30) end", "memory"},
      {"function option_eval(a) return ('x'):rep(1e9, ',') end", "memory"},
      {"function option_eval(a) local s = 'xxxxxxxx' while true do s = s .. s end end", "memory"},
      {"function option_eval(a) local t = {} for i = 1, 1e8 do t[i] = i end return #t end", "instruction"},
      // Backtracking patterns run inside one library call, which the
      // instruction hook cannot interrupt.
      {"function option_eval(a) return tostring(string.find(string.rep('a', 200), '.-.-.-.-b')) end",
       "pattern"},
      {"local x = ('a'):rep(300):match('.-.-.-.-.-b') function option_eval(a) return 'x' end",
       "pattern"},
      {"function option_eval(a) return (('a'):rep(5000):gsub('(a*)*b', 'c')) end", "pattern"},
      {"function option_eval(a) for w in ('ab'):rep(3000):gmatch('%b()a+b+') do end end", "pattern"},
      {"function option_eval(a) return ('a'):rep(100):find('(a*)%1%1%1b') end", "pattern"},
      // Each call is allowed, but together they run past the time bound
      // long before the instruction bound.
      {"function option_eval(a) local s = ('a'):rep(2000) for i = 1, 1e9 do s:find('.-b') end end",
       "time"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = "prev";
    EXPECT_EQ(eval(out, c.formula), 1) << c.formula;
    EXPECT_EQ(out, "prev") << c.formula;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.formula;
    const std::string logged = takeLog();
    EXPECT_NE(logged.find(std::string("formula stopped at its ") + c.bound), std::string::npos)
        << c.formula << ": " << logged;
    // The state stays usable.
    out.clear();
    EXPECT_EQ(eval(out, "function option_eval(a) return 'fine' end"), 0);
    EXPECT_EQ(out, "fine");
  }
}

TEST_F(OLLuaTest, PatternCallsWithinTheBoundRunAsUsual) {
  // The extra parentheses keep only the first result of gsub and find, dropping the replacement
  // count and the end position. 'a-b' over 3000 letters retries from each start, about 4.5 million
  // steps, and must still be allowed.
  const struct {
    const char* formula;
    const char* want;
  } cases[] = {
      {"function option_eval(a) return string.match(a.sdk_version, '^(%d+)%.') end", "8"},
      {"function option_eval(a) return (string.gsub(a.productid, '[0-9]', '')) end", "abcdef"},
      {"function option_eval(a) local n = 0 for d in a.productid:gmatch('%x') do n = n + 1 end "
       "return n end", "16"},
      // A plain find is never limited, whatever the pattern text.
      {"function option_eval(a) return (string.rep('a', 100000) .. '.-b'):find('.-b', 1, true) "
       "end", "100001"},
      {"function option_eval(a) return tostring(('a'):rep(3000):find('a-b')) end", "nil"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(eval(out, c.formula, {{"sdk_version", "8.0.2"}, {"productid", "0123456789abcdef"}}),
              0)
        << c.formula << ": " << takeLog();
    EXPECT_EQ(out, c.want) << c.formula;
  }
}

TEST_F(OLLuaTest, FormulasDoNotSeeEachOther) {
  std::string out;
  // Leaves a global behind and removes a library function. The last formula must find neither
  // change: tostring(leak) is "nil" and math.floor(2.5) is 2, giving "nil2".
  ASSERT_EQ(eval(out, "leak = 'L' math.floor = nil function option_eval(a) return 'first' end"), 0);
  EXPECT_EQ(out, "first");
  out = "prev";
  // No option_eval of its own: the earlier one is not called.
  EXPECT_EQ(eval(out, "x = 1"), 1);
  EXPECT_EQ(out, "prev");
  ASSERT_EQ(eval(out, "function option_eval(a) return tostring(leak) .. math.floor(2.5) end"), 0);
  EXPECT_EQ(out, "nil2");
}

TEST_F(OLLuaTest, RefusesBytecode) {
  const auto bc = RunCommand("luajit -b -e " + ShellQuote("function option_eval(a) return 'bc' end") +
                             " -");
  ASSERT_EQ(bc.status, 0);
  ASSERT_FALSE(bc.out.empty());
  // The escape byte marks a binary chunk, so this confirms that the evaluator is really handed
  // bytecode and not an error text.
  ASSERT_EQ(bc.out[0], '\x1b');
  std::string out = "prev";
  EXPECT_EQ(eval(out, bc.out), 1);
  EXPECT_EQ(out, "prev");
}

TEST_F(OLLuaTest, ConcurrentEvaluations) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // All threads share lua_, while each writes only its own slot of wrong, so the counters need
    // no lock. 200 rounds cover every weight from 0 to 100: thread 1 at round 77 uses 277 % 101 =
    // 75 and expects "1".
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        std::map<std::string, std::string> w = {{"memory", std::to_string((t * 200 + i) % 101)}};
        std::string out;
        const int rc = lua_.opt_eval(out, kRuleCopiesFormula, w);
        const std::string want = (t * 200 + i) % 101 >= 75 ? "1" : "2";
        if (rc != 0 || out != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace Orlinde
