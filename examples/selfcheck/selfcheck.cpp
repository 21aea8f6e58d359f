// Foundation self-check: reads every message file of a directory and prints,
// for each, its size, its MD5 digest, its Date header as UTC, the connecting
// address of its first Received field, and a Blowfish/Base64 round trip of its
// digest; then counts the words of the message bodies as feature statistics
// and prints the start of their text export. Exits non-zero when a file
// cannot be read, a round trip fails or the statistics cannot be kept.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/olbase64.h"
#include "foundation/olblowfish.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "qelsdk.h"

using Orlinde::OLBase64;
using Orlinde::OLBlowfish;
using Orlinde::OLUtils;

namespace {

// The value of the first header field named `name` (case-insensitive), with
// folded continuation lines joined; empty when absent.
std::string headerValue(const std::string& message, const std::string& name) {
  std::vector<std::string> lines;
  OLUtils::split(lines, message, "\n", false, false);
  std::string value;
  bool inField = false;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // end of the header block
    if (inField && (line[0] == ' ' || line[0] == '\t')) {
      value += line;
      continue;
    }
    if (inField) break;
    if (line.size() > name.size() && line[name.size()] == ':' &&
        OLUtils::olstrcasestr(line.c_str(), name.c_str()) == line.c_str()) {
      value = line.substr(name.size() + 1);
      inField = true;
    }
  }
  OLUtils::trim(value);
  return value;
}

// The bracketed address of a Received field ("[192.0.2.1]" or "(192.0.2.1)").
std::string receivedAddress(const std::string& received) {
  for (size_t open = received.find_first_of("[("); open != std::string::npos;
       open = received.find_first_of("[(", open + 1)) {
    size_t close = received.find_first_of("])", open + 1);
    if (close == std::string::npos) break;
    std::string candidate = received.substr(open + 1, close - open - 1);
    if (OLUtils::validateIPAddress(candidate)) return candidate;
  }
  return "-";
}

// What the token scanner delivered for one message.
struct MessageTokens {
  unsigned tokens = 0;      // feature tokens (type above 4096)
  unsigned events = 0;      // structure events
  unsigned urls = 0;        // URL tokens
  std::string senderIp = "-";  // the Received chain's sender IP
};

int OnToken(QELSDK_SCANNER, void* ucontext, int type, const char* token, int len,
            QELSDK_MSG_TRUST_CLASS*) {
  MessageTokens* t = static_cast<MessageTokens*>(ucontext);
  if (t == nullptr) return 0;
  if (type == THESENDERIP && token != nullptr && len > 0) {
    t->senderIp.assign(token, static_cast<size_t>(len));
  } else if (type > QELSDK_FEATURE_TYPE_OFFSET) {
    ++t->tokens;
    if (type == THEURL) ++t->urls;
  } else {
    ++t->events;
  }
  return 0;
}

// Prints the record lines (not the commented header) of the tables' text
// export, at most `limit` of them.
void printExport(QELSDK stats, size_t limit) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return;
  const int rc = qelsdk_export_current_statistics(stats, out, 0);
  std::fclose(out);
  std::vector<std::string> lines;
  OLUtils::split(lines, std::string(text, size), "\n", false, true);
  std::free(text);
  size_t shown = 0;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (shown++ == limit) break;
    std::printf("  %s\n", line.c_str());
  }
  if (rc != 0) std::printf("  export failed: %s\n", qelsdk_strerror(rc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <message directory>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  if (OLUtils::addFilesToVector("", files, argv[1]) < 0) {
    std::fprintf(stderr, "cannot open directory %s\n", argv[1]);
    return 1;
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const std::string& f) {
                               return OLUtils::endswith(f, "/.") || OLUtils::endswith(f, "/..");
                             }),
              files.end());
  std::sort(files.begin(), files.end());

  int failures = 0;
  // One scanner: the messages are tokenized one after the other and their
  // tokens counted into the statistics tables.
  QELSDK stats = qelsdk_init(1);
  if (stats != nullptr) {
    qelsdk_set_init_skip_ordinary(stats, 0);
    qelsdk_set_token_callback(stats, OnToken);
  }
  if (stats == nullptr || qelsdk_prepare(stats) != 0) {
    std::fprintf(stderr, "cannot set up the statistics tables\n");
    qelsdk_close(stats);
    return 1;
  }
  for (const std::string& path : files) {
    std::string message;
    if (!OLUtils::fileToString(message, path)) {
      std::printf("%s: unreadable\n", path.c_str());
      ++failures;
      continue;
    }
    std::string digest = OLUtils::getFileMD5(path);

    std::string dateText = "-";
    time_t date = OLUtils::parse_rfc822_date(headerValue(message, "Date"));
    if (date != static_cast<time_t>(-1)) {
      struct tm tmv;
      char buf[32];
      if (gmtime_r(&date, &tmv) && std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv))
        dateText = buf;
    }

    // Digest -> Blowfish (key from the file name) -> Base64, and back.
    std::string cipher, encoded, decoded, plain;
    OLBlowfish bf;
    bf.Full_Encrypt(digest, path, cipher);
    OLBase64::encode(encoded, cipher);
    OLBase64::decode(decoded, encoded);
    OLBlowfish bf2;
    bool roundTrip = bf2.Full_Decrypt(decoded, path, plain) && plain == digest;
    if (!roundTrip) ++failures;
    MessageTokens tokens;
    if (int rc = qelsdk_process_message(stats, &tokens, message.data(),
                                        static_cast<int>(message.size()));
        rc != 0) {
      std::printf("%s: token scanner: %s\n", path.c_str(), qelsdk_strerror(rc));
      ++failures;
    }

    std::printf("%-24s %6zu bytes  md5 %s  date %s  from %s  cipher %s%s\n",
                path.substr(path.find_last_of('/') + 1).c_str(), message.size(),
                digest.c_str(), dateText.c_str(),
                receivedAddress(headerValue(message, "Received")).c_str(),
                encoded.substr(0, 16).c_str(), roundTrip ? "" : "  ROUND TRIP FAILED");
    std::printf("%-24s tokens %u  events %u  urls %u  sender ip %s\n", "", tokens.tokens,
                tokens.events, tokens.urls, tokens.senderIp.c_str());
  }
  std::printf("feature statistics: %u distinct features; text export:\n",
              qelsdk_stats_count(stats));
  printExport(stats, 12);
  qelsdk_close(stats);
  std::printf("%zu messages, %d failures\n", files.size(), failures);
  return failures ? 1 : 0;
}
