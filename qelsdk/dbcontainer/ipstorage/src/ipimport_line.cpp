// Line import of the IP-range writer: "range,data" lines, each data text
// turned into bytes by the caller's conversion callback.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ipimport_internal.h"
#include "lexpack_internal.h"

namespace {

// Turns text lines of an address range and data into spooled ranges. ip_import_line, through
// ip_scan_text, and ip_import_file both feed ScanLine one line at a time; it finds the range and
// the data texts, and AddRecord has the callback convert each text into bytes for ip_add. Unusable
// ranges and failed conversions are skipped with a warning, while spooling errors end the import.
// A line that does not begin with an address ends it too, but with LEX_OK. The writer state
// carries the line counter and the conversion buffer from record to record.
constexpr const char kSrc[] = "ipimport_line.cpp";
constexpr uint32_t kMaxLine = 2048;       // ip_import_line
constexpr size_t kMaxFileLine = 65536;    // ip_import_file
constexpr uint32_t kMaxDataText = 2047;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Characters of a data text.
bool DataChar(char c) { return c != '\r' && c != '\n' && c != '#' && c != ',' && c != '\0'; }

// The value of a dotted text from lexdb_match_dotted; false when a group is above 255.
bool DottedValue(const char *p, const char *end, uint32_t *ip) {
  uint32_t v = 0, n = 0;
  for (; p <= end; ++p) {
    if (p == end || *p == '.') {
      if (n > 255) return false;
      v = (v << 8) | n;
      n = 0;
    } else {
      n = n * 10 + static_cast<uint32_t>(*p - '0');
    }
  }
  *ip = v;
  return true;
}

// Converts one data text and spools the range: LEX_OK (also when the record
// is skipped with a warning) or the spooling error.
int AddRecord(ip_import_t *ictx, uint32_t first, uint32_t last, const char *text, uint32_t len,
              int lineno) {
  if (last < first) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "In line %d wrong range (first > last) - ignored\n",
                lineno);
    return LEX_OK;
  }
  if (len > kMaxDataText) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "In line %d too long data string - ignored\n", lineno);
    return LEX_OK;
  }
  char buf[kMaxDataText + 1];
  memcpy(buf, text, len);
  buf[len] = '\0';
  int rc = ensure_databuf(&ictx->data, &ictx->dsize, 0);
  if (rc) return rc;
  uint32_t written = 0;
  // First try with the buffer at hand. A callback that needs more room returns nonzero and sets
  // written to the size it needs; nonzero with written within dsize is a failed conversion.
  int r = ictx->data_import(buf, len, ictx->data, ictx->dsize, &written, ictx->ucontext);
  if (r != 0) {
    if (written <= ictx->dsize) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion in line %d for string \"%s\" failed, skipping", lineno, buf);
      return LEX_OK;
    }
    if (written > LEXPK_SIZE32_MAX) {
      QELSDK_WARN(kSrc, __func__, __LINE__, "To huge data (size %d, max %d), skipping",
                  static_cast<int>(written), static_cast<int>(LEXPK_SIZE32_MAX));
      return LEX_OK;
    }
    // The retry happens once, with the size the callback asked for; a second demand for more
    // counts as a failed conversion.
    rc = ensure_databuf(&ictx->data, &ictx->dsize, written);
    if (rc) return rc;
    written = 0;
    r = ictx->data_import(buf, len, ictx->data, ictx->dsize, &written, ictx->ucontext);
    if (r != 0 || written > ictx->dsize) {
      QELSDK_WARN(kSrc, __func__, __LINE__,
                  "Data conversion in line %d for string \"%s\" failed, skipping", lineno, buf);
      ensure_databuf(&ictx->data, &ictx->dsize, 0);
      return LEX_OK;
    }
  }
  // A success that claims more bytes than the buffer holds would make ip_add read past its end.
  if (written > ictx->dsize) {
    QELSDK_WARN(kSrc, __func__, __LINE__,
                "Data conversion in line %d for string \"%s\" failed, skipping", lineno, buf);
    return LEX_OK;
  }
  rc = ip_add(ictx, first, last, ictx->data, written);
  ensure_databuf(&ictx->data, &ictx->dsize, 0);
  return rc;
}

// Scans one line (without its LF). *stop is set when the line does not
// begin with an address, which ends the scan.
int ScanLine(ip_import_t *ictx, const char *p, const char *end, int lineno, bool *stop) {
  *stop = false;
  if (p < end && end[-1] == '\r') --end;
  if (p == end) return LEX_OK;  // an empty line
  const char *q = lexdb_match_dotted(p, end);
  if (q == nullptr) {
    *stop = true;
    return LEX_OK;
  }
  bool valid = true;
  uint32_t first = 0, last = 0;
  if (!DottedValue(p, q, &first)) {
    QELSDK_WARN(kSrc, __func__, __LINE__, "Invalid IP format \"%.*s\" in line %d, skipping",
                static_cast<int>(q - p), p, lineno);
    valid = false;
  }
  // A lone address is a range of one; the loop below replaces last if a second address or a prefix
  // follows.
  last = first;
  p = q;
  // After the first address: a second address, a prefix, or the data.
  while (p < end) {
    const char *r = p;
    while (r < end && IsBlank(*r)) ++r;
    if (r < end && *r == '-') {
      const char *a = r + 1;
      while (a < end && IsBlank(*a)) ++a;
      if ((q = lexdb_match_dotted(a, end)) != nullptr) {
        if (!DottedValue(a, q, &last) && valid) {
          QELSDK_WARN(kSrc, __func__, __LINE__, "Invalid IP format \"%.*s\" in line %d, skipping",
                      static_cast<int>(q - a), a, lineno);
          valid = false;
        }
        p = q;
        break;
      }
    }
    if (*p == '/' && p + 1 < end && IsDigit(p[1])) {
      char digits[3] = {p[1], 0, 0};
      if (p + 2 < end && IsDigit(p[2])) digits[1] = p[2];
      char *stop_at = nullptr;
      const unsigned long v = strtoul(digits, &stop_at, 0);
      if (stop_at == digits || v > 32) {
        if (valid)
          QELSDK_WARN(kSrc, __func__, __LINE__, "Invalid CIDR format \"%s\" in line %d, skipping",
                      digits, lineno);
        valid = false;
      } else {
        const uint32_t host = v == 0 ? 0xFFFFFFFFu : (v >= 32 ? 0u : 0xFFFFFFFFu >> v);
        last = first | host;
      }
      p += 1 + strlen(digits);
      break;
    }
    if (IsBlank(*p) || *p == ',') break;
    ++p;  // anything else after the address is passed over
  }
  // After the range: data texts, everything else passed over.
  while (p < end) {
    if (*p != ',') {
      ++p;
      continue;
    }
    const char *d = p + 1;
    q = d;
    while (q < end && DataChar(*q)) ++q;
    if (q == d) {
      ++p;
      continue;
    }
    // A comma followed by a data character belongs to the text, so ",a,b" is the one text "a,b".
    // In ",a,,b" the doubled comma splits it, giving two records, a and b, for the same range.
    while (q + 1 < end && *q == ',' && DataChar(q[1])) {
      q += 2;
      while (q < end && DataChar(*q)) ++q;
    }
    // A line with a bad range is still read to its end but adds nothing.
    if (valid) {
      const int rc = AddRecord(ictx, first, last, d, static_cast<uint32_t>(q - d), lineno);
      if (rc) return rc;
    }
    p = q;
  }
  return LEX_OK;
}

int NoCallback() {
  QELSDK_ERROR(kSrc, "ip_import", __LINE__, 0, LEX_API, "Import callback is not set");
  return LEX_API;
}

}  // namespace

extern "C" {

int ip_scan_text(ip_import_t *ictx, const char *text, size_t len, int lineno) {
  if (ictx->data_import == nullptr) return NoCallback();
  // A nonzero line number restarts the counter; 0 goes on from the previous call, or from 1 at the
  // first.
  if (lineno != 0)
    ictx->lineno = lineno;
  else if (ictx->lineno == 0)
    ictx->lineno = 1;
  const char *p = text, *end = text + len;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop_at = nl ? nl : end;
    bool stop = false;
    const int rc = ScanLine(ictx, p, stop_at, ictx->lineno, &stop);
    if (rc != LEX_OK || stop) return rc;
    if (nl == nullptr) break;
    ++ictx->lineno;
    p = nl + 1;
  }
  return LEX_OK;
}

int ip_import_line(IP_IMPORT ictx, const char *text, uint32_t len, int lineno) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (text == nullptr || len == 0 || len > kMaxLine) return LEX_BADPAR;
  return ip_scan_text(ictx, text, len, lineno);
}

int ip_import_file(IP_IMPORT ictx, FILE *in, int lineno) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (in == nullptr) return LEX_BADPAR;
  if (ictx->data_import == nullptr) return NoCallback();
  // Unlike in ip_scan_text, 0 starts at 1 here and does not continue an earlier count.
  ictx->lineno = lineno != 0 ? lineno : 1;
  char *buf = static_cast<char *>(malloc(kMaxFileLine));
  if (buf == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM, "Unable to allocate memory for data!");
    return LEX_NOMEM;
  }
  int rc = LEX_OK;
  for (;;) {
    size_t n = 0;
    const int r = lex_read_line(in, buf, kMaxFileLine, &n);
    if (r == 0) break;
    // Tested before the other negative results so that an overlong line gets its own message.
    // Ranges spooled from earlier lines stay in the writer after an error.
    if (r == LEX_FAIL) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Too long line %d (max %u bytes)",
                   ictx->lineno, static_cast<unsigned>(kMaxFileLine));
      rc = LEX_FAIL;
      break;
    }
    if (r < 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_FILE, "Unable to read line %d",
                   ictx->lineno);
      rc = LEX_FILE;
      break;
    }
    bool stop = false;
    rc = ScanLine(ictx, buf, buf + n, ictx->lineno, &stop);
    if (rc != LEX_OK || stop) break;
    ++ictx->lineno;
  }
  free(buf);
  return rc;
}

}  // extern "C"
