// The languages of a message's text, from the engine's language models.
#include <string>

#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"

namespace Orlinde {

void OLMessage::detectLanguages(const std::string& text) {
  parsedMsg.languages.clear();
  engine->getLanguageOfMessage(text, parsedMsg.languages);
}

}  // namespace Orlinde
