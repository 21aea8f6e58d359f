// Drives a canonicalise-only DKIM handle over one message for the tests,
// the fuzz target and the benchmark: header and body streams of both
// methods, the canonical bytes each stream hashed, and the digests.
#ifndef ORLINDE_TESTS_QELSDK_DKIM_DKIM_CANON_DRIVER_H_
#define ORLINDE_TESTS_QELSDK_DKIM_DKIM_CANON_DRIVER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "dkim_internal.h"

namespace dkim_test {

// One stream to add before intake.
struct StreamSpec {
  bool header = false;
  dkim_canon_t canon = DKIM_CANON_SIMPLE;
  int hashtype = DKIM_HASHTYPE_SHA256;
  std::string hdrlist;        // header streams: colon-separated names ("" = none)
  unsigned length = 0xffffffffu;  // body streams: l= limit
};

struct StreamResult {
  std::string canonical;  // every byte the stream hashed
  std::string digest;
  unsigned wrote = 0;
};

struct RunResult {
  DKIM_ERR rc = DKIM_OK;  // first failure, or DKIM_OK
  std::vector<StreamResult> streams;
};

inline void Tap(void* ctx, const unsigned char* p, size_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(p), n);
}

// Owns a context and a canonicalise-only handle.
class CanonRun {
 public:
  explicit CanonRun(unsigned lib_flags = 0) {
    lib_ = dkim_lib_init();
    if (lib_ != nullptr && lib_flags != 0)
      dkim_set_option(lib_, DKIM_OPTS_FLAGS, &lib_flags, sizeof lib_flags);
    DKIM_ERR st = DKIM_OK;
    if (lib_ != nullptr) dkim_ = dkim_new(lib_, "test", DKIM_CANON_SIMPLE, DKIM_CANON_SIMPLE,
                                          DKIM_SIGN_RSASHA256, &st);
    if (dkim_ != nullptr) dkim_set_canon_only(dkim_);
  }
  ~CanonRun() {
    if (dkim_ != nullptr) dkim_free(dkim_);
    if (lib_ != nullptr) dkim_lib_close(lib_);
  }
  CanonRun(const CanonRun&) = delete;
  CanonRun& operator=(const CanonRun&) = delete;

  DKIM* handle() { return dkim_; }
  bool ok() const { return dkim_ != nullptr; }

  // Adds the streams (taps record canonical bytes when `capture`).
  DKIM_ERR Add(const std::vector<StreamSpec>& specs, bool capture, DKIM_HEADER* sighdr = nullptr) {
    specs_ = specs;
    canons_.assign(specs.size(), nullptr);
    captured_.assign(specs.size(), std::string());
    for (size_t i = 0; i < specs.size(); ++i) {
      const StreamSpec& s = specs_[i];
      const auto* list = s.hdrlist.empty() ? nullptr
                                           : reinterpret_cast<const unsigned char*>(s.hdrlist.data());
      const DKIM_ERR rc =
          dkim_add_canon(dkim_, s.header ? 1 : 0, s.canon, s.hashtype, list,
                         static_cast<unsigned>(s.hdrlist.size()), sighdr, s.length, &canons_[i]);
      if (rc != DKIM_OK) return rc;
    }
    const DKIM_ERR rc = dkim_canon_init(dkim_, 0, 0);
    if (rc != DKIM_OK || !capture) return rc;
    for (size_t i = 0; i < specs.size(); ++i) {
      // A shared body stream is tapped once, by its first spec.
      bool first = true;
      for (size_t k = 0; k < i; ++k) first = first && canons_[k] != canons_[i];
      if (!first) continue;
      canons_[i]->canon_tap = Tap;
      canons_[i]->canon_tap_ctx = &captured_[i];
    }
    return DKIM_OK;
  }

  // Feeds `message` in pieces of `piece` bytes (0: whole), then ends it.
  DKIM_ERR Feed(std::string_view message, size_t piece = 0) {
    if (piece == 0) piece = message.size() == 0 ? 1 : message.size();
    for (size_t at = 0; at < message.size(); at += piece) {
      const size_t n = message.size() - at < piece ? message.size() - at : piece;
      const DKIM_ERR rc = dkim_chunk(dkim_, reinterpret_cast<const unsigned char*>(message.data()) + at,
                                     static_cast<unsigned>(n));
      if (rc != DKIM_OK) return rc;
    }
    const DKIM_ERR rc = dkim_chunk(dkim_, nullptr, 0);
    if (rc != DKIM_OK) return rc;
    return dkim_eom(dkim_);
  }

  RunResult Results() {
    RunResult r;
    for (size_t i = 0; i < canons_.size(); ++i) {
      StreamResult s;
      size_t src = i;
      for (size_t k = 0; k < i; ++k)
        if (canons_[k] == canons_[i]) {
          src = k;
          break;
        }
      s.canonical = captured_[src];
      unsigned char* d = nullptr;
      unsigned dlen = 0;
      if (dkim_canon_getfinal(canons_[i], &d, &dlen) == DKIM_OK)
        s.digest.assign(reinterpret_cast<const char*>(d), dlen);
      s.wrote = dkim_canon_getwrote(canons_[i]);
      r.streams.push_back(s);
    }
    return r;
  }

  DKIM_CANON* canon(size_t i) { return canons_[i]; }

 private:
  DKIM_LIB* lib_ = nullptr;
  DKIM* dkim_ = nullptr;
  std::vector<StreamSpec> specs_;
  std::vector<DKIM_CANON*> canons_;
  std::vector<std::string> captured_;
};

// Runs `specs` over `message` fed in pieces of `piece` bytes.
inline RunResult Canonicalise(std::string_view message, const std::vector<StreamSpec>& specs,
                              size_t piece = 0, bool capture = true, unsigned lib_flags = 0) {
  CanonRun run(lib_flags);
  RunResult r;
  if (!run.ok()) {
    r.rc = DKIM_NORESOURCE;
    return r;
  }
  r.rc = run.Add(specs, capture);
  if (r.rc == DKIM_OK) r.rc = run.Feed(message, piece);
  if (r.rc != DKIM_OK) return r;
  RunResult out = run.Results();
  out.rc = DKIM_OK;
  return out;
}

// The names of a message's header fields joined with ":" (fields up to the
// first empty line, continuation lines skipped).
inline std::string AllNames(std::string_view message) {
  std::string names;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t eol = message.find('\n', pos);
    if (eol == std::string_view::npos) eol = message.size();
    std::string_view line = message.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t') {
      const size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon == std::string_view::npos ? line.size() : colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!names.empty()) names += ':';
      names.append(name);
    }
    pos = eol + 1;
  }
  return names;
}

}  // namespace dkim_test

#endif  // ORLINDE_TESTS_QELSDK_DKIM_DKIM_CANON_DRIVER_H_
