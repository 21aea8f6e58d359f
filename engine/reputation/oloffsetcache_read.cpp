// Readers of the score-offset files: the XML records of the full file and
// the change log, and the PHP records of the downloaded data sets. Both take
// their text in pieces and hold at most one record (capped at
// OLOffsetCache::kMaxRecordBytes) plus one piece, whatever the file says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/oloffsetcache.h"

namespace Orlinde {

namespace {

constexpr size_t kStartLength = sizeof(OLOffsetRecord::kRecordStart) - 1;
constexpr size_t kEndLength = sizeof(OLOffsetRecord::kRecordEnd) - 1;

// Member lookups that never change the record.
const OLXmlRpcVal* member(const OLXmlRpcVal::ValueStruct& s, const char* name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

// A string member: true with `out` set when present as a string, true with
// `out` empty when absent, false when of another kind.
bool stringMember(const OLXmlRpcVal::ValueStruct& s, const char* name, std::string& out) {
  out.clear();
  const OLXmlRpcVal* v = member(s, name);
  if (v == nullptr) return true;
  if (v->stringValue() == nullptr) return false;
  out = *v->stringValue();
  return true;
}

// An int member, `fallback` when absent; false when of another kind.
bool intMember(const OLXmlRpcVal::ValueStruct& s, const char* name, int32_t fallback,
               int32_t& out) {
  const OLXmlRpcVal* v = member(s, name);
  if (v == nullptr) {
    out = fallback;
    return true;
  }
  if (v->getType() != OLXmlRpcVal::TypeInt) return false;
  out = v->intValue();
  return true;
}

// False when the record text gives its "offset" member a number outside the
// 32-bit range (the value reader would clamp it).
bool offsetTextInRange(const std::string& record) {
  static constexpr char kTag[] = "<name>offset</name>";
  const size_t at = record.find(kTag);
  if (at == std::string::npos) return true;
  size_t p = record.find('>', record.find("<value>", at) + 7);
  if (p == std::string::npos) return true;
  const char* begin = record.c_str() + p + 1;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin) return true;  // not a number: the kind check decides
  return errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
}

// Reads the whole of an open descriptor in pieces into `feed`.
template <typename Feed>
bool readDescriptor(int fd, Feed&& feed) {
  std::vector<char> piece(OLOffsetCache::kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!feed(piece.data(), static_cast<size_t>(n))) return false;
  }
}

// Reads the text of a protected container in pieces into `feed`. False when
// it cannot be opened or fails while being read.
template <typename Feed>
bool readContainer(const std::string& path, Feed&& feed) {
  OLgzbf file;
  if (!file.openRead(path, true, false)) return false;
  std::vector<char> piece(OLOffsetCache::kReadPiece);
  bool ok = true;
  for (;;) {
    const int n = file.read(piece.data(), static_cast<uint32_t>(piece.size()));
    if (n <= 0) break;
    if (!feed(piece.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = ok && !file.error();
  file.close();
  return ok;
}

}  // namespace

// --- XML records ------------------------------------------------------------

OLOffsetRecordReader::OLOffsetRecordReader(OLOffsetReplay& sink, OLLog& log, bool changeLog,
                                           int32_t openTime)
    : sink_(sink), log_(log), changeLog_(changeLog), openTime_(openTime) {}

bool OLOffsetRecordReader::feed(const char* data, size_t length) {
  try {
    buffer_.append(data, length);
    scan();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void OLOffsetRecordReader::finish() {
  if (buffer_.find(OLOffsetRecord::kRecordStart) != std::string::npos) {
    tornTail_ = true;
    log_.log(kLogTrace, "offsets: incomplete last record ignored\n");
  }
  buffer_.clear();
}

void OLOffsetRecordReader::skip(const char* why) {
  ++skipped_;
  log_.log(kLogTrace, "offsets: record skipped: %s\n", why);
}

// Records are found by their delimiters, which never occur inside a value
// (the writer escapes "<"). A record whose end is not in the buffer yet
// waits for more text; one that is followed by another record's start
// before its own end was torn (a write cut short) and is skipped, so the
// records after it still count.
void OLOffsetRecordReader::scan() {
  size_t pos = 0;
  for (;;) {
    const size_t start = buffer_.find(OLOffsetRecord::kRecordStart, pos);
    if (start == std::string::npos) {
      // Keep what could be the beginning of a start delimiter.
      const size_t keep = std::min(buffer_.size() - pos, kStartLength - 1);
      pos = buffer_.size() - keep;
      break;
    }
    const size_t end = buffer_.find(OLOffsetRecord::kRecordEnd, start + kStartLength);
    const size_t next = buffer_.find(OLOffsetRecord::kRecordStart, start + kStartLength);
    if (next != std::string::npos && (end == std::string::npos || next < end)) {
      skip("torn record");
      pos = next;
      continue;
    }
    if (end == std::string::npos) {
      if (buffer_.size() - start > OLOffsetCache::kMaxRecordBytes) {
        skip("record too long");
        pos = buffer_.size() - (kStartLength - 1);
        continue;
      }
      pos = start;
      break;
    }
    const size_t stop = end + kEndLength;
    if (stop - start > OLOffsetCache::kMaxRecordBytes) {
      skip("record too long");
    } else {
      apply(start, stop);
    }
    pos = stop;
  }
  buffer_.erase(0, pos);
}

void OLOffsetRecordReader::apply(size_t start, size_t end) {
  const std::string text = buffer_.substr(start, end - start);
  if (!offsetTextInRange(text)) {
    skip("offset outside the 32-bit range");
    return;
  }
  OLXmlRpcVal record;
  unsigned offset = 0;
  if (!record.fromXml(text, offset)) {
    skip("not an XML-RPC value");
    return;
  }
  const OLXmlRpcVal::ValueStruct* s = record.structValue();
  if (s == nullptr) {
    skip("not a struct");
    return;
  }
  std::string action;
  std::string key;
  int32_t kind = 0;
  if (!stringMember(*s, "action", action) || !stringMember(*s, "key", key) ||
      !intMember(*s, "type", 0, kind)) {
    skip("member of the wrong kind");
    return;
  }
  const bool add = action == "add";
  if (!add && action != "delete") {
    skip("unknown action");
    return;
  }
  if (kind == OLOffsetRecord::kAddress) {
    if (!add) {
      sink_.replayAddressDelete(key);
      ++applied_;
      return;
    }
    int32_t offsetValue = 0;
    if (!intMember(*s, "offset", 0, offsetValue)) {
      skip("offset of the wrong kind");
      return;
    }
    if (changeLog_) {
      sink_.replayAddressOffset(key, offsetValue);
      ++applied_;
      return;
    }
    std::string scores;
    int32_t time = 0;
    int32_t to = 0;
    int32_t from = 0;
    if (!stringMember(*s, "scores", scores) || !intMember(*s, "time", openTime_, time) ||
        !intMember(*s, "to", 0, to) || !intMember(*s, "fr", 0, from)) {
      skip("member of the wrong kind");
      return;
    }
    sink_.replayAddress(offsetValue, key, scores, static_cast<uint32_t>(to),
                        static_cast<uint32_t>(from), time);
    ++applied_;
    return;
  }
  if (kind != OLOffsetRecord::kMessage) {
    skip("unknown type");
    return;
  }
  OLDigestKey digest;
  if (!OLDigestKey::parse(key, digest)) {
    skip("digest is not 16 hexadecimal characters");
    return;
  }
  if (!add) {
    sink_.replayMessageDelete(digest);
    ++applied_;
    return;
  }
  int32_t offsetValue = 0;
  int32_t time = 0;
  if (!intMember(*s, "offset", 0, offsetValue) || !intMember(*s, "time", openTime_, time)) {
    skip("member of the wrong kind");
    return;
  }
  sink_.replayMessage(digest, offsetValue, time);
  ++applied_;
}

// --- PHP records ----------------------------------------------------------

namespace {

enum class Parse { kOk, kNeedMore, kBad };

// Decimal digits with an optional "-" at `pos`, up to `stop`; the value must
// fit in 32 bits.
Parse parseNumber(const std::string& t, size_t& pos, char stop, int64_t& value) {
  size_t p = pos;
  bool negative = false;
  if (p < t.size() && t[p] == '-') {
    negative = true;
    ++p;
  }
  const size_t digitsStart = p;
  int64_t v = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
    v = v * 10 + (t[p] - '0');
    if (v > 2147483648LL) return Parse::kBad;
    ++p;
  }
  // Leading zeros may run on; the value check above bounds the rest. The
  // callers cap how much text they wait for.
  if (p == t.size()) return Parse::kNeedMore;
  if (p == digitsStart || t[p] != stop) return Parse::kBad;
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return Parse::kBad;
  value = v;
  pos = p + 1;
  return Parse::kOk;
}

// `literal` at `pos`.
Parse expect(const std::string& t, size_t& pos, const char* literal) {
  const size_t n = std::strlen(literal);
  const size_t have = std::min(n, t.size() - std::min(pos, t.size()));
  if (t.compare(pos, have, literal, have) != 0) return Parse::kBad;
  if (have < n) return Parse::kNeedMore;
  pos += n;
  return Parse::kOk;
}

// s:<length>:"<bytes>";
Parse parseString(const std::string& t, size_t& pos, std::string& out) {
  size_t p = pos;
  Parse r = expect(t, p, "s:");
  if (r != Parse::kOk) return r;
  int64_t length = 0;
  r = parseNumber(t, p, ':', length);
  if (r != Parse::kOk) return r;
  if (length < 0 || static_cast<size_t>(length) > OLOffsetCache::kMaxRecordBytes) {
    return Parse::kBad;
  }
  r = expect(t, p, "\"");
  if (r != Parse::kOk) return r;
  if (t.size() - p < static_cast<size_t>(length) + 2) return Parse::kNeedMore;
  out.assign(t, p, static_cast<size_t>(length));
  p += static_cast<size_t>(length);
  r = expect(t, p, "\";");
  if (r != Parse::kOk) return r;
  pos = p;
  return Parse::kOk;
}

struct SetRecord {
  std::string action;
  std::string key;
  int64_t offset = 0;
  bool hasOffset = false;
  bool hasKey = false;
};

}  // namespace

OLOffsetSetDecoder::OLOffsetSetDecoder(OLOffsetReplay& sink, OLLog& log, int32_t loadTime)
    : sink_(sink), log_(log), loadTime_(loadTime) {}

void OLOffsetSetDecoder::skip(const char* why) {
  ++skipped_;
  log_.log(kLogTrace, "offsets: data-set record skipped: %s\n", why);
}

bool OLOffsetSetDecoder::feed(const char* data, size_t length) {
  if (ended_ || badHeader_) return true;
  try {
    buffer_.append(data, length);
    scan(false);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLOffsetSetDecoder::finish() {
  if (!ended_ && !badHeader_) {
    try {
      scan(true);
    } catch (const std::bad_alloc&) {
    }
  }
  buffer_.clear();
  if (!headerRead_ && !badHeader_) badHeader_ = true;
  return !badHeader_;
}

// One element "i:<index>;a:<count>:{" pairs "}" at `pos`; the record it
// holds is applied when complete and valid.
OLOffsetSetDecoder::Step OLOffsetSetDecoder::element(size_t& pos) {
  size_t p = pos;
  int64_t index = 0;
  int64_t count = 0;
  Parse r = expect(buffer_, p, "i:");
  if (r == Parse::kOk) r = parseNumber(buffer_, p, ';', index);
  if (r == Parse::kOk) r = expect(buffer_, p, "a:");
  if (r == Parse::kOk) r = parseNumber(buffer_, p, ':', count);
  if (r == Parse::kOk) r = expect(buffer_, p, "{");
  if (r == Parse::kOk && (count < 0 || count > 16)) r = Parse::kBad;
  SetRecord rec;
  for (int64_t i = 0; r == Parse::kOk && i < count; ++i) {
    std::string name;
    r = parseString(buffer_, p, name);
    if (r != Parse::kOk) break;
    if (p < buffer_.size() && buffer_[p] == 'i') {
      int64_t v = 0;
      r = expect(buffer_, p, "i:");
      if (r == Parse::kOk) r = parseNumber(buffer_, p, ';', v);
      if (r == Parse::kOk && name == "offset") {
        rec.offset = v;
        rec.hasOffset = true;
      }
    } else if (p < buffer_.size() && buffer_[p] == 's') {
      std::string v;
      r = parseString(buffer_, p, v);
      if (r == Parse::kOk && name == "action") rec.action = v;
      if (r == Parse::kOk && name == "key") {
        rec.key = v;
        rec.hasKey = true;
      }
    } else {
      r = p < buffer_.size() ? Parse::kBad : Parse::kNeedMore;
    }
  }
  if (r == Parse::kOk) r = expect(buffer_, p, "}");
  if (r == Parse::kNeedMore) return Step::kNeedMore;
  if (r == Parse::kBad) return Step::kBad;
  pos = p;
  const bool add = rec.action.compare(0, 3, "add") == 0;
  const bool remove = rec.action.compare(0, 6, "delete") == 0;
  if (!add && !remove) return Step::kDone;  // other actions carry nothing
  OLDigestKey digest;
  if (!rec.hasKey || !OLDigestKey::parse(rec.key, digest)) {
    skip("digest is not 16 hexadecimal characters");
    return Step::kDone;
  }
  if (remove) {
    sink_.replayMessageDelete(digest);
  } else if (!rec.hasOffset) {
    skip("add without an offset");
    return Step::kDone;
  } else {
    sink_.replayMessage(digest, static_cast<int32_t>(rec.offset), loadTime_);
  }
  ++applied_;
  return Step::kDone;
}

void OLOffsetSetDecoder::scan(bool final) {
  size_t pos = 0;
  if (!headerRead_) {
    // "a:<count>:{"
    size_t p = 0;
    int64_t count = 0;
    Parse r = expect(buffer_, p, "a:");
    if (r == Parse::kOk) r = parseNumber(buffer_, p, ':', count);
    if (r == Parse::kOk) r = expect(buffer_, p, "{");
    if (r == Parse::kBad ||
        (r == Parse::kNeedMore && (final || buffer_.size() > OLOffsetCache::kMaxRecordBytes))) {
      badHeader_ = true;
      log_.log(kLogTrace, "offsets: data set without its array header\n");
      buffer_.clear();
      return;
    }
    if (r == Parse::kNeedMore) return;
    headerRead_ = true;
    pos = p;
  }
  while (pos < buffer_.size()) {
    if (resyncing_) {
      // After a malformed element: the next element header
      // ("i:<digits>;a:") at or after `pos`.
      size_t next = pos;
      bool found = false;
      bool wait = false;
      while ((next = buffer_.find("i:", next)) != std::string::npos) {
        size_t q = next + 2;
        int64_t ignored = 0;
        Parse r = parseNumber(buffer_, q, ';', ignored);
        if (r == Parse::kOk) r = expect(buffer_, q, "a:");
        if (r == Parse::kOk) {
          found = true;
          break;
        }
        if (r == Parse::kNeedMore && !final &&
            buffer_.size() - next <= OLOffsetCache::kMaxRecordBytes) {
          wait = true;
          break;
        }
        ++next;
      }
      if (found || wait) {
        pos = next;
        resyncing_ = !found;
        if (wait) break;
        continue;
      }
      if (final) {
        buffer_.clear();
        return;
      }
      // Only a last "i" can begin a header that the next piece completes.
      pos = std::max(pos, buffer_.size() - 1);
      break;
    }
    if (buffer_[pos] == '}') {
      ended_ = true;
      buffer_.clear();
      return;
    }
    size_t p = pos;
    const Step step = element(p);
    if (step == Step::kDone) {
      pos = p;
      continue;
    }
    if (step == Step::kNeedMore && !final &&
        buffer_.size() - pos <= OLOffsetCache::kMaxRecordBytes) {
      break;
    }
    // A malformed, cut or oversized element: go on at the next element
    // header after its first byte.
    skip(step == Step::kNeedMore ? "incomplete element" : "malformed element");
    resyncing_ = true;
    ++pos;
  }
  buffer_.erase(0, pos);
}

// --- Files ------------------------------------------------------------------

bool OLOffsetCache::readXmlFile(const std::string& path, bool changeLog, OLOffsetReplay& sink,
                                OLLog& log) {
  const int32_t openTime = static_cast<int32_t>(std::time(nullptr));
  OLOffsetRecordReader reader(sink, log, changeLog, openTime);
  auto feed = [&reader](const char* data, size_t length) { return reader.feed(data, length); };
  bool ok = false;
  if (changeLog) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      log.log(kLogTrace, "offsets: cannot open %s\n", path.c_str());
      return false;
    }
    ok = readDescriptor(fd, feed);
    ::close(fd);
  } else {
    if (!OLCache::verifyFileMD5(path, true)) {
      log.log(kLogTrace, "offsets: %s fails its container check; skipped\n", path.c_str());
      return false;
    }
    ok = readContainer(path, feed);
  }
  reader.finish();
  if (!ok) log.log(kLogTrace, "offsets: reading %s failed\n", path.c_str());
  return ok;
}

bool OLOffsetCache::readSetFile(const std::string& path, OLOffsetReplay& sink, OLLog& log) {
  if (!OLCache::verifyFileMD5(path, true)) {
    log.log(kLogTrace, "offsets: %s fails its container check; skipped\n", path.c_str());
    return false;
  }
  OLOffsetSetDecoder decoder(sink, log, static_cast<int32_t>(std::time(nullptr)));
  const bool read = readContainer(
      path, [&decoder](const char* data, size_t length) { return decoder.feed(data, length); });
  const bool whole = decoder.finish();
  if (!read || !whole) log.log(kLogTrace, "offsets: reading %s failed\n", path.c_str());
  return read && whole;
}

bool OLOffsetCache::readDataSet(const std::string& directory, const std::string& setName,
                                bool skipFull, OLOffsetReplay& sink, OLLog& log) {
  try {
    std::vector<std::string> names;
    OLCache::getFilesList(directory, setName, names, false);
    std::string newestFull;
    std::string newestIncr;
    OLCache::findRecent(names, newestFull, newestIncr, false);
    if (newestFull.empty() && newestIncr.empty()) return false;
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
      if (name.find(".full") != std::string::npos && skipFull) continue;
      if (!readSetFile(directory + OLUtils::dir_separator() + name, sink, log)) ok = false;
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
