// OLPsdk: the loader of the pattern-scanner library "libpatscan.so" of the
// configuration directory. It binds the library's twelve functions by name
// and keeps one scanner context for its lifetime; OLPsdkScanner runs one
// scan of one message on that context.
//
// The library is native code: it is loaded only when the file and the
// directories above it pass the checks of OLTrustedLibrary (no symbolic
// link, owned by root or the effective user, not group- or world-writable).
// A missing or refused library leaves every function unbound: the loader
// logs once and every scan then finds nothing.
//
// Thread safety: the function pointers and the context are set by the
// constructor and only read afterwards; the library serialises access to
// its scanner pool, so scoring threads scan concurrently, each with its own
// OLPsdkScanner.
#ifndef ORLINDE_ENGINE_RULES_OLPSDK_H_
#define ORLINDE_ENGINE_RULES_OLPSDK_H_

#include <map>
#include <string>

namespace Orlinde {

class OLLog;

class OLPsdk {
 public:
  static constexpr const char* kLibraryName = "libpatscan.so";
  // Token types whose patterns the library serves: body, From and Subject
  // patterns, each range inclusive.
  static constexpr int kPatternRanges[3][2] = {{18523, 19623}, {21595, 21702}, {33883, 34304}};

  // The library's entry points, bound by exact name.
  using InitFn = void* (*)(int poolSize, int tableSize);
  using SupportedRegexesFn = int (*)(void* table);
  using RegexForTokenFn = const char* (*)(int tokenType);
  using CloseFn = int (*)(void* context);
  using StartFn = void* (*)(void* context, char* buffer, int length);
  using ScanFn = int (*)(void* scanner);
  using EndFn = int (*)(void* scanner);
  using TableFirstFn = void* (*)(void* scanner, void* iterator);
  using TableNextFn = void* (*)(void* entry);
  using TokenTypeFn = int (*)(void* entry);
  using TokenCounterFn = int (*)(void* entry);
  using TokenValueFn = const char* (*)(void* entry);

  // Loads the library from `directory` (loadfuncs) and, when psdk_init is
  // bound, creates the context with `poolSize` scanners and `tableSize`
  // (0: the library's default); logs "PSDK initialization error" at
  // level 5 when no context results.
  OLPsdk(int poolSize, int tableSize, const std::string& directory, OLLog& log);
  // Closes the context (psdk_close); the library stays loaded.
  ~OLPsdk();
  OLPsdk(const OLPsdk&) = delete;
  OLPsdk& operator=(const OLPsdk&) = delete;

  // Opens directory/libpatscan.so after the trust checks and binds the
  // twelve names; logs "error reading psdk from path" at level 5 when it is
  // missing or refused. Always true.
  bool loadfuncs(const std::string& directory);
  bool hasContext() const { return context != nullptr; }
  // Fills `map` (pattern text of a token type, an area word, ":" and the
  // expression -> the token type) over kPatternRanges; texts without ":"
  // stay out. False when psdk_supported_regexes is not bound.
  bool get_pattern_map(std::map<std::string, int>& map) const;

  OLLog* log;
  void* context = nullptr;
  void* library = nullptr;
  InitFn psdk_init = nullptr;
  SupportedRegexesFn psdk_supported_regexes = nullptr;
  RegexForTokenFn psdk_regex_for_token = nullptr;
  CloseFn psdk_close = nullptr;
  StartFn psdk_start_process_message = nullptr;
  ScanFn psdk_scan_message = nullptr;
  EndFn psdk_end_process_message = nullptr;
  TableFirstFn psdk_table_first = nullptr;
  TableNextFn psdk_table_next = nullptr;
  TokenTypeFn psdk_token_type = nullptr;
  TokenCounterFn psdk_token_counter = nullptr;
  TokenValueFn psdk_token_value = nullptr;
};

// One scan of one message on the loader's context: takes a scanner of the
// library's pool in the constructor and gives it back in the destructor.
// One thread.
class OLPsdkScanner {
 public:
  // Bytes of the iterator buffer psdk_table_first is given.
  static constexpr size_t kIteratorBytes = 64;

  // REQUIRES: `buffer` has `length` + 2 writable bytes (the library zeroes
  // the two after the text); it outlives the scanner.
  OLPsdkScanner(OLPsdk* loader, char* buffer, int length, OLLog& log);
  ~OLPsdkScanner();
  OLPsdkScanner(const OLPsdkScanner&) = delete;
  OLPsdkScanner& operator=(const OLPsdkScanner&) = delete;

  // 0 on success; the library's non-zero answer, or -1 when it could not
  // be asked (logged at level 5).
  int scan_message();
  // Sets ruleHits[rule id] = 1 for every entry of the result table, the
  // rule id looked up in `ruleOfType` (0 when the type has none). 0.
  int find_hits(const std::map<int, int>& ruleOfType, std::map<int, int>& ruleHits);

 private:
  OLPsdk* loader_;
  void* handle_ = nullptr;
  OLLog* log_;
  alignas(16) unsigned char iterator_[kIteratorBytes] = {};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLPSDK_H_
