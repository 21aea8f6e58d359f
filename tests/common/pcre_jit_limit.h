// Finds a subject on which the machine code of `pattern` runs out of its own
// stack: "a" repeated and a final "c" (for "(a|b)*c"-like patterns), grown
// until the compiled program answers PCRE_ERROR_JIT_STACKLIMIT. Its frames
// differ between targets, so the length is searched, staying far below the
// depth at which the interpreter itself would exhaust the thread's stack.
// False when the limit is not reached here (or machine code is missing).
#ifndef ORLINDE_TESTS_COMMON_PCRE_JIT_LIMIT_H_
#define ORLINDE_TESTS_COMMON_PCRE_JIT_LIMIT_H_

#include <pcre.h>

#include <string>

namespace orlinde_test {

inline bool SubjectReachingJitStackLimit(const char* pattern, std::string& subject) {
  const char* error = nullptr;
  int offset = 0;
  pcre* raw = pcre_compile(pattern, 0, &error, &offset, nullptr);
  if (raw == nullptr) return false;
  pcre_extra* jit = pcre_study(raw, PCRE_STUDY_JIT_COMPILE, &error);
  bool limited = false;
  for (size_t n = 1000; jit != nullptr && n <= 4000 && !limited; n += 500) {
    subject = std::string(n, 'a') + "c";
    int ovec[30];
    limited = pcre_exec(raw, jit, subject.data(), static_cast<int>(subject.size()), 0, 0, ovec,
                        30) == PCRE_ERROR_JIT_STACKLIMIT;
  }
  if (jit != nullptr) pcre_free_study(jit);
  pcre_free(raw);
  return limited;
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_COMMON_PCRE_JIT_LIMIT_H_
