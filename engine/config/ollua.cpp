// The option-formula evaluator on LuaJIT.
//
// Everything that may raise a Lua error (allocation included, which the
// memory bound makes likely) runs inside lua_cpcall in functions whose frames
// hold only plain data: on 32-bit x86, LuaJIT does not run C++ destructors
// when a Lua error unwinds. The C++ side prepares its inputs before the call
// and copies the result out of the registry after it.
#include "config/ollua.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <lua.hpp>

#include "foundation/ollog.h"

namespace Orlinde {
namespace {

// The sandbox's globals. Tables among them are copied for every formula.
constexpr const char* kSandboxGlobals[] = {
    "math", "string", "table", "tonumber", "tostring", "pairs", "ipairs", "type",
};

// Outcome of one protected evaluation.
enum EvalStatus {
  kEvalOk = 0,
  kEvalNoCompile = 1,  // not text, syntax or memory error while loading
  kEvalRuntime = 2,    // option_eval missing or raised an error
  kEvalBound = 3,      // instruction or memory bound reached
};

struct WeightView {
  const char* key;
  size_t keyLen;
  const char* value;
  size_t valueLen;
};

// Plain data handed into the protected evaluation.
struct EvalArgs {
  const char* formula;
  size_t formulaLen;
  const WeightView* weights;
  size_t weightCount;
  int sandboxRef;
  int resultRef;
  OLLua::Budget* budget;
  int status;
  int hasResult;
  char error[512];
};

struct SetupArgs {
  int sandboxRef;
  int resultRef;
};

// The allocator of the evaluator's state: realloc with a byte budget.
// Shrinking never fails (Lua relies on that).
void* BudgetAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* b = static_cast<OLLua::Budget*>(ud);
  const size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    b->used -= old;
    return nullptr;
  }
  if (nsize > old && (b->used > b->limit || nsize - old > b->limit - b->used)) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr) return nsize <= old ? ptr : nullptr;
  b->used = b->used - old + nsize;
  return p;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

OLLua::Budget* BudgetOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<OLLua::Budget*>(ud);
}

// Marks the evaluation stopped by `bound` (the first bound reached stays)
// and raises the matching error. Does not return.
int StopEvaluation(lua_State* L, OLLua::Budget* b, int bound) {
  if (b->stopped == 0) b->stopped = bound;
  switch (b->stopped) {
    case OLLua::kStoppedTime:
      lua_pushliteral(L, "time limit reached");
      break;
    case OLLua::kStoppedPattern:
      lua_pushliteral(L, "pattern too complex for its subject");
      break;
    default:
      lua_pushliteral(L, "instruction limit reached");
      break;
  }
  return lua_error(L);
}

// Count hook: stops the evaluation once its instruction budget or its time
// is spent. Once stopped it keeps raising, so no formula code runs after it.
void CountHook(lua_State* L, lua_Debug*) {
  auto* b = BudgetOf(L);
  if (b->stopped == 0 && MonotonicNs() > b->deadlineNs) StopEvaluation(L, b, OLLua::kStoppedTime);
  if (b->stopped == 0 && b->hooksLeft > 0) {
    --b->hooksLeft;
    return;
  }
  StopEvaluation(L, b, OLLua::kStoppedInstructions);
}

// Upper bound of the matcher steps of Lua's backtracking pattern matcher for
// `pattern` over a subject of n bytes, over all start positions: a factor n
// for the start position and for every item that can take a variable length
// ("*", "+", "-", "%b", a back reference "%1".."%9"), a factor 2 for every
// optional item ("?"). Saturates far above any limit.
double PatternWork(const char* p, size_t len, size_t n) {
  const double size = static_cast<double>(n) + 1;
  double work = size;
  bool item = false;  // the previous text was a single-character item
  for (size_t i = 0; i < len && work < 1e300; ++i) {
    const char c = p[i];
    if (item && (c == '*' || c == '+' || c == '-')) {
      work *= size;
      item = false;
      continue;
    }
    if (item && c == '?') {
      work *= 2;
      item = false;
      continue;
    }
    item = true;
    if (c == '%' && i + 1 < len) {
      const char e = p[++i];
      if (e == 'b') {
        work *= size;
        i += 2;
        item = false;
      } else if (e >= '1' && e <= '9') {
        work *= size;
        item = false;
      } else if (e == 'f') {
        item = false;  // the frontier's set follows as its own item text
      }
    } else if (c == '[') {
      // A set is one item: skip to its closing bracket ("]" right after "["
      // or "[^" is a member, "%" escapes the next character).
      size_t j = i + 1;
      if (j < len && p[j] == '^') ++j;
      if (j < len && p[j] == ']') ++j;
      while (j < len && p[j] != ']') j += p[j] == '%' ? 2 : 1;
      i = j;
    } else if (c == '(' || c == ')' || c == '^' || c == '$') {
      item = false;
    }
  }
  return work;
}

// The string library's pattern functions with the sandbox's checks in front:
// upvalue 1 is the library function, upvalue 2 true for string.find (whose
// fourth argument asks for a plain search). Arguments and results are the
// library function's.
int GuardedPatternCall(lua_State* L) {
  auto* b = BudgetOf(L);
  if (b->stopped != 0 || MonotonicNs() > b->deadlineNs) StopEvaluation(L, b, OLLua::kStoppedTime);
  const bool plain = lua_toboolean(L, lua_upvalueindex(2)) != 0 && lua_toboolean(L, 4) != 0;
  const int t1 = lua_type(L, 1);
  const int t2 = lua_type(L, 2);
  if (!plain && (t1 == LUA_TSTRING || t1 == LUA_TNUMBER) &&
      (t2 == LUA_TSTRING || t2 == LUA_TNUMBER)) {
    size_t n = 0;
    size_t m = 0;
    lua_tolstring(L, 1, &n);
    const char* pattern = lua_tolstring(L, 2, &m);
    if (PatternWork(pattern, m, n) > OLLua::kMaxPatternWork) {
      StopEvaluation(L, b, OLLua::kStoppedPattern);
    }
  }
  const int args = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, args, LUA_MULTRET);
  return lua_gettop(L);
}

// Replaces the pattern functions of the string table on top of the stack by
// guarded ones. Protected.
void GuardPatternFunctions(lua_State* L) {
  constexpr const char* kPatternFunctions[] = {"find", "match", "gmatch", "gsub"};
  for (const char* name : kPatternFunctions) {
    lua_pushstring(L, name);
    lua_pushstring(L, name);
    lua_rawget(L, -3);
    lua_pushboolean(L, std::strcmp(name, "find") == 0 ? 1 : 0);
    lua_pushcclosure(L, GuardedPatternCall, 2);
    lua_rawset(L, -3);
  }
}

void CopyError(lua_State* L, int index, EvalArgs* a) {
  const char* msg = lua_tostring(L, index);
  if (msg == nullptr) msg = "(error object is not a string)";
  std::strncpy(a->error, msg, sizeof a->error - 1);
  a->error[sizeof a->error - 1] = '\0';
}

// Opens the libraries the sandbox needs and keeps a template of its globals
// in the registry. Protected (lua_cpcall).
int SetupProtected(lua_State* L) {
  auto* s = static_cast<SetupArgs*>(lua_touserdata(L, 1));
  const lua_CFunction openers[] = {luaopen_base, luaopen_math, luaopen_string, luaopen_table};
  for (lua_CFunction f : openers) {
    lua_pushcfunction(L, f);
    lua_call(L, 0, 0);
  }
  // string.dump is reachable through every string's metatable; bytecode is
  // refused anyway, but no formula needs it.
  lua_getglobal(L, "string");
  lua_pushliteral(L, "dump");
  lua_pushnil(L);
  lua_rawset(L, -3);
  // The same table serves the string methods ("s:find(p)").
  GuardPatternFunctions(L);
  lua_pop(L, 1);
  lua_newtable(L);
  for (const char* name : kSandboxGlobals) {
    lua_pushstring(L, name);
    lua_getglobal(L, name);
    lua_rawset(L, -3);
  }
  s->sandboxRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushboolean(L, 0);
  s->resultRef = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

// One evaluation. Protected (lua_cpcall); stack index 1 holds the arguments.
int EvalProtected(lua_State* L) {
  auto* a = static_cast<EvalArgs*>(lua_touserdata(L, 1));
  lua_settop(L, 0);

  // 1: the formula's environment, built from the template; library tables
  // are copied so that changes stay with this formula.
  lua_newtable(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, a->sandboxRef);  // 2
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {  // 3: name, 4: value
    if (lua_type(L, 4) == LUA_TTABLE) {
      lua_newtable(L);  // 5
      lua_pushnil(L);
      while (lua_next(L, 4) != 0) {  // 6: key, 7: value
        lua_pushvalue(L, 6);
        lua_pushvalue(L, 7);
        lua_rawset(L, 5);
        lua_pop(L, 1);
      }
      lua_pushvalue(L, 3);
      lua_pushvalue(L, 5);
    } else {
      lua_pushvalue(L, 3);
      lua_pushvalue(L, 4);
    }
    lua_rawset(L, 1);
    lua_settop(L, 3);
  }
  lua_settop(L, 1);

  // 2: the chunk, text only: precompiled bytecode is not verified by LuaJIT.
  int rc = luaL_loadbufferx(L, a->formula, a->formulaLen, "=formula", "t");
  if (rc != 0) {
    a->status = rc == LUA_ERRMEM ? kEvalBound : kEvalNoCompile;
    CopyError(L, -1, a);
    return 0;
  }
  lua_pushvalue(L, 1);
  lua_setfenv(L, 2);
  rc = lua_pcall(L, 0, 0, 0);
  if (rc != 0) {
    if (a->budget->stopped != 0 || rc == LUA_ERRMEM) {
      a->status = kEvalBound;
      CopyError(L, -1, a);
      return 0;
    }
    // The chunk's own error is ignored: it normally only defines option_eval.
    lua_settop(L, 1);
  }

  // 2: option_eval of this formula's environment only; 3: the argument.
  lua_pushliteral(L, "option_eval");
  lua_rawget(L, 1);
  lua_createtable(L, 0, static_cast<int>(a->weightCount));
  for (size_t i = 0; i < a->weightCount; ++i) {
    lua_pushlstring(L, a->weights[i].key, a->weights[i].keyLen);
    lua_pushlstring(L, a->weights[i].value, a->weights[i].valueLen);
    lua_rawset(L, 3);
  }
  rc = lua_pcall(L, 1, 1, 0);
  if (rc != 0) {
    a->status = (a->budget->stopped != 0 || rc == LUA_ERRMEM) ? kEvalBound : kEvalRuntime;
    CopyError(L, -1, a);
    return 0;
  }
  const int type = lua_type(L, 2);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    lua_tolstring(L, 2, nullptr);  // a number becomes its text here
    lua_pushvalue(L, 2);
    lua_rawseti(L, LUA_REGISTRYINDEX, a->resultRef);
    a->hasResult = 1;
  }
  a->status = kEvalOk;
  return 0;
}

}  // namespace

OLLua::OLLua(OLLog& log) : log_(log) {
  lua_State* L = lua_newstate(BudgetAlloc, &budget_);
  if (L == nullptr) {
    log_.log(kLogSevere, "Warning: OLLua: could not create a Lua state; option formulas fail\n");
    return;
  }
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  SetupArgs setup{0, 0};
  if (lua_cpcall(L, SetupProtected, &setup) != 0) {
    log_.log(kLogSevere, "Warning: OLLua: could not set up the Lua state; option formulas fail\n");
    lua_close(L);
    return;
  }
  lua_settop(L, 0);
  lua_sethook(L, CountHook, LUA_MASKCOUNT, kHookInterval);
  sandboxRef_ = setup.sandboxRef;
  resultRef_ = setup.resultRef;
  state_ = L;
}

OLLua::~OLLua() {
  if (state_ != nullptr) lua_close(state_);
}

int OLLua::opt_eval(std::string& out, const std::string& formula,
                    std::map<std::string, std::string>& weights) {
  try {
    std::vector<WeightView> views;
    views.reserve(weights.size());
    for (const auto& [k, v] : weights) views.push_back({k.data(), k.size(), v.data(), v.size()});

    std::lock_guard<std::mutex> hold(mutex_);
    if (state_ == nullptr) return 1;
    EvalArgs args{};
    args.formula = formula.data();
    args.formulaLen = formula.size();
    args.weights = views.data();
    args.weightCount = views.size();
    args.sandboxRef = sandboxRef_;
    args.resultRef = resultRef_;
    args.budget = &budget_;
    budget_.hooksLeft = kMaxInstructions / kHookInterval;
    budget_.deadlineNs = MonotonicNs() + kMaxMillis * 1000000;
    budget_.stopped = 0;

    const int rc = lua_cpcall(state_, EvalProtected, &args);
    if (rc != 0) {
      // Building the environment or the argument table ran out of memory.
      args.status = kEvalBound;
      CopyError(state_, -1, &args);
    }
    lua_settop(state_, 0);
    int result = 1;
    std::string text;
    if (args.status == kEvalOk) {
      if (args.hasResult != 0) {
        lua_rawgeti(state_, LUA_REGISTRYINDEX, resultRef_);
        size_t len = 0;
        const char* s = lua_tolstring(state_, -1, &len);
        if (s != nullptr) text.assign(s, len);
        lua_settop(state_, 0);
        lua_pushboolean(state_, 0);  // the slot exists: no allocation
        lua_rawseti(state_, LUA_REGISTRYINDEX, resultRef_);
        out.swap(text);
      }
      result = 0;
    } else if (args.status == kEvalRuntime) {
      log_.log(kLogDebug, "Lua had runtime error :%s:\n", args.error);
    } else if (args.status == kEvalBound) {
      const char* bound = budget_.stopped == kStoppedInstructions ? "instruction"
                          : budget_.stopped == kStoppedTime           ? "time"
                          : budget_.stopped == kStoppedPattern        ? "pattern"
                                                                      : "memory";
      log_.log(kLogWarning, "Warning: OLLua: formula stopped at its %s bound: %s\n", bound,
               args.error);
      log_.log(kLogDebug, "Lua had runtime error :%s:\n", args.error);
    }
    // Garbage of this formula may be carried into the next evaluation only
    // while it leaves that one most of its memory budget.
    if (budget_.used > budget_.limit / 4) lua_gc(state_, LUA_GCCOLLECT, 0);
    return result;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

}  // namespace Orlinde
