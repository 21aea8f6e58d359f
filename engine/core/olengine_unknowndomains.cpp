// OLEngine: the unknown-domain cache and its file, and the test whether the
// configuration directory holds recent data files.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/olengine.h"
#include "foundation/olutils.h"
#include "foundation/vk_safe.h"

namespace Orlinde {

namespace {

// Bytes of one formatted cache line, with its NUL; a longer line is left
// out of the file.
constexpr uint32_t kCacheLineBytes = 512;
// Bytes of the name buffer of the data-file date test; a longer name
// yields no fields.
constexpr size_t kNameBuffer = 250;
// Fields of a dated data-file name such as "ol1.bin.full.2013.05.14.10.20.30".
constexpr size_t kDatedNameFields = 9;
// How long data files count as recent.
constexpr long kRecentData_s = 604800;

int32_t leadingLong(const std::string& text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

int OLEngine::loadUnknownDomainCache() {
  if (!settingsCopy().enable_unknowndomain_check) return 0;
  std::string text;
  const std::string path = workingDirectory() + OLUtils::dir_separator() + kUnknownDomainFile;
  if (!OLUtils::fileToString(text, path)) return 0;
  OLThreadSafe::ExclusiveGuard hold(unknownDomainLock_);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    fields.clear();
    OLUtils::split(fields, text.substr(start, end - start), ",", false, false);
    if (fields.size() < 3) continue;
    std::string domain = fields[2];
    OLUtils::trim(domain);
    UnknownDomainTimes& times = unknownDomains_[domain];
    times.firstSeen = leadingLong(fields[0]);
    times.lastSeen = leadingLong(fields[1]);
  }
  return 0;
}

int OLEngine::dumpUnknownDomainCache() {
  if (!settingsCopy().enable_unknowndomain_check) return 0;
  std::string image;
  {
    OLThreadSafe::ExclusiveGuard hold(unknownDomainLock_);
    char line[kCacheLineBytes];
    for (const auto& [domain, times] : unknownDomains_) {
      if (vk_snprintf_s(line, sizeof line, sizeof line, "%d,%d,%s\n", times.firstSeen,
                        times.lastSeen, domain.c_str()) > 0) {
        image += line;
      }
    }
  }
  // The file is written after the lock is released: it may miss an update
  // made meanwhile, never hold a half-built image.
  OLUtils::stringToFile(image, workingDirectory() + OLUtils::dir_separator() + kUnknownDomainFile,
                        true);
  return 0;
}

int OLEngine::pruneUnknownDomainCache() {
  const OLEngineSettings s = settingsCopy();
  if (!s.enable_unknowndomain_check) return 0;
  const long now = static_cast<long>(time(nullptr));
  OLThreadSafe::ExclusiveGuard hold(unknownDomainLock_);
  for (auto it = unknownDomains_.begin(); it != unknownDomains_.end();) {
    if (now - it->second.lastSeen > s.unknowndomain_lifetime) {
      it = unknownDomains_.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

bool OLEngine::isRulesUpToDate(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool recent = false;
  std::vector<std::string> fields;
  while (const dirent* entry = readdir(d)) {
    if (std::strlen(entry->d_name) >= kNameBuffer) continue;
    fields.clear();
    OLUtils::split(fields, entry->d_name, ".", false, true);
    if (fields.size() != kDatedNameFields) continue;
    const int year = leadingLong(fields[3]);
    const int month = leadingLong(fields[4]);
    const int day = leadingLong(fields[5]);
    if (year == 0 || month == 0 || day == 0) continue;
    const time_t now = time(nullptr);
    struct tm when;
    localtime_r(&now, &when);
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    // Any recent file will do: directory order says nothing about age.
    if (now - timegm(&when) < kRecentData_s) {
      recent = true;
      break;
    }
  }
  closedir(d);
  return recent;
}

}  // namespace Orlinde
