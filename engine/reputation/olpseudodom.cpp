#include "reputation/olpseudodom.h"

namespace Orlinde {

bool OLPseudoDom::init(const std::string& /*version*/) { return false; }

void OLPseudoDom::clear() {}

void OLPseudoDom::clear_temp() {}

}  // namespace Orlinde
