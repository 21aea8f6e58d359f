// Fuzzes the whole score road through the public C interface: one engine on
// a copy of the sample configuration (examples/conf), and for each input a
// message handle that gets the client address and the SMTP envelope, scores
// the message and answers every extra-information name.
//
// Input layout: the first line (up to the first line feed, at most 63
// bytes) is the client address, empty for none; then everything up to the
// first NUL byte is the SMTP envelope (none when there is no NUL); the rest
// is the message. Checks: every call returns a documented code, the score
// is at most 100, an extra-information answer fits the size it reports.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/orlinde.h"

#ifndef ORLINDE_SOURCE_DIR
#error "ORLINDE_SOURCE_DIR must name the source tree (the sample configuration)"
#endif

namespace {

// Every name the message handle answers, and one it does not know.
constexpr const char* kExtraInfoNames[] = {
    "orlinde1", "empty_body", "vkbl", "msgbl_type_zero", "msgbl_type_three", "msgbl",
    "blueprint", "blueprint_optimized", "shingles", "md5_5k", "attach_name_md5_5k",
    "lua_summary", "scoring_summary", "scoring_summary_short", "scoring_explanation",
    "scoring_category", "rbl_summary", "countries", "charsets", "phishing_status",
    "phish_target_spam_status", "spf_status", "dns_info", "custom_rules", "dkim_info", "bulk",
    "newsletter", "malware", "defer", "fraud", "adult", "no_such_name"};

constexpr size_t kMaxAddress = 63;

[[noreturn]] void Fail(const char* what, int rc) {
  std::fprintf(stderr, "%s (code %d)\n", what, rc);
  std::abort();
}

bool CopyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char block[8192];
  size_t n;
  bool ok = true;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
    if (std::fwrite(block, 1, n, out) != n) ok = false;
  }
  std::fclose(in);
  return std::fclose(out) == 0 && ok;
}

// The process's configuration directory: a private copy of the sample one,
// so that the files the engine writes (product id, caches) stay out of the
// source tree. Removed at exit.
struct ConfigCopy {
  std::string path;
  ConfigCopy() {
    char tmpl[] = "/tmp/orlinde_score_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
    const std::string src = std::string(ORLINDE_SOURCE_DIR) + "/examples/conf";
    DIR* dir = opendir(src.c_str());
    if (dir == nullptr) std::abort();
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (!CopyFile(src + "/" + e->d_name, path + "/" + e->d_name)) std::abort();
    }
    closedir(dir);
  }
  ~ConfigCopy() {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
      while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  }
};

// One engine for the process: initialising it per input would make the run
// slow and hide the state that builds up across messages.
VeskaraHandle* Engine() {
  static ConfigCopy conf;
  static VeskaraHandle* engine = [] {
    VeskaraHandle* h = Veskara_constructor(conf.path.c_str());
    if (h == nullptr) std::abort();
    const int rc = Veskara_initialize(h);
    if (rc != ORLINDE_RC_OK) Fail("the sample configuration does not initialise", rc);
    return h;
  }();
  return engine;
}

void ReadExtraInfo(VeskaraMsgHandle* msg) {
  std::vector<char> buf(64);
  for (const char* name : kExtraInfoNames) {
    unsigned len = static_cast<unsigned>(buf.size());
    int rc = VeskaraMsg_getExtraInfo(msg, name, buf.data(), &len);
    if (rc == ORLINDE_RC_BUFFER_TOO_SMALL) {
      if (len <= buf.size() || len > (64u << 20)) Fail("buffer-too-small without a larger size", rc);
      buf.assign(len, '\0');
      rc = VeskaraMsg_getExtraInfo(msg, name, buf.data(), &len);
    }
    if (rc == ORLINDE_RC_OK) {
      if (len > buf.size()) Fail("extra information longer than its buffer", rc);
      if (len == 0 || buf[len - 1] != '\0') Fail("extra information without its NUL", rc);
    } else if (rc != ORLINDE_RC_INVALID_ARGUMENT && rc != ORLINDE_RC_INVALID_OPTION_KEY) {
      Fail("unexpected extra-information code", rc);
    }
  }
}

}  // namespace

// The statistics tables keep each record's payload pointer inside a packed
// record block, after a key of any length, so the pointer is seldom
// pointer-aligned; LeakSanitizer scans only aligned words and would report
// every payload held by the long-lived engine as lost. The payloads are
// freed with their records (the engine is never destroyed between inputs).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "use_unaligned=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VeskaraHandle* engine = Engine();
  const char* p = reinterpret_cast<const char*>(data);
  const char* const end = p + size;

  const char* lf = static_cast<const char*>(std::memchr(p, '\n', size));
  if (lf == nullptr) return 0;
  std::string address(p, static_cast<size_t>(lf - p));
  if (address.size() > kMaxAddress || address.find('\0') != std::string::npos) return 0;
  p = lf + 1;
  std::string envelope;
  const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
  if (nul != nullptr) {
    envelope.assign(p, static_cast<size_t>(nul - p));
    p = nul + 1;
  }
  const std::string message(p, static_cast<size_t>(end - p));

  VeskaraMsgHandle* msg = VeskaraMsg_constructor(engine);
  if (msg == nullptr) Fail("no message handle", 0);
  if (!address.empty()) VeskaraMsg_setSmtpIPaddr(msg, address.c_str());
  if (!envelope.empty()) VeskaraMsg_setSmtpEnvelope(msg, envelope.c_str());
  unsigned score = 0;
  const int rc = VeskaraMsg_computeScore(msg, message.data(),
                                         static_cast<unsigned>(message.size()), &score);
  if (rc == ORLINDE_RC_OK && score > 100) Fail("score above 100", static_cast<int>(score));
  ReadExtraInfo(msg);
  if (VeskaraMsg_destructor(msg) != ORLINDE_RC_OK) Fail("message handle not destroyed", 0);
  return 0;
}
