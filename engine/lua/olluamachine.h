// OLLuaMachine: the Lua rule machine of one message.
//
// The rule scripts are not loaded by this build: a machine holds no rule
// script, and every event handed to it is accepted without effect (result
// 0), which is what a machine without rule scripts does.
//
// One thread at a time (the thread scanning the message).
#ifndef ORLINDE_ENGINE_LUA_OLLUAMACHINE_H_
#define ORLINDE_ENGINE_LUA_OLLUAMACHINE_H_

#include "qelsdk_scanner.h"

namespace Orlinde {

class OLLuaMachine {
 public:
  OLLuaMachine() = default;
  OLLuaMachine(const OLLuaMachine&) = delete;
  OLLuaMachine& operator=(const OLLuaMachine&) = delete;

  // Hands one raw chunk of the message to the rule scripts. Returns 0, or
  // the rule machine's code. A machine without rule scripts returns 0.
  int msg_chunk_cb(qel_scanner* scanner, void* message, const char* chunk, int length,
                   int truncated);

  // True when rule scripts are loaded (never, in this build).
  bool hasRuleScripts() const { return false; }
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_LUA_OLLUAMACHINE_H_
