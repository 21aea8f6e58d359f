#include "lua/olluamachine.h"

namespace Orlinde {

int OLLuaMachine::msg_chunk_cb(qel_scanner*, void*, const char*, int, int) {
  // Without rule scripts there is nothing to hand the chunk to.
  return 0;
}

}  // namespace Orlinde
