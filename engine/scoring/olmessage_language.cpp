// The languages of a message's text, from the engine's language models.
#include <string>

#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"

namespace Orlinde {

void OLMessage::detectLanguages(const std::string& text) {
  parsedMsg.languages.clear();
  engine->getLanguageOfMessage(text, parsedMsg.languages);
}

void OLMessage::openLanguageContext() {
  lang_detect_ctx* detector = engine->languageDetector();
  if (engine->homeLanguageCodes().empty() || detector == nullptr) return;
  if (langCtx != nullptr) {
    lang_msg_clear(langCtx.get());
  } else {
    langCtx.reset(lang_msg_init(detector));
  }
}

void OLMessage::countLanguageWord(int type, const char* text, int length) {
  if (langCtx == nullptr || type < LNG_FIRST_TOKEN_TYPE || type > LNG_LAST_TOKEN_TYPE) return;
  lang_process_token(langCtx.get(), type, text, length);
}

std::string OLMessage::messageLanguage() {
  if (langCtx == nullptr) return lang_lang2str(-1);
  lang_result* result = nullptr;
  lang_msg_result(langCtx.get(), &result);
  int best = -1;
  int second = -1;
  // Only the best id is used; the verdict against the threshold is not.
  lang_get_max_lang(result, LNG_DEFAULT_THRESHOLD, &best, &second);
  parsedMsg.firstLanguageId = best;
  if (best >= 0) parsedMsg.firstLanguageShare = result->langs_res[best];
  lang_msg_clear(langCtx.get());
  return lang_lang2str(best);
}

}  // namespace Orlinde
