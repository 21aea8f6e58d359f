// Fuzzes the language-model reader and the classifier: the input up to its
// first 0x01 byte is a model file's text, the rest a text to classify.
// Checks: every answer names a loaded model; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules/ollanguage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\x01');
  Orlinde::OLLanguage lang;
  lang.loadModels(input.substr(0, cut));
  const std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  std::vector<std::string> answers;
  lang.classify(text, answers);
  for (const std::string& a : answers) {
    if (lang.models.count(a) == 0) std::abort();
  }
  std::string name;
  if (lang.findLanguage(text, name) != !answers.empty()) std::abort();
  return 0;
}
