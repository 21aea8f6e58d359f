/*
 * Binds a pattern-scanner library's entry points at run time, holds one scanner context, and runs
 * message scans on it. OLPsdk fills its function pointers first and then creates the context
 * through them. OLPsdkScanner borrows that context to obtain a handle for one buffer, scans it,
 * and turns the result table into rule hits. A function or handle that could not be obtained stays
 * null, and the code tests for this before each use, so a failed load ends in log lines and empty
 * results. The scanner's destructor still calls through the loader, so the loader must outlive its
 * scanners.
 */
#include "rules/olpsdk.h"

#include <dlfcn.h>

#include <cstring>

#include "foundation/ollog.h"
#include "foundation/oltrustedlibrary.h"

namespace Orlinde {

namespace {

template <typename Fn>
void bind(void* library, const char* name, Fn& slot) {
  // dlsym gives null for a name the library lacks, so one slot can be empty while others are
  // bound; callers test each pointer they use.
  slot = library != nullptr ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

}  // namespace

OLPsdk::OLPsdk(int poolSize, int tableSize, const std::string& directory, OLLog& l) : log(&l) {
  loadfuncs(directory);
  if (psdk_init != nullptr) context = psdk_init(poolSize, tableSize);
  if (context == nullptr) log->log(kLogWarning, "PSDK initialization error\n");
}

OLPsdk::~OLPsdk() {
  const int rc = (context != nullptr && psdk_close != nullptr) ? psdk_close(context) : -1;
  if (rc != 0) log->log(kLogWarning, "PSDK psdk_close error %d\n", rc);
  context = nullptr;
}

bool OLPsdk::loadfuncs(const std::string& directory) {
  const std::string path = directory + "/" + kLibraryName;
  std::string refusal;
  library = OLTrustedLibrary::open(directory, kLibraryName, OLTrustedLibrary::dlopenFlags(true),
                                   refusal);
  if (library == nullptr) {
    log->log(kLogWarning, "error reading psdk from path: %s\n", path.c_str());
    // An absent file is already covered by the warning above; only another reason for refusal adds
    // a detail line.
    if (refusal != "missing") log->log(kLogTraceDetail, "psdk library %s\n", refusal.c_str());
  }
  bind(library, "psdk_init", psdk_init);
  bind(library, "psdk_supported_regexes", psdk_supported_regexes);
  bind(library, "psdk_regex_for_token", psdk_regex_for_token);
  bind(library, "psdk_close", psdk_close);
  bind(library, "psdk_start_process_message", psdk_start_process_message);
  bind(library, "psdk_scan_message", psdk_scan_message);
  bind(library, "psdk_end_process_message", psdk_end_process_message);
  bind(library, "psdk_table_first", psdk_table_first);
  bind(library, "psdk_table_next", psdk_table_next);
  bind(library, "psdk_token_type", psdk_token_type);
  bind(library, "psdk_token_counter", psdk_token_counter);
  bind(library, "psdk_token_value", psdk_token_value);
  return true;
}

// Entries are added to what `map` already holds. If two token types share a text, the later type
// overwrites the earlier. True can come with nothing added, when psdk_regex_for_token is unbound.
bool OLPsdk::get_pattern_map(std::map<std::string, int>& map) const {
  if (psdk_supported_regexes == nullptr) return false;
  void* table = nullptr;
  psdk_supported_regexes(&table);
  if (psdk_regex_for_token == nullptr) return true;
  for (const auto& range : kPatternRanges) {
    for (int type = range[0]; type <= range[1]; ++type) {
      const char* text = psdk_regex_for_token(type);
      if (text == nullptr || std::strchr(text, ':') == nullptr) continue;
      map[text] = type;
    }
  }
  return true;
}

OLPsdkScanner::OLPsdkScanner(OLPsdk* loader, char* buffer, int length, OLLog& log)
    : loader_(loader), log_(&log) {
  if (loader_ != nullptr && loader_->context != nullptr &&
      loader_->psdk_start_process_message != nullptr && buffer != nullptr && length >= 0) {
    handle_ = loader_->psdk_start_process_message(loader_->context, buffer, length);
  }
  if (handle_ == nullptr) log_->log(kLogWarning, "psdk_start_process_message failed\n");
}

OLPsdkScanner::~OLPsdkScanner() {
  // A non-null handle also proves that loader_ is non-null, since the constructor asks for one
  // only through a valid loader; the order of this test matters.
  if (handle_ == nullptr || loader_->psdk_end_process_message == nullptr) return;
  const int rc = loader_->psdk_end_process_message(handle_);
  if (rc != 0) log_->log(kLogWarning, "psdk_scan_message failed %d\n", rc);
}

int OLPsdkScanner::scan_message() {
  // Stays -1 if the library is never called, which tells that case from a code the library
  // returned.
  int rc = -1;
  if (handle_ != nullptr && loader_->psdk_scan_message != nullptr) {
    rc = loader_->psdk_scan_message(handle_);
    if (rc == 0) return 0;
  }
  log_->log(kLogWarning, "psdk_scan_message failed %d\n", rc);
  return rc;
}

int OLPsdkScanner::find_hits(const std::map<int, int>& ruleOfType,
                             std::map<int, int>& ruleHits) {
  const OLPsdk& p = *loader_;
  if (handle_ == nullptr || p.psdk_table_first == nullptr || p.psdk_table_next == nullptr ||
      p.psdk_token_type == nullptr || p.psdk_token_counter == nullptr ||
      p.psdk_token_value == nullptr) {
    return 0;
  }
  // Read once, so a verbosity change during the loop does not affect this table.
  const bool detail = log_->verbosity.load() > kLogTrace;
  for (void* entry = p.psdk_table_first(handle_, iterator_); entry != nullptr;
       entry = p.psdk_table_next(entry)) {
    const int type = p.psdk_token_type(entry);
    const int count = p.psdk_token_counter(entry);
    const char* value = p.psdk_token_value(entry);
    const auto rule = ruleOfType.find(type);
    // With ruleOfType {18523 -> 7}, an entry of type 18523 sets ruleHits[7], and one of type 18600
    // sets ruleHits[0]. The value is a flag: a token counter of 3 still stores 1. Earlier entries
    // in ruleHits are kept.
    const int id = rule == ruleOfType.end() ? 0 : rule->second;
    ruleHits[id] = 1;
    if (!detail) continue;
    const char* pattern = p.psdk_regex_for_token != nullptr ? p.psdk_regex_for_token(type) : nullptr;
    if (pattern != nullptr) {
      log_->log(kLogTraceDetail, "Hit ruleID %d\t%d\t%d\t%s\tregexp: %s\n", id, type, count,
                value != nullptr ? value : "", pattern);
    } else {
      log_->log(kLogTraceDetail, "Hit ruleID %d\t%d\t%d\t%s\tNOREGEXP\n", id, type, count,
                value != nullptr ? value : "");
    }
  }
  return 0;
}

}  // namespace Orlinde
