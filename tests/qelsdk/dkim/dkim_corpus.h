// The message corpus of the DKIM peer tests: the MIME corpus of
// tests/data/mime and, when the Python test suite is installed, Python's
// e-mail test messages; line ends made CR LF as on the wire.
#ifndef ORLINDE_TESTS_QELSDK_DKIM_CORPUS_H_
#define ORLINDE_TESTS_QELSDK_DKIM_CORPUS_H_

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace dkim_test {

inline std::string ToCrlf(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += in[i];
  }
  return out;
}

inline std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(std::string(ORLINDE_TEST_DATA) + "/mime", ec))
    if (e.path().extension() == ".eml") files.push_back(e.path().string());
  const auto r = orlinde_test::RunPython(
      "import os, test.test_email\n"
      "print(os.path.join(os.path.dirname(test.test_email.__file__), 'data'))\n");
  if (r.status == 0) {
    const std::string dir = orlinde_test::SplitLines(r.out).at(0);
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".txt") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A corpus file as a message on the wire: CR LF line ends, without an mbox
// "From " envelope line.
inline std::string CorpusMessage(const std::string& path) {
  std::string message = ToCrlf(orlinde_test::ReadFile(path));
  if (message.rfind("From ", 0) == 0) message.erase(0, message.find('\n') + 1);
  return message;
}

}  // namespace dkim_test

#endif  // ORLINDE_TESTS_QELSDK_DKIM_CORPUS_H_
