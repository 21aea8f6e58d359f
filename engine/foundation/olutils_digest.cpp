// OLUtils, MD5 digests and the scrambled rule text.
#include "olutils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "qelsdk_coding.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// MD5 digests and scramble
// ===========================================================================

namespace {

std::string HexDigest(const md5_byte_t digest[16]) {
  char out[32];
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = qelsdk_hex_digit(digest[i] >> 4);
    out[2 * i + 1] = qelsdk_hex_digit(digest[i]);
  }
  return std::string(out, 32);
}

// Ends the digest of `st` as 32 lower-case hexadecimal digits; "" when the
// text cannot be allocated.
std::string FinishHex(md5_state_t* st) {
  md5_byte_t digest[16];
  md5_finish(st, digest);
  try {
    return HexDigest(digest);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

// md5_append takes an int length; longer inputs go in slices.
void AppendAll(md5_state_t* st, const void* data, size_t length) {
  const md5_byte_t* p = static_cast<const md5_byte_t*>(data);
  constexpr size_t kSlice = 1u << 30;
  while (length > 0) {
    const size_t n = length < kSlice ? length : kSlice;
    md5_append(st, p, static_cast<int>(n));
    p += n;
    length -= n;
  }
}

}  // namespace

std::string OLUtils::getMD5(const std::string& text) {
  return getMD5(text.data(), text.size());
}

std::string OLUtils::getMD5(const void* data, size_t length) {
  md5_state_t st;
  md5_init(&st);
  if (data != nullptr) AppendAll(&st, data, length);
  return FinishHex(&st);
}

void OLUtils::getMD5OfPrefixes(const void* data, size_t shortLength, size_t longLength,
                               std::string& shortDigest, std::string& longDigest) {
  if (longLength < shortLength) longLength = shortLength;
  const auto* p = static_cast<const unsigned char*>(data);
  md5_state_t st;
  md5_init(&st);
  if (p != nullptr) AppendAll(&st, p, shortLength);
  // The context is plain data: a copy goes on with the bytes after the
  // short prefix.
  md5_state_t rest = st;
  shortDigest = FinishHex(&st);
  if (longLength == shortLength) {
    longDigest = shortDigest;
    return;
  }
  if (p != nullptr) AppendAll(&rest, p + shortLength, longLength - shortLength);
  longDigest = FinishHex(&rest);
}

void OLUtils::getMD5Binary(const std::string& text, unsigned char digest[16]) {
  md5_state_t st;
  md5_init(&st);
  AppendAll(&st, text.data(), text.size());
  md5_finish(&st, digest);
}

std::string OLUtils::getFileMD5(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "rbe"));
  if (!f) return std::string();
  md5_state_t st;
  md5_init(&st);
  md5_byte_t block[8192];
  for (;;) {
    const size_t n = fread(block, 1, sizeof block, f.get());
    if (n > 0) md5_append(&st, block, static_cast<int>(n));
    if (n < sizeof block) {
      // A digest of part of the file would look valid and be wrong.
      if (ferror(f.get())) return std::string();
      break;
    }
  }
  return FinishHex(&st);
}

bool OLUtils::readMd5File(const std::string& path,
                          std::map<std::string, std::string>& out) {
  out.clear();
  try {
    std::string content;
    if (!fileToString(content, path)) return false;
    std::vector<std::string> lines;
    std::vector<std::string> fields;
    split(lines, content, "\n", false, true);
    for (const std::string& line : lines) {
      split(fields, line, ",", false, true);
      if (fields.size() < 2) continue;
      std::string key = fields[0];
      std::string value = fields[1];
      trim(key);
      trim(value);
      out[key] = value;
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

bool OLUtils::doxor(char* buffer, size_t length) {
  return doxor(reinterpret_cast<unsigned char*>(buffer), length);
}

bool OLUtils::doxor(unsigned char* buffer, size_t length) {
  if (buffer == nullptr) return true;
  for (size_t i = 0; i < length; ++i) buffer[i] ^= kScrambleMask;
  return true;
}

bool OLUtils::doxor(const std::string& text, char* buffer, size_t size) {
  if (size < text.size() || (buffer == nullptr && !text.empty())) return false;
  for (size_t i = 0; i < text.size(); ++i)
    buffer[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScrambleMask);
  return true;
}

bool OLUtils::doxor(std::string& text) { return doxor(text.data(), text.size()); }

int OLUtils::decodexor(unsigned char byte) { return byte ^ kScrambleMask; }

bool OLUtils::validateString(std::string& text, bool strip, OLLog& log) {
  static constexpr char kBegin[] = "BEGIN\r\n";
  static constexpr char kEnd[] = "END\r\n";
  constexpr size_t kBeginLen = sizeof kBegin - 1;

  doxor(text);
  const size_t begin = text.find(kBegin);
  if (begin == std::string::npos) return false;
  const size_t bodyStart = begin + kBeginLen;
  const size_t end = text.rfind(kEnd);
  // The end marker must follow the begin marker; otherwise there is no body.
  if (end == std::string::npos || end < bodyStart) return false;

  try {
    std::string stored = text.substr(end + sizeof kEnd - 1);
    trim(stored);
    // The digest covers the bytes from just after a "BEGIN\r\n" that starts
    // the text; bytes before a later marker make the check fail rather than
    // being skipped silently. The order check above keeps end >= kBeginLen.
    const std::string computed = getMD5(text.data() + kBeginLen, end - kBeginLen);
    log.log(kLogTrace, "checksum: %s:: newsum: %s::\n", stored.c_str(), computed.c_str());
    if (strip) {
      text.erase(end);
      text.erase(0, bodyStart);
    } else {
      doxor(text);
    }
    return stored == computed;
  } catch (const std::bad_alloc&) {
    if (!strip) doxor(text);
    return false;
  }
}

}  // namespace Orlinde
