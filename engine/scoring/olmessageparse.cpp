// The header parser of the message: the head is cut from the message,
// unfolded into one line per header and stored as lower-cased name to
// trimmed value; plus the body gathering callback.
#include "scoring/olmessageparse.h"

#include <cstring>
#include <new>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// The head is read into fixed buffers of this size (terminating NUL
// included), so at most kHeadBufferSize - 1 bytes of header are examined.
constexpr unsigned kHeadBufferSize = 5000;
constexpr const char kContentPrefix[] = "content-";
constexpr const char kMimePrefix[] = "mime-";

// White space that may fill a blank line between its two line feeds.
bool isBlankLineFill(char c) {
  return c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Index of the line feed that ends the first blank line, or `length`.
unsigned headLength(const char* message, unsigned length) {
  for (unsigned i = 0; i < length; ++i) {
    if (message[i] != '\n') continue;
    unsigned j = i + 1;
    while (j < length && isBlankLineFill(message[j])) ++j;
    if (j < length && message[j] == '\n') return j;
  }
  return length;
}

// Names of the pseudo-headers the engine itself enters into the header map
// (its SMTP-authentication finding and the relay countries). A header line
// of the message with such a name is the sender's text and is dropped, so
// that it is never taken for the engine's own entry.
constexpr const char* kEnginePseudoHeaders[] = {"smtp_auth_info", "countrycodes"};

bool isEnginePseudoHeader(const std::string& name) {
  for (const char* own : kEnginePseudoHeaders) {
    if (name == own) return true;
  }
  return false;
}

void addHeader(std::multimap<std::string, std::string>& headers, OLLog* log,
               const std::string& name, const std::string& value) {
  if (log != nullptr)
    log->log(kLogDebug, "Adding header :%s: with value :%s:\n", name.c_str(), value.c_str());
  // A multimap inserts after the entries with an equal key: message order.
  headers.emplace(name, value);
}

}  // namespace

int OLMessageParse::extract_headers_from_buf(std::multimap<std::string, std::string>& headers,
                                             const char* message, unsigned length,
                                             const std::string& namePrefix) {
  if (message == nullptr || length == 0) return 1;
  try {
    unsigned head = headLength(message, length);
    if (head > kHeadBufferSize - 1) head = kHeadBufferSize - 1;

    char raw[kHeadBufferSize];
    char unfolded[kHeadBufferSize];
    std::memcpy(raw, message, head);
    raw[head] = '\0';
    const int used = unfold_headers(unfolded, kHeadBufferSize, raw);

    std::string line, name, value;
    const char* p = unfolded;
    const char* const end = unfolded + (used > 0 ? used : 0);
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lf == nullptr) break;  // only lines that end with a line feed count
      line.assign(p, static_cast<size_t>(lf - p + 1));
      p = lf + 1;
      if (get_header_info(line, name, value) == 0) {
        if (OLUtils::isAllWhiteSpace(line)) break;
        continue;
      }
      OLUtils::trim(name);
      OLUtils::trim(value);
      name.insert(0, namePrefix);
      OLUtils::lowerstring(name);
      if (isEnginePseudoHeader(name)) continue;
      addHeader(headers, log, name, value);
      if (name.compare(0, sizeof kContentPrefix - 1, kContentPrefix) == 0) {
        addHeader(headers, log, kMimePrefix + name, value);
      }
    }
  } catch (const std::bad_alloc&) {
    // The headers stored so far stand; the rest is skipped.
  }
  return 1;
}

// Copies the NUL-terminated `src` into `dst` (at most dstSize - 1 bytes and a
// NUL) line by line, joining each line to the next when that one begins with
// a blank or a tab: the joined line loses its line feed and a carriage
// return before it. Copying stops at an empty line and before text that has
// no line feed after it. Returns the number of bytes written before the NUL.
int OLMessageParse::unfold_headers(char* dst, unsigned dstSize, char* src) {
  if (dst == nullptr || dstSize == 0) return 0;
  unsigned out = 0;
  const unsigned room = dstSize - 1;
  if (src != nullptr) {
    const char* p = src;
    while (*p != '\0' && *p != '\n') {
      const char* lf = std::strchr(p, '\n');
      if (lf == nullptr) break;
      const char* next = lf + 1;
      const char* copyEnd = next;
      if (*next == ' ' || *next == '\t') {
        copyEnd = lf;
        if (copyEnd > p && copyEnd[-1] == '\r') --copyEnd;
      }
      size_t n = static_cast<size_t>(copyEnd - p);
      if (n > room - out) n = room - out;
      std::memcpy(dst + out, p, n);
      out += static_cast<unsigned>(n);
      p = next;
    }
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

int OLMessageParse::get_header_info(const std::string& line, std::string& name,
                                    std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return 0;
  try {
    name.assign(line, 0, colon);
    value.assign(line, colon + 1, std::string::npos);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int OLMessageParse::build_body(const char* data, unsigned length, void* context) {
  if (data == nullptr || context == nullptr) return 0;
  try {
    static_cast<std::string*>(context)->append(data, length);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

}  // namespace Orlinde
