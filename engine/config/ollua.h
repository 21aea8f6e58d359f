// OLLua: the evaluator of option formulas. A formula is a Lua chunk that
// defines a function `option_eval`; the evaluator runs the chunk and calls
// option_eval with one table of named values (the configuration weights) and
// takes its string or number result.
//
// Formulas arrive from the update service, so each one runs in a sandbox:
//  - a fresh environment per formula holding only math, string and table
//    (copies, so a formula cannot change them for the next one), tonumber,
//    tostring, pairs, ipairs and type; no io, os, debug, package, require,
//    load, loadstring, dofile, ffi or jit. An option_eval left behind by an
//    earlier formula is never visible to a later one;
//  - text chunks only (precompiled bytecode is refused);
//  - the JIT compiler is off for the evaluator's state, so an instruction
//    count hook bounds the running time (kMaxInstructions per evaluation);
//  - the state's allocator refuses to grow it past kMaxMemoryBytes, which
//    stops string.rep and concatenation bombs with a memory error;
//  - a wall-clock deadline (kMaxMillis per evaluation), checked by the
//    instruction hook and before every pattern call;
//  - the pattern functions (string.find, match, gmatch, gsub) run a pattern
//    only when its worst case over the subject stays within
//    kMaxPatternWork steps: the instruction hook cannot interrupt a library
//    call, and Lua's backtracking matcher takes up to n^(k+1) steps for a
//    subject of n bytes and a pattern of k repeated or back-referenced items
//    ("('a'):rep(200):find('.-.-.-.-b')" would run for minutes). Plain
//    finds are not limited.
// Every bound ends the evaluation with the formula error (result 1).
//
// Safe for concurrent use: evaluations are serialised by a mutex of the
// evaluator (one Lua state per OLLua).
#ifndef ORLINDE_ENGINE_CONFIG_OLLUA_H_
#define ORLINDE_ENGINE_CONFIG_OLLUA_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct lua_State;

namespace Orlinde {

class OLLog;

class OLLua {
 public:
  // Lua VM instructions one evaluation (chunk and option_eval together) may
  // run before it is stopped.
  static constexpr uint32_t kMaxInstructions = 1000000;
  // The instruction hook fires every kHookInterval instructions.
  static constexpr int kHookInterval = 1000;
  // Bytes the evaluator's Lua state may hold in all (libraries included).
  static constexpr size_t kMaxMemoryBytes = 16u << 20;
  // Wall-clock time one evaluation may take, in milliseconds.
  static constexpr int64_t kMaxMillis = 1000;
  // Worst-case matcher steps one pattern call may need (a few milliseconds).
  static constexpr double kMaxPatternWork = 1e7;

  // Creates the state with the sandbox libraries. When no state can be made
  // every evaluation fails.
  explicit OLLua(OLLog& log);
  ~OLLua();

  OLLua(const OLLua&) = delete;
  OLLua& operator=(const OLLua&) = delete;

  // Runs `formula` and calls its option_eval with a table holding every
  // entry of `weights` as a field (value texts as Lua strings).
  // Returns 0 when option_eval ran: a string or number result replaces
  // `out` (number in Lua's text form), any other result leaves `out` as it
  // was. Returns 1, with `out` unchanged, when there is no state, the chunk
  // does not compile or is not text, option_eval is missing or raises an
  // error ("Lua had runtime error :%s:\n" at level 8), or the evaluation
  // exceeds its instruction, memory, time or pattern bound (also logged at
  // level 5).
  // An error raised by the chunk's own statements is ignored unless it is
  // one of the bounds.
  int opt_eval(std::string& out, const std::string& formula,
               std::map<std::string, std::string>& weights);

  // Whether the state exists.
  bool valid() const { return state_ != nullptr; }

  // The budget of one evaluation, read by the allocator and the hook.
  // Plain data: both run inside Lua frames.
  struct Budget {
    size_t used = 0;          // bytes held by the state
    size_t limit = kMaxMemoryBytes;
    uint32_t hooksLeft = 0;   // hook calls left in this evaluation
    int64_t deadlineNs = 0;   // CLOCK_MONOTONIC time the evaluation must end by
    int stopped = 0;          // which bound stopped the evaluation (kStopped*), 0 none
  };
  static constexpr int kStoppedInstructions = 1;
  static constexpr int kStoppedTime = 2;
  static constexpr int kStoppedPattern = 3;

 private:
  OLLog& log_;
  std::mutex mutex_;   // serialises every use of state_
  Budget budget_;      // guarded by mutex_ (and used by the allocator)
  lua_State* state_ = nullptr;  // owned; guarded by mutex_
  int resultRef_ = 0;  // registry slot of the last result
  int sandboxRef_ = 0; // registry slot of the sandbox template table
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLLUA_H_
