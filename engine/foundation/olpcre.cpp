#include "olpcre.h"

#include <climits>

namespace Orlinde {

namespace {

constexpr char kDotAllGroup[] = "(.|\\n)";  // the six characters (.|\n)
constexpr size_t kDotAllGroupLen = sizeof(kDotAllGroup) - 1;

// pcre_exec, with the program compiled to machine code where the study
// made one. That program runs on a small stack of its own; where it runs
// out, the interpreter answers instead, so every answer is the one the
// interpreter gives.
int Exec(const pcre* re, const pcre_extra* extra, const char* text, int length, int offset,
         int* ovec, int ovecSize) {
  int rc = pcre_exec(re, extra, text, length, offset, 0, ovec, ovecSize);
  if (rc == PCRE_ERROR_JIT_STACKLIMIT && extra != nullptr) {
    pcre_extra interpreted = *extra;
    interpreted.flags &= ~static_cast<unsigned long>(PCRE_EXTRA_EXECUTABLE_JIT);
    rc = pcre_exec(re, &interpreted, text, length, offset, 0, ovec, ovecSize);
  }
  return rc;
}

}  // namespace

OLPcre::OLPcre() = default;

OLPcre::OLPcre(const std::string& pattern, const std::string& modifiers) {
  setPattern(pattern, modifiers);
}

OLPcre::OLPcre(const OLPcre& other) {
  setPattern(other.pattern_, other.modifiers_);
}

OLPcre& OLPcre::operator=(const OLPcre& other) {
  if (this != &other) setPattern(other.pattern_, other.modifiers_);
  return *this;
}

OLPcre::~OLPcre() { free_pattern(); }

void OLPcre::free_pattern() {
  if (extra_ != nullptr) {
    pcre_free_study(extra_);
    extra_ = nullptr;
  }
  if (re_ != nullptr) {
    pcre_free(re_);
    re_ = nullptr;
  }
}

bool OLPcre::setPattern(const std::string& pattern,
                        const std::string& modifiers) {
  free_pattern();
  try {
    pattern_ = pattern;
    modifiers_ = modifiers;
  } catch (...) {  // std::bad_alloc: no pattern
    return false;
  }
  int options = 0;
  for (char c : modifiers_) {
    if (c == 'i') options |= PCRE_CASELESS;
    if (c == 'm') options |= PCRE_MULTILINE;
    if (c == 's') options |= PCRE_DOTALL;
  }
  if (options & PCRE_DOTALL) {
    // "(.|\n)" is the usual way to say "any character" without DOTALL; under
    // DOTALL a plain "." does the same without the costly alternation.
    std::string::size_type pos = 0;
    while ((pos = pattern_.find(kDotAllGroup, pos, kDotAllGroupLen)) !=
           std::string::npos) {
      pattern_.replace(pos, kDotAllGroupLen, 1, '.');
      ++pos;
    }
  }
  // pcre_compile takes a NUL-terminated pattern: one with an embedded NUL
  // would compile only its head, so refuse it.
  if (pattern_.find('\0') != std::string::npos) return false;
  const char* error = nullptr;
  int error_offset = 0;
  re_ = pcre_compile(pattern_.c_str(), options, &error, &error_offset,
                     nullptr);
  if (re_ == nullptr) return false;
  // Null is fine: nothing learned and no machine code.
  extra_ = pcre_study(re_, PCRE_STUDY_JIT_COMPILE, &error);
  return true;
}

int OLPcre::exec(const std::string& text, int offset, int* ovec) const {
  return Exec(re_, extra_, text.data(), static_cast<int>(text.size()), offset, ovec, kOvecSize);
}

bool OLPcre::match(const std::string& text) const {
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return false;
  int ovec[kOvecSize];
  return exec(text, 0, ovec) >= 0;
}

int OLPcre::search(const std::string& text, size_t offset, int* ovec, int ovecSize) const {
  if (re_ == nullptr || text.size() > INT_MAX || offset > text.size()) return -1;
  return Exec(re_, extra_, text.data(), static_cast<int>(text.size()), static_cast<int>(offset),
              ovec, ovecSize);
}

bool OLPcre::find(const std::string& text, int& start, int& end,
                  unsigned offset) const {
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX ||
      offset > text.size()) {
    return false;
  }
  int ovec[kOvecSize];
  if (exec(text, static_cast<int>(offset), ovec) <= 0) return false;
  start = ovec[0];
  end = ovec[1];
  return true;
}

bool OLPcre::find(const std::string& text, size_t& start, size_t& end,
                  size_t offset) const {
  if (offset > text.size()) return false;
  int s = 0;
  int e = 0;
  if (!find(text, s, e, static_cast<unsigned>(offset))) return false;
  start = static_cast<size_t>(s);
  end = static_cast<size_t>(e);
  return true;
}

int OLPcre::count_matches(const std::string& text) const {
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return 0;
  const int len = static_cast<int>(text.size());
  int ovec[kOvecSize];
  int count = 0;
  int offset = 0;
  while (offset <= len && exec(text, offset, ovec) > 0) {
    ++count;
    if (ovec[1] >= len) break;
    // After an empty match, step one byte so the loop always advances.
    offset = ovec[1] > ovec[0] ? ovec[1] : ovec[1] + 1;
  }
  return count;
}

int OLPcre::group_count() const {
  int groups = 0;
  if (pcre_fullinfo(re_, nullptr, PCRE_INFO_CAPTURECOUNT, &groups) != 0 || groups < 0) {
    groups = 0;
  }
  return groups;
}

void OLPcre::collect(const std::string& text, const int* ovec, int rc, int groups,
                     std::vector<std::string>& entry) {
  entry.reserve(static_cast<size_t>(groups) + 1);
  for (int i = 0; i < rc; ++i) {
    const int s = ovec[2 * i];
    const int e = ovec[2 * i + 1];
    if (s < 0) {
      entry.emplace_back();  // group that took no part
    } else {
      entry.emplace_back(text, static_cast<size_t>(s), static_cast<size_t>(e - s));
    }
  }
  while (entry.size() < static_cast<size_t>(groups) + 1) {
    entry.emplace_back();
  }
}

int OLPcre::match_all(const std::string& text,
                      std::vector<std::vector<std::string>>& matches) const {
  return match_all(text, matches, nullptr, nullptr);
}

int OLPcre::match_all(const std::string& text, std::vector<std::vector<std::string>>& matches,
                      size_t (*skipTo)(const std::string& text, size_t offset, void* user),
                      void* user) const {
  matches.clear();
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return 0;
  const int groups = group_count();
  const int len = static_cast<int>(text.size());
  int ovec[kOvecSize];
  int offset = 0;
  try {
    while (offset < len) {
      if (skipTo != nullptr) {
        const size_t next = skipTo(text, static_cast<size_t>(offset), user);
        if (next >= text.size()) break;
        if (next > static_cast<size_t>(offset)) offset = static_cast<int>(next);
      }
      const int rc = exec(text, offset, ovec);
      if (rc <= 0) break;
      collect(text, ovec, rc, groups, matches.emplace_back());
      offset = ovec[1] > ovec[0] ? ovec[1] : ovec[1] + 1;
    }
  } catch (...) {  // std::bad_alloc: report what was collected
  }
  return static_cast<int>(matches.size());
}

int OLPcre::match_first(const std::string& text, std::vector<std::string>& groups) const {
  groups.clear();
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return 0;
  int ovec[kOvecSize];
  const int rc = exec(text, 0, ovec);
  if (rc <= 0) return 0;
  try {
    collect(text, ovec, rc, group_count(), groups);
  } catch (...) {  // std::bad_alloc
    groups.clear();
    return 0;
  }
  return 1;
}

void OLPcre::split(const std::string& text, std::vector<std::string>& pieces,
                   bool dropEmpty) const {
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return;
  const int len = static_cast<int>(text.size());
  int ovec[kOvecSize];
  int s = 0;       // start of the current piece
  int search = 0;  // where the next search starts (>= s)
  try {
    while (search <= len) {
      if (exec(text, search, ovec) <= 0) break;
      if (ovec[0] > s || !dropEmpty) {
        pieces.emplace_back(text, static_cast<size_t>(s),
                            static_cast<size_t>(ovec[0] - s));
      }
      s = ovec[1];
      if (s >= len) break;
      search = ovec[1] > ovec[0] ? ovec[1] : ovec[1] + 1;
    }
    if (s < len || !dropEmpty) pieces.emplace_back(text, static_cast<size_t>(s));
  } catch (...) {  // std::bad_alloc: keep the pieces appended so far
  }
}

std::string OLPcre::replace(const std::string& text,
                            const std::string& replacement,
                            int maxCount) const {
  if (re_ == nullptr || text.empty() || text.size() > INT_MAX) return text;
  const int len = static_cast<int>(text.size());
  int ovec[kOvecSize];
  std::string out;
  try {
    int copied = 0;  // text before this offset is already in `out`
    int search = 0;
    int count = 0;
    while (search <= len) {
      if (exec(text, search, ovec) <= 0) break;
      out.append(text, static_cast<size_t>(copied),
                 static_cast<size_t>(ovec[0] - copied));
      out.append(replacement);
      copied = ovec[1];
      ++count;
      if (maxCount != -1 && count >= maxCount) break;
      if (ovec[1] > ovec[0]) {
        search = ovec[1];
      } else {
        // Empty match: copy the byte passed over and search after it.
        if (ovec[1] >= len) break;
        out.push_back(text[static_cast<size_t>(ovec[1])]);
        copied = ovec[1] + 1;
        search = copied;
      }
    }
    out.append(text, static_cast<size_t>(copied), std::string::npos);
  } catch (...) {  // std::bad_alloc: hand back the input unchanged
    try {
      return text;
    } catch (...) {
      return std::string();
    }
  }
  return out;
}

}  // namespace Orlinde
