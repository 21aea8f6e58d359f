// Statistics files: the record writer and the record reader for every
// format version 0..14 (the file functions are in
// qelsdk_statfile_transport.cpp).
//
// Every field goes through the little-endian helpers of
// qelsdk_statfile_internal.h, so 32-bit and 64-bit builds write the same bytes.
// The reader checks each length it takes from a file against a fixed cap and
// fails on truncation instead of reading past what the file holds.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "qelsdk_base.h"
#include "qelsdk_internal.h"
#include "qelsdk_statfile_internal.h"

namespace {

constexpr uint32_t kMagic = QELSDK_STAT_FILE_MAGIC;
constexpr uint16_t kVersion = QELSDK_STAT_FILE_VERSION;
constexpr unsigned kMaxTokLen = QELSDK_STAT_MAX_TOK_LEN;
constexpr unsigned kMaxFeature = 205;
// Upper bound of a user-data block, a RULE blob or a RAW payload taken from
// a file. Real payloads are a few hundred bytes; the cap keeps a corrupt
// length from turning into a huge allocation.
constexpr uint32_t kMaxBlobLen = 16u << 20;

// Feature numbers with a group of their own.
constexpr unsigned kFeatURL = QELSDK_FEATURE_OF(THEURL);
constexpr unsigned kFeatDomain = QELSDK_FEATURE_OF(THEDOMAIN);
constexpr unsigned kFeatIP = QELSDK_FEATURE_OF(THEIP);
constexpr unsigned kFeatRule = QELSDK_FEATURE_OF(THERULE);
constexpr unsigned kFeatSummary = QELSDK_FEATURE_OF(THESUMMARY);
constexpr unsigned kFeatRaw = QELSDK_FEATURE_OF(THERAW);
constexpr unsigned kFeatIP6 = QELSDK_FEATURE_OF(THEIP6);
constexpr unsigned kFeatAnchorURL = QELSDK_FEATURE_OF(THEANCHORURL);

// Format versions with a layout of their own. Versions are stored in file
// headers: never renumber them.
constexpr uint16_t kVersionLastFixedRecord = 2;  // 0..2: fixed record, no map
constexpr uint16_t kVersionFirstFileMap = 3;     // 3..9: map in the header
constexpr uint16_t kVersionLastFileMap = 9;
constexpr uint16_t kVersionFirstUserdata = 9;    // user data bytes from here on
constexpr uint16_t kVersionFirstBuiltinMap = 10; // 10..14: built-in maps
constexpr uint16_t kVersionFirstDomainGroup = 11;
constexpr uint16_t kVersionUrlGroup = 13;        // the only one with a URL group

// Attribute ids of the attribute maps. Maps of versions 3..9 are stored in
// the files with these ids and the built-in maps of later versions stand for
// maps made of them, so they are part of the file format: never renumber
// them. Each value takes 4 bytes unless said otherwise.
enum AttrId : uint16_t {
  // Common group, read for every record.
  kAttrSpam = 1,
  kAttrHam = 2,
  kAttrTotal = 3,
  kAttrSpamBait = 5,
  kAttrUserdata = 56,  // u32 length, then the bytes (versions 9 and later)
  // lbl7_spam .. suspect_phish, in the order of kCounters65.
  kAttrLbl7Spam = 65,
  kAttrLbl7Ham = 66,
  kAttrDnsbl7Spam = 67,
  kAttrDnsbl7Ham = 68,
  kAttrMsgblSpam = 69,
  kAttrMsgblHam = 70,
  kAttrEcHit = 71,
  kAttrOl1Threshold = 72,
  kAttrDnsbl7Pink = 73,
  kAttrSuspectPhish = 74,
  // IP group: grey_invoked .. grey_switched, in the order of kGrey.
  kAttrGreyInvoked = 16,
  kAttrGreyEarly = 17,
  kAttrGreyPassed = 18,
  kAttrGreyAwpassed = 19,
  kAttrGreyAwexpired = 20,
  kAttrGreySwitched = 21,
  // IP and domain groups: spf_passed .. is_sender, in the order of
  // kDomCounters.
  kAttrSpfPassed = 25,
  kAttrSpfSfail = 26,
  kAttrSpfHfail = 27,
  kAttrDkStatOk = 28,
  kAttrDkStatBadsig = 29,
  kAttrDkStatNosig = 30,
  kAttrIsSender = 31,
  // Rule group.
  kAttrRuleMin = 50,
  kAttrRuleMax = 51,
  kAttrRuleAvg = 52,
  kAttrRuleBinary = 53,  // u32 length, then the bytes
  // Summary group: times in seconds since 2000-01-01.
  kAttrStatsStart = 54,
  kAttrStatsEnd = 55,
  // Raw group.
  kAttrRawData = 63,  // u32 length, then the bytes
  // URL group of version 13: the value of suspect_phish.
  kAttrUrlSuspectPhish = 64,
};

// Group id of the common group; any other group id is the feature number of
// the records that carry the group.
constexpr uint16_t kGroupCommon = 0;

// Retired attributes: ids that maps of older files still list. A value takes
// `bytes` up to version `up_to_version` and no byte in later versions.
struct RetiredAttrs {
  uint16_t first;
  uint16_t last;
  uint8_t bytes;
  uint16_t up_to_version;
};
constexpr uint16_t kEveryVersion = 0xffff;
constexpr uint16_t kVersionLastWideRetired = 4;  // ids retired with version 5
constexpr RetiredAttrs kRetiredCommon[] = {
    {4, 4, 4, kVersionLastFileMap},     {6, 6, 4, kVersionLastFileMap},
    {8, 10, 4, kVersionLastFileMap},    {57, 62, 4, kVersionLastFileMap},
    {7, 7, 4, kVersionLastWideRetired}, {11, 12, 4, kVersionLastWideRetired}};
constexpr RetiredAttrs kRetiredIp[] = {
    {7, 12, 1, kVersionLastWideRetired}, {24, 24, 4, kVersionLastWideRetired},
    {13, 15, 4, kVersionLastFileMap},    {22, 23, 4, kVersionLastFileMap},
    {38, 41, 4, kVersionLastFileMap},    {32, 33, 1, kEveryVersion},
    {35, 35, 1, kEveryVersion},          {42, 43, 1, kEveryVersion},
    {45, 45, 1, kEveryVersion},          {34, 34, 2, kEveryVersion},
    {36, 37, 2, kEveryVersion},          {44, 44, 2, kEveryVersion},
    {46, 49, 2, kEveryVersion}};

template <size_t N>
constexpr const RetiredAttrs *find_retired(const RetiredAttrs (&table)[N], uint16_t id) {
  for (const RetiredAttrs &r : table)
    if (id >= r.first && id <= r.last) return &r;
  return nullptr;
}

// Bytes a retired attribute takes in a file of `version` (0 for other ids).
template <size_t N>
constexpr unsigned retired_bytes(const RetiredAttrs (&table)[N], uint16_t id, uint16_t version) {
  const RetiredAttrs *r = find_retired(table, id);
  return r != nullptr && version <= r->up_to_version ? r->bytes : 0;
}

// Attribute maps of versions 10..14 (versions 3..9 carry theirs in the
// header). A group is: group id, count, then count attribute ids in the order
// in which the values follow each other in a record. Group 0 is read for
// every record; other ids are the feature whose records carry the group.
#define SF_COUNTERS65_BUT_PHISH                                                          \
  kAttrLbl7Spam, kAttrLbl7Ham, kAttrDnsbl7Spam, kAttrDnsbl7Ham, kAttrMsgblSpam,          \
      kAttrMsgblHam, kAttrEcHit, kAttrOl1Threshold, kAttrDnsbl7Pink
#define SF_DOM_IDS                                                                       \
  kAttrSpfPassed, kAttrSpfSfail, kAttrSpfHfail, kAttrDkStatOk, kAttrDkStatBadsig,        \
      kAttrDkStatNosig, kAttrIsSender
#define SF_IP_GROUP                                                                      \
  kFeatIP, 13, kAttrGreyInvoked, kAttrGreyEarly, kAttrGreyPassed, kAttrGreyAwpassed,     \
      kAttrGreyAwexpired, kAttrGreySwitched, SF_DOM_IDS
#define SF_DOMAIN_GROUP kFeatDomain, 7, SF_DOM_IDS
#define SF_TAIL_GROUPS                                                                   \
  kFeatRule, 4, kAttrRuleMin, kAttrRuleMax, kAttrRuleAvg, kAttrRuleBinary, kFeatRaw, 1,  \
      kAttrRawData, kFeatSummary, 2, kAttrStatsStart, kAttrStatsEnd
constexpr uint16_t kMap10[] = {kGroupCommon, 4, kAttrSpam, kAttrHam, kAttrTotal, kAttrUserdata,
                               SF_IP_GROUP, SF_TAIL_GROUPS};
constexpr uint16_t kMap11[] = {kGroupCommon, 4, kAttrSpam, kAttrHam, kAttrTotal, kAttrUserdata,
                               SF_IP_GROUP, SF_DOMAIN_GROUP, SF_TAIL_GROUPS};
constexpr uint16_t kMap12[] = {kGroupCommon, 5, kAttrSpam, kAttrHam, kAttrTotal, kAttrSpamBait,
                               kAttrUserdata, SF_IP_GROUP, SF_DOMAIN_GROUP, SF_TAIL_GROUPS};
constexpr uint16_t kMap13[] = {kGroupCommon, 14, kAttrSpam, kAttrHam, kAttrTotal, kAttrSpamBait,
                               SF_COUNTERS65_BUT_PHISH, kAttrUserdata, SF_IP_GROUP,
                               SF_DOMAIN_GROUP, kFeatURL, 1, kAttrUrlSuspectPhish,
                               kFeatAnchorURL, 1, kAttrUrlSuspectPhish, SF_TAIL_GROUPS};
constexpr uint16_t kMap14[] = {kGroupCommon, 15, kAttrSpam, kAttrHam, kAttrTotal, kAttrSpamBait,
                               SF_COUNTERS65_BUT_PHISH, kAttrSuspectPhish, kAttrUserdata,
                               SF_IP_GROUP, SF_DOMAIN_GROUP, SF_TAIL_GROUPS};
#undef SF_COUNTERS65_BUT_PHISH
#undef SF_DOM_IDS
#undef SF_IP_GROUP
#undef SF_DOMAIN_GROUP
#undef SF_TAIL_GROUPS
static_assert(sizeof(kMap10) == 68, "version 10 map is 68 bytes");
static_assert(sizeof(kMap11) == 86, "version 11 map is 86 bytes");
static_assert(sizeof(kMap12) == 88, "version 12 map is 88 bytes");
static_assert(sizeof(kMap13) == 118, "version 13 map is 118 bytes");
static_assert(sizeof(kMap14) == 108, "version 14 map is 108 bytes");

struct BuiltinMap {
  const uint16_t *map;
  uint16_t bytes;
};
constexpr BuiltinMap kBuiltinMaps[] = {
    {kMap10, sizeof(kMap10)}, {kMap11, sizeof(kMap11)}, {kMap12, sizeof(kMap12)},
    {kMap13, sizeof(kMap13)}, {kMap14, sizeof(kMap14)}};
static_assert(sizeof(kBuiltinMaps) / sizeof(kBuiltinMaps[0]) == kVersion - kVersionFirstBuiltinMap + 1,
              "one built-in map per version from 10 on");

#define SF_ERROR(code, ...) QELSDK_ERROR(__FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)
// Errors of the writer and reader are logged without the statistics log hook:
// writing statistics must never post into the statistics.
#define SF_ERROR_NOSTAT(code, ...) \
  QELSDK_ERROR_ex(0, __FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)
// Reader errors carry the errno of the failed read only (0 for the end of
// the data, a malformed file or a decompression error, which set none).
#define SF_READ_ERROR(h, code, ...) \
  QELSDK_ERROR_ex(0, __FILE__, __func__, __LINE__, (h)->read_errno, (code), __VA_ARGS__)

// Copies fname into an owned buffer of the io record.
bool own_path(qelsdk_io *io, const char *fname) {
  size_t n = strlen(fname);
  char *p = static_cast<char *>(malloc(n + 1));
  if (p == nullptr) return false;
  memcpy(p, fname, n + 1);
  io->fname = p;
  io->fname_owner = 1;
  return true;
}

void free_path(qelsdk_io *io) {
  if (io->fname_owner) free(io->fname);
  io->fname = nullptr;
  io->fname_owner = 0;
}

const char *path_of(const qelsdk_io *io) { return io->fname != nullptr ? io->fname : ""; }

// ---- Reader buffer --------------------------------------------------------

// Makes at least n bytes available at h->buf + h->buf_pos. False at the end
// of the data or on a read failure.
bool rd_need(LOAD_STAT_HANDLE h, size_t n) {
  size_t have = h->buf_len - h->buf_pos;
  if (have >= n) return true;
  if (n > QELSDK_STAT_READ_BUFFER || h->eof) return false;
  if (h->buf_pos != 0) {
    memmove(h->buf, h->buf + h->buf_pos, have);
    h->buf_pos = 0;
    h->buf_len = have;
  }
  while (h->buf_len < n) {
    const int room = static_cast<int>(QELSDK_STAT_READ_BUFFER - h->buf_len);
    errno = 0;
    int got = h->io.io_fread(h->io.qelsdk, h->io.f, h->buf + h->buf_len, room);
    if (got <= 0) {
      // 0 is the end of the data; a negative count is a failed read (an I/O
      // error, a directory, a corrupt or truncated gzip stream).
      if (got < 0) {
        h->read_failed = 1;
        h->read_errno = errno;
      }
      h->eof = 1;
      return false;
    }
    if (got > room) got = room;  // a host function that claims too much
    h->buf_len += static_cast<size_t>(got);
  }
  return true;
}

bool rd_u16(LOAD_STAT_HANDLE h, uint16_t *v) {
  if (!rd_need(h, 2)) return false;
  *v = qelsdk_get_u16le(h->buf + h->buf_pos);
  h->buf_pos += 2;
  return true;
}

bool rd_u32(LOAD_STAT_HANDLE h, uint32_t *v) {
  if (!rd_need(h, 4)) return false;
  *v = qelsdk_get_u32le(h->buf + h->buf_pos);
  h->buf_pos += 4;
  return true;
}

// Copies n bytes to dst (NULL: skips them).
bool rd_bytes(LOAD_STAT_HANDLE h, void *dst, size_t n) {
  unsigned char *out = static_cast<unsigned char *>(dst);
  while (n > 0) {
    if (h->buf_pos == h->buf_len && !rd_need(h, 1)) return false;
    size_t chunk = h->buf_len - h->buf_pos;
    if (chunk > n) chunk = n;
    if (out != nullptr) {
      memcpy(out, h->buf + h->buf_pos, chunk);
      out += chunk;
    }
    h->buf_pos += chunk;
    n -= chunk;
  }
  return true;
}

// ---- Record layout ----------------------------------------------------------

// The fourteen common counters in file order.
constexpr uint32_t stat_value_cnt::*kFileCounters[14] = {
    &stat_value_cnt::spam,        &stat_value_cnt::ham,           &stat_value_cnt::total,
    &stat_value_cnt::spam_bait,   &stat_value_cnt::lbl7_spam,     &stat_value_cnt::lbl7_ham,
    &stat_value_cnt::dnsbl7_spam, &stat_value_cnt::dnsbl7_ham,    &stat_value_cnt::msgbl_spam,
    &stat_value_cnt::msgbl_ham,   &stat_value_cnt::EC_hit,        &stat_value_cnt::ol1_threshold,
    &stat_value_cnt::dnsbl7_pink, &stat_value_cnt::suspect_phish};

// Common attributes 65..74 in id order.
constexpr uint32_t stat_value_cnt::*kCounters65[10] = {
    &stat_value_cnt::lbl7_spam,   &stat_value_cnt::lbl7_ham,     &stat_value_cnt::dnsbl7_spam,
    &stat_value_cnt::dnsbl7_ham,  &stat_value_cnt::msgbl_spam,   &stat_value_cnt::msgbl_ham,
    &stat_value_cnt::EC_hit,      &stat_value_cnt::ol1_threshold, &stat_value_cnt::dnsbl7_pink,
    &stat_value_cnt::suspect_phish};

constexpr uint32_t stat_ipext_cnt::*kGrey[6] = {
    &stat_ipext_cnt::grey_invoked, &stat_ipext_cnt::grey_early,     &stat_ipext_cnt::grey_passed,
    &stat_ipext_cnt::grey_awpassed, &stat_ipext_cnt::grey_awexpired, &stat_ipext_cnt::grey_switched};

constexpr uint32_t stat_ipdomext::*kDomCounters[7] = {
    &stat_ipdomext::spf_passed, &stat_ipdomext::spf_sfail,      &stat_ipdomext::spf_hfail,
    &stat_ipdomext::dk_stat_ok, &stat_ipdomext::dk_stat_badsig, &stat_ipdomext::dk_stat_nosig,
    &stat_ipdomext::is_sender};

qelsdk_time to_qelsdk_time(int64_t t) {
  return static_cast<qelsdk_time>(t - static_cast<int64_t>(QELSDK_TIME_OFFSET));
}

// Unix time of a stored time, taken modulo 2^32 so that an unset time (0)
// comes back as 0 on every platform.
int64_t from_qelsdk_time(qelsdk_time v) {
  return static_cast<int64_t>(static_cast<uint32_t>(v + QELSDK_TIME_OFFSET));
}

// ---- Writer --------------------------------------------------------------

bool wr(SAVE_STAT_HANDLE h, const void *buf, size_t n) {
  return transport_fwrite(&h->io, buf, static_cast<int>(n)) == 1;
}

int write_group(SAVE_STAT_HANDLE h, const STAT_RECORD *r) {
  unsigned char b[64];
  unsigned char *p = b;
  const union stat_anyext &x = r->ext_value;
  switch (r->feature) {
    case kFeatIP:
    case kFeatIP6:
      for (auto m : kGrey) {
        qelsdk_put_u32le(p, x.extIP.cnt.*m);
        p += 4;
      }
      for (auto m : kDomCounters) {
        qelsdk_put_u32le(p, x.extIP.ext_cnt.*m);
        p += 4;
      }
      if (!wr(h, b, static_cast<size_t>(p - b))) {
        SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write extended IP data to statistics file: %s",
                        path_of(&h->io));
        return QELSDK_ERRWRFILE;
      }
      return QELSDK_OK;
    case kFeatDomain:
      for (auto m : kDomCounters) {
        qelsdk_put_u32le(p, x.extDom.*m);
        p += 4;
      }
      if (!wr(h, b, static_cast<size_t>(p - b))) {
        SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write domain data to statistics file: %s",
                        path_of(&h->io));
        return QELSDK_ERRWRFILE;
      }
      return QELSDK_OK;
    case kFeatRule: {
      // A missing blob is stored as length 0 so that the length always
      // matches the bytes that follow it.
      const uint32_t len = x.extRule.binary != nullptr ? x.extRule.len_binary : 0;
      qelsdk_put_u32le(p, x.extRule.min);
      qelsdk_put_u32le(p + 4, x.extRule.max);
      qelsdk_put_u32le(p + 8, x.extRule.avg);
      qelsdk_put_u32le(p + 12, len);
      if (!wr(h, b, 16) || (len != 0 && !wr(h, x.extRule.binary, len))) {
        SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write rule data to statistics file: %s",
                        path_of(&h->io));
        return QELSDK_ERRWRFILE;
      }
      return QELSDK_OK;
    }
    case kFeatRaw: {
      const uint32_t len = x.extRaw.rawdata != nullptr ? x.extRaw.rawdata_len : 0;
      qelsdk_put_u32le(p, len);
      if (!wr(h, b, 4) || (len != 0 && !wr(h, x.extRaw.rawdata, len))) {
        SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write raw data to statistics file: %s",
                        path_of(&h->io));
        return QELSDK_ERRWRFILE;
      }
      return QELSDK_OK;
    }
    case kFeatSummary:
      qelsdk_put_u32le(p, to_qelsdk_time(x.extSummary.stats_start_time));
      qelsdk_put_u32le(p + 4, to_qelsdk_time(x.extSummary.stats_end_time));
      if (!wr(h, b, 8)) {
        SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write summary to statistics file: %s",
                        path_of(&h->io));
        return QELSDK_ERRWRFILE;
      }
      return QELSDK_OK;
    default:
      return QELSDK_OK;
  }
}

// ---- Reader --------------------------------------------------------------

enum class Rd { kOk, kFail, kNoMem, kUserdata };

// Reads the user data of a record (attribute 56).
Rd read_userdata(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  uint32_t len;
  if (!rd_u32(h, &len)) return Rd::kFail;
  r->userdata_length = len;
  if (h->version == kVersionFirstUserdata && len != 0 && h->userdata_length == 0) {
    SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Userdata not set but found in mstat!");
    return Rd::kUserdata;
  }
  if (h->ignore_udl_flag && len > h->userdata_length) {
    SF_READ_ERROR(h, QELSDK_ERRRDFILE,
                    "Can not ignore differences in userdata lengths. Too big length of userdata "
                    "in mstat!");
    return Rd::kUserdata;
  }
  unsigned char *dst = static_cast<unsigned char *>(r->userdata);
  if (len == 0) {
    if (dst != nullptr && h->userdata_length != 0) memset(dst, 0, h->userdata_length);
    return Rd::kOk;
  }
  if (len > kMaxBlobLen) return Rd::kFail;
  if (dst != nullptr && h->userdata_length != 0 &&
      (len == h->userdata_length || h->ignore_udl_flag)) {
    if (!rd_bytes(h, dst, len)) return Rd::kFail;
    if (len < h->userdata_length) memset(dst + len, 0, h->userdata_length - len);
    return Rd::kOk;
  }
  // User data of another length than the configured one: its bytes are
  // skipped so that the next record starts where it belongs, and the caller's
  // buffer is cleared rather than left with another record's bytes.
  if (dst != nullptr && h->userdata_length != 0) memset(dst, 0, h->userdata_length);
  return rd_bytes(h, nullptr, len) ? Rd::kOk : Rd::kFail;
}

Rd read_common_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->common_map;
  const uint16_t count = g[1];
  stat_value_cnt &c = r->common_value.cnt;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = g[2 + i];
    uint32_t v;
    switch (id) {
      case kAttrSpam: if (!rd_u32(h, &c.spam)) return Rd::kFail; break;
      case kAttrHam: if (!rd_u32(h, &c.ham)) return Rd::kFail; break;
      case kAttrTotal: if (!rd_u32(h, &c.total)) return Rd::kFail; break;
      case kAttrSpamBait: if (!rd_u32(h, &c.spam_bait)) return Rd::kFail; break;
      case kAttrUserdata:
        if (h->version >= kVersionFirstUserdata) {
          Rd res = read_userdata(h, r);
          if (res != Rd::kOk) return res;
        }
        break;
      default:
        if (id >= kAttrLbl7Spam && id <= kAttrSuspectPhish) {
          if (!rd_u32(h, &v)) return Rd::kFail;
          c.*kCounters65[id - kAttrLbl7Spam] = v;
        } else if (unsigned n = retired_bytes(kRetiredCommon, id, h->version); n != 0) {
          if (!rd_bytes(h, nullptr, n)) return Rd::kFail;
        }
        break;
    }
  }
  return Rd::kOk;
}

// True when the group header at g and its ids lie inside the map.
bool group_inside(LOAD_STAT_HANDLE h, const uint16_t *g) {
  if (g == nullptr) return false;
  const size_t entries = h->attr_map_len / 2;
  const size_t at = static_cast<size_t>(g - h->attr_map);
  return at + 2 <= entries && at + 2 + g[1] <= entries;
}

bool read_ip_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->ip_map;
  stat_ipext &ip = r->ext_value.extIP;
  for (uint16_t i = 0; i < g[1]; ++i) {
    const uint16_t id = g[2 + i];
    uint32_t v;
    if (id >= kAttrGreyInvoked && id <= kAttrGreySwitched) {
      if (!rd_u32(h, &v)) return false;
      ip.cnt.*kGrey[id - kAttrGreyInvoked] = v;
    } else if (id >= kAttrSpfPassed && id <= kAttrIsSender) {
      if (!rd_u32(h, &v)) return false;
      ip.ext_cnt.*kDomCounters[id - kAttrSpfPassed] = v;
    } else if (unsigned n = retired_bytes(kRetiredIp, id, h->version); n != 0) {
      if (!rd_bytes(h, nullptr, n)) return false;
    }
  }
  return true;
}

bool read_dom_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->dom_map;
  for (uint16_t i = 0; i < g[1]; ++i) {
    const uint16_t id = g[2 + i];
    uint32_t v;
    if (id >= kAttrSpfPassed && id <= kAttrIsSender) {
      if (!rd_u32(h, &v)) return false;
      r->ext_value.extDom.*kDomCounters[id - kAttrSpfPassed] = v;
    }
  }
  return true;
}

bool read_url_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->url_map;
  for (uint16_t i = 0; i < g[1]; ++i) {
    if (g[2 + i] == kAttrUrlSuspectPhish && !rd_u32(h, &r->common_value.cnt.suspect_phish)) return false;
  }
  return true;
}

// Reads a length-prefixed blob into a new zeroed heap block (NULL for 0).
Rd read_blob(LOAD_STAT_HANDLE h, void **out, uint32_t *out_len) {
  uint32_t len;
  if (!rd_u32(h, &len) || len > kMaxBlobLen) return Rd::kFail;
  free(*out);
  *out = nullptr;
  *out_len = 0;
  if (len == 0) return Rd::kOk;
  void *p = calloc(1, len);
  if (p == nullptr) return Rd::kNoMem;
  if (!rd_bytes(h, p, len)) {
    free(p);
    return Rd::kFail;
  }
  *out = p;
  *out_len = len;
  return Rd::kOk;
}

Rd read_rule_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->rule_map;
  stat_rule &rule = r->ext_value.extRule;
  for (uint16_t i = 0; i < g[1]; ++i) {
    switch (g[2 + i]) {
      case kAttrRuleMin: if (!rd_u32(h, &rule.min)) return Rd::kFail; break;
      case kAttrRuleMax: if (!rd_u32(h, &rule.max)) return Rd::kFail; break;
      case kAttrRuleAvg: if (!rd_u32(h, &rule.avg)) return Rd::kFail; break;
      case kAttrRuleBinary: {
        void *p = rule.binary;
        Rd res = read_blob(h, &p, &rule.len_binary);
        rule.binary = static_cast<decltype(rule.binary)>(p);
        if (res != Rd::kOk) return res;
        break;
      }
      default: break;
    }
  }
  rule.sum = rule.avg;
  return Rd::kOk;
}

Rd read_raw_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->raw_map;
  stat_raw &raw = r->ext_value.extRaw;
  for (uint16_t i = 0; i < g[1]; ++i) {
    if (g[2 + i] == kAttrRawData) {
      void *p = raw.rawdata;
      Rd res = read_blob(h, &p, &raw.rawdata_len);
      raw.rawdata = static_cast<decltype(raw.rawdata)>(p);
      if (res != Rd::kOk) return res;
    }
  }
  return Rd::kOk;
}

bool read_summary_group(LOAD_STAT_HANDLE h, STAT_RECORD *r) {
  const uint16_t *g = h->summary_map;
  for (uint16_t i = 0; i < g[1]; ++i) {
    const uint16_t id = g[2 + i];
    uint32_t v;
    if (id == kAttrStatsStart || id == kAttrStatsEnd) {
      if (!rd_u32(h, &v)) return false;
      if (id == kAttrStatsStart)
        r->ext_value.extSummary.stats_start_time = from_qelsdk_time(v);
      else
        r->ext_value.extSummary.stats_end_time = from_qelsdk_time(v);
    }
  }
  return true;
}

// Attribute ids a group of a map read from a file may list, and how many
// ids the group knows. A group with an unknown id, or with more ids than its
// group knows, is refused: every record walks every id of its groups, so a
// group of thousands of ids that take no bytes would cost that much work per
// record of a tiny file.
struct GroupIds {
  bool (*known)(uint16_t id);
  uint16_t count;
};
constexpr bool common_id_known(uint16_t id) {
  return id == kAttrSpam || id == kAttrHam || id == kAttrTotal || id == kAttrSpamBait ||
         id == kAttrUserdata || (id >= kAttrLbl7Spam && id <= kAttrSuspectPhish) ||
         find_retired(kRetiredCommon, id) != nullptr;
}
constexpr bool ip_id_known(uint16_t id) {
  return (id >= kAttrGreyInvoked && id <= kAttrGreySwitched) ||
         (id >= kAttrSpfPassed && id <= kAttrIsSender) || find_retired(kRetiredIp, id) != nullptr;
}
constexpr bool rule_id_known(uint16_t id) { return id >= kAttrRuleMin && id <= kAttrRuleBinary; }
constexpr bool raw_id_known(uint16_t id) { return id == kAttrRawData; }
constexpr bool summary_id_known(uint16_t id) {
  return id == kAttrStatsStart || id == kAttrStatsEnd;
}
// How many ids a table of retired attributes holds.
template <size_t N>
constexpr uint16_t retired_count(const RetiredAttrs (&table)[N]) {
  uint16_t n = 0;
  for (const RetiredAttrs &r : table) n = static_cast<uint16_t>(n + r.last - r.first + 1);
  return n;
}
// The counts are those of the ids each *_id_known function accepts (the
// common group: spam, ham, total, spam_bait and user data, the ten counters
// from lbl7_spam on and the retired ids).
constexpr GroupIds kCommonIds = {common_id_known,
                                 static_cast<uint16_t>(5 + (kAttrSuspectPhish - kAttrLbl7Spam + 1) +
                                                       retired_count(kRetiredCommon))};
constexpr GroupIds kIpIds = {
    ip_id_known,
    static_cast<uint16_t>((kAttrGreySwitched - kAttrGreyInvoked + 1) +
                          (kAttrIsSender - kAttrSpfPassed + 1) + retired_count(kRetiredIp))};
constexpr GroupIds kRuleIds = {rule_id_known, kAttrRuleBinary - kAttrRuleMin + 1};
constexpr GroupIds kRawIds = {raw_id_known, 1};
constexpr GroupIds kSummaryIds = {summary_id_known, 2};

bool group_ids_valid(const uint16_t *g, const GroupIds &ids) {
  if (g[1] > ids.count) return false;
  for (uint16_t i = 0; i < g[1]; ++i)
    if (!ids.known(g[2 + i])) return false;
  return true;
}

// Locates the groups of the map and, for maps read from a file, checks that
// it is made of the common group and at most the IP, summary, rule and raw
// groups, each inside the map and covering it exactly, each listing only ids
// its group knows.
bool locate_groups(LOAD_STAT_HANDLE h, bool from_file) {
  const size_t entries = h->attr_map_len / 2;
  const uint16_t *m = h->attr_map;
  size_t pos = 0;
  while (pos < entries) {
    if (pos + 2 > entries || pos + 2 + m[pos + 1] > entries) return false;
    const uint16_t *g = m + pos;
    const GroupIds *ids = nullptr;
    switch (g[0]) {
      case kGroupCommon: h->common_map = g; ids = &kCommonIds; break;
      case kFeatIP: case kFeatIP6: h->ip_map = g; ids = &kIpIds; break;
      case kFeatDomain: if (from_file) return false; h->dom_map = g; break;
      case kFeatURL: case kFeatAnchorURL: if (from_file) return false; h->url_map = g; break;
      case kFeatRule: h->rule_map = g; ids = &kRuleIds; break;
      case kFeatRaw: h->raw_map = g; ids = &kRawIds; break;
      case kFeatSummary: h->summary_map = g; ids = &kSummaryIds; break;
      default: if (from_file) return false; break;
    }
    if (from_file && (ids == nullptr || !group_ids_valid(g, *ids))) return false;
    pos += 2u + g[1];
  }
  if (from_file && (pos * 2 != h->attr_map_len || h->common_map == nullptr)) return false;
  return true;
}


}  // namespace

int qelsdk_stat_file_version(void) { return kVersion; }

void *qelsdk_get_load_context(LOAD_STAT_HANDLE h) {
  return h != nullptr ? h->load_context : nullptr;
}

void *qelsdk_get_save_context(SAVE_STAT_HANDLE h) {
  return h != nullptr ? h->save_context : nullptr;
}

uint32_t qelsdk_get_trh_userdata_length(LOAD_STAT_HANDLE h) {
  return h != nullptr ? h->userdata_length : 0;
}

// ---- Writer ----------------------------------------------------------------------

SAVE_STAT_HANDLE qelsdk_save_init(QELSDK q, const char *fname, int *error) {
  int dummy;
  if (error == nullptr) error = &dummy;
  if (q == nullptr || fname == nullptr) {
    *error = QELSDK_INVPARAM;
    return nullptr;
  }
  auto *h = static_cast<SAVE_STAT_HANDLE>(calloc(1, sizeof(SAVE_STAT_HANDLE_S)));
  if (h == nullptr) {
    *error = QELSDK_NMEM;
    return nullptr;
  }
  h->userdata_length = q->userdata_save_length;
  h->save_context = q->save_context;
  h->io.qelsdk = q;
  h->io.fname = const_cast<char *>(fname);
  if (transport_fcreate_locked(&h->io, q, fname) != QELSDK_OK) {
    SF_ERROR_NOSTAT(QELSDK_ERROPFILE, "Unable to open statistics file for writing, path: %s",
                    fname);
    *error = qelsdk_save_finish(h, QELSDK_ERROPFILE);
    return nullptr;
  }
  h->created = 1;
  unsigned char hdr[6];
  qelsdk_put_u32le(hdr, kMagic);
  qelsdk_put_u16le(hdr + 4, kVersion);
  if (transport_fwrite(&h->io, hdr, sizeof hdr) != 1) {
    SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write header to statistics file: %s", fname);
    *error = qelsdk_save_finish(h, QELSDK_ERRWRFILE);
    return nullptr;
  }
  if (!own_path(&h->io, fname)) {
    *error = qelsdk_save_finish(h, QELSDK_NMEM);
    return nullptr;
  }
  *error = QELSDK_OK;
  return h;
}

int qelsdk_save_record(SAVE_STAT_HANDLE h, STAT_RECORD *r) {
  if (h == nullptr || r == nullptr || h->io.f == nullptr) return QELSDK_ERRWRFILE;
  // Token length + feature + token + fourteen counters.
  unsigned char b[2 + 1 + kMaxTokLen + 14 * 4];
  const unsigned tok = r->tok_len;
  // Blocks the reader would refuse as over-long are refused here too, before
  // any byte of the record is written.
  const bool too_long =
      (h->userdata_length != 0 && r->userdata != nullptr && r->userdata_length > kMaxBlobLen) ||
      (r->feature == kFeatRule && r->ext_value.extRule.binary != nullptr &&
       r->ext_value.extRule.len_binary > kMaxBlobLen) ||
      (r->feature == kFeatRaw && r->ext_value.extRaw.rawdata != nullptr &&
       r->ext_value.extRaw.rawdata_len > kMaxBlobLen);
  if (tok < 2 || tok > kMaxTokLen || r->token == nullptr || r->feature == 0 ||
      r->feature > kMaxFeature || too_long) {
    SF_ERROR_NOSTAT(QELSDK_ERRWRFILE,
                    "Unable to write common data (feature: %d) to statistics file: %s",
                    r->feature, path_of(&h->io));
    return QELSDK_ERRWRFILE;
  }
  unsigned char *p = b;
  qelsdk_put_u16le(p, static_cast<uint16_t>(tok));
  p[2] = r->feature;
  memcpy(p + 3, r->token, tok - 1);
  p += 3 + (tok - 1);
  for (auto m : kFileCounters) {
    qelsdk_put_u32le(p, r->common_value.cnt.*m);
    p += 4;
  }
  if (!wr(h, b, static_cast<size_t>(p - b))) {
    SF_ERROR_NOSTAT(QELSDK_ERRWRFILE,
                    "Unable to write common data (feature: %d) to statistics file: %s",
                    r->feature, path_of(&h->io));
    return QELSDK_ERRWRFILE;
  }
  // User data: its bytes follow only when the handle saves user data and
  // the record has some; the stored length always matches the bytes written.
  const bool with_bytes = h->userdata_length != 0 && r->userdata != nullptr;
  unsigned char ul[4];
  qelsdk_put_u32le(ul, with_bytes ? r->userdata_length : 0);
  if (!wr(h, ul, 4)) {
    SF_ERROR(QELSDK_ERRWRFILE, "Unable to write userdata size (feature: %d) to statistics file: %s",
             r->feature, path_of(&h->io));
    return QELSDK_ERRWRFILE;
  }
  if (with_bytes && !wr(h, r->userdata, r->userdata_length)) {
    SF_ERROR(QELSDK_ERRWRFILE, "Unable to write userdata (feature %d) to statistics file: %s",
             r->feature, path_of(&h->io));
    return QELSDK_ERRWRFILE;
  }
  int rc = write_group(h, r);
  if (rc != QELSDK_OK) return rc;
  h->data_written = 1;
  return QELSDK_OK;
}

int qelsdk_save_finish(SAVE_STAT_HANDLE h, int ret) {
  int result = ret == QELSDK_NODATA ? QELSDK_OK : ret;
  if (h == nullptr || h->io.qelsdk == nullptr) {
    free(h);
    return result != QELSDK_OK ? result : QELSDK_FAIL;
  }
  // 14 and failures leave no file; 15 keeps what was written. The file is
  // removed while it is still open and locked, so that no other holder can
  // take the lock between the close and the removal and lose its file.
  if (ret != QELSDK_OK && ret != QELSDK_PASS && h->created && h->io.fname != nullptr)
    unlink(h->io.fname);
  if (result != QELSDK_OK) {
    if (h->io.f != nullptr) transport_fclose(&h->io);
  } else if (h->io.f != nullptr) {
    // The trailer is written even when no record went in, so that an empty
    // statistics file reads as empty instead of truncated.
    static const unsigned char trailer[2] = {0, 0};
    if (transport_fwrite(&h->io, trailer, 2) != 1) {
      SF_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to write trailer to statistics file: %s",
                      path_of(&h->io));
      transport_fclose(&h->io);
      result = QELSDK_ERRWRFILE;
    } else {
      result = transport_fclose(&h->io);
    }
  } else {
    result = QELSDK_ERRCLOFILE;
  }
  free_path(&h->io);
  free(h);
  return result;
}

// ---- Reader -----------------------------------------------------------------------

LOAD_STAT_HANDLE qelsdk_load_init(QELSDK q, const char *fname, int *error) {
  int dummy;
  if (error == nullptr) error = &dummy;
  if (q == nullptr || fname == nullptr) {
    *error = QELSDK_INVPARAM;
    return nullptr;
  }
  auto *h = static_cast<LOAD_STAT_HANDLE>(calloc(1, sizeof(LOAD_STAT_HANDLE_S)));
  if (h == nullptr) {
    *error = QELSDK_NMEM;
    return nullptr;
  }
  h->userdata_length = q->userdata_length;
  h->load_context = q->load_context;
  h->ignore_udl_flag = q->ignore_udl_flag;
  h->io.qelsdk = q;
  h->io.fname = const_cast<char *>(fname);
  h->buf = static_cast<unsigned char *>(malloc(QELSDK_STAT_READ_BUFFER));
  if (h->buf == nullptr) {
    *error = qelsdk_load_finish(h, 0, QELSDK_NMEM);
    return nullptr;
  }
  errno = 0;
  if (transport_fopen_locked(&h->io, q, fname) != QELSDK_OK) {
    h->read_errno = errno;
    SF_READ_ERROR(h, QELSDK_ERROPFILE, "Unable to open statistics file for reading, path: %s",
                    fname);
    *error = qelsdk_load_finish(h, 0, QELSDK_ERROPFILE);
    return nullptr;
  }
  if (!rd_need(h, 1) && h->read_failed) {
    SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Can`t read data from statistics file, path: %s", fname);
    *error = qelsdk_load_finish(h, 0, QELSDK_ERRRDFILE);
    return nullptr;
  }
  if (h->buf_len == 0) {
    SF_READ_ERROR(h, QELSDK_EMPTYFILE,
                    "Can`t read data from statistics file, it is empty, path: %s", fname);
    *error = qelsdk_load_finish(h, 0, QELSDK_EMPTYFILE);
    return nullptr;
  }
  uint32_t magic;
  if (!rd_u32(h, &magic) || !rd_u16(h, &h->version)) {
    SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Can`t read header from statistics file: %s", fname);
    *error = qelsdk_load_finish(h, 0, QELSDK_ERRRDFILE);
    return nullptr;
  }
  const uint16_t v = h->version;
  if (v >= kVersionFirstFileMap && v <= kVersionLastFileMap) {
    uint16_t len;
    if (!rd_u16(h, &len)) {
      SF_READ_ERROR(h, QELSDK_ERRRDFILE,
                      "Unable to read attributes map length from statistics file: %s", fname);
      *error = qelsdk_load_finish(h, 0, QELSDK_ERRRDFILE);
      return nullptr;
    }
    // Without a map there is no common group, so no record could be read.
    if (len == 0) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Unable to read attributes map from statistics file: %s",
                      fname);
      *error = qelsdk_load_finish(h, 0, QELSDK_INVFILE);
      return nullptr;
    }
    auto *map = static_cast<uint16_t *>(malloc(len));
    if (map == nullptr) {
      *error = qelsdk_load_finish(h, 0, QELSDK_NMEM);
      return nullptr;
    }
    h->attr_map = map;
    h->map_owned = 1;
    h->attr_map_len = len;
    for (unsigned i = 0; i < len / 2u; ++i) {
      if (!rd_u16(h, &map[i])) {
        SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read attributes map from statistics file: %s",
                        fname);
        *error = qelsdk_load_finish(h, 0, QELSDK_ERRRDFILE);
        return nullptr;
      }
    }
    if (!locate_groups(h, true)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Unable to read attributes map from statistics file: %s",
                      fname);
      *error = qelsdk_load_finish(h, 0, QELSDK_INVFILE);
      return nullptr;
    }
  } else if (v >= kVersionFirstBuiltinMap && v <= kVersion) {
    h->attr_map = kBuiltinMaps[v - kVersionFirstBuiltinMap].map;
    h->attr_map_len = kBuiltinMaps[v - kVersionFirstBuiltinMap].bytes;
    locate_groups(h, false);
  } else if (v > kVersionLastFixedRecord) {
    SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid version of statistics file: %s", fname);
    *error = qelsdk_load_finish(h, 0, QELSDK_INVFILE);
    return nullptr;
  }
  if (magic != kMagic) {
    *error = qelsdk_load_finish(h, 0, QELSDK_INVFILE);
    return nullptr;
  }
  if (!own_path(&h->io, fname)) {
    *error = qelsdk_load_finish(h, 0, QELSDK_NMEM);
    return nullptr;
  }
  *error = QELSDK_OK;
  return h;
}

int qelsdk_load_record(LOAD_STAT_HANDLE h, STAT_RECORD *r, int *errcode) {
  int dummy;
  if (errcode == nullptr) errcode = &dummy;
  if (h == nullptr || r == nullptr) {
    *errcode = QELSDK_FAIL;
    return -1;
  }
  if (h->io.f == nullptr) {
    SF_READ_ERROR(h, QELSDK_FAIL,
                    "Invalid transport handle, load file procedure has not been initiated");
    *errcode = QELSDK_FAIL;
    return -1;
  }
  *errcode = QELSDK_ERRRDFILE;
  const char *path = path_of(&h->io);
  uint16_t tok_len;
  if (!rd_u16(h, &tok_len)) {
    SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read token length from statistics file: %s",
                    path);
    return -1;
  }
  if (tok_len == 0) {
    *errcode = QELSDK_OK;
    return 0;
  }
  r->tok_len = tok_len;
  // Values of the previous record must not leak into this one.
  memset(&r->common_value, 0, sizeof r->common_value);
  memset(&r->ext_value, 0, sizeof r->ext_value);
  r->userdata_length = 0;
  if (tok_len > kMaxTokLen || tok_len < 2 || r->token == nullptr || !rd_need(h, tok_len) ||
      h->buf[h->buf_pos] == 0 || h->buf[h->buf_pos] > kMaxFeature) {
    r->feature = 0;
    SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read feature data from statistics file: %s", path);
    return -1;
  }
  r->feature = h->buf[h->buf_pos];
  memcpy(r->token, h->buf + h->buf_pos + 1, tok_len - 1u);
  r->token[tok_len - 1] = '\0';
  h->buf_pos += tok_len;
  const unsigned feature = r->feature;
  const uint16_t v = h->version;
  stat_value_cnt &c = r->common_value.cnt;

  if (v <= kVersionLastFixedRecord) {
    if (!rd_u32(h, &c.spam) || !rd_u32(h, &c.ham) || !rd_bytes(h, nullptr, 4) ||
        !rd_u32(h, &c.spam_bait) || !rd_bytes(h, nullptr, 4)) {
      SF_READ_ERROR(h, QELSDK_ERRRDFILE,
                      "Unable to read common data (feature: %d) from statistics file: %s",
                      r->feature, path);
      return -1;
    }
    if (v == kVersionLastFixedRecord) {
      if (!rd_bytes(h, nullptr, 24)) {
        SF_READ_ERROR(h, QELSDK_ERRRDFILE,
                        "Unable to read extended IP data from (feature: %d) statistics file: %s",
                        r->feature, path);
        return -1;
      }
      if (h->io.qelsdk->scanners_count != 0) return -1;
    }
    c.total = c.spam + c.ham;
    *errcode = QELSDK_OK;
    return 1;
  }

  switch (read_common_group(h, r)) {
    case Rd::kOk: break;
    case Rd::kUserdata: *errcode = QELSDK_ERRRDFILE; return QELSDK_ERRRDFILE;
    case Rd::kNoMem: *errcode = QELSDK_NMEM; return -1;
    case Rd::kFail:
      SF_READ_ERROR(h, QELSDK_ERRRDFILE,
                      "Unable to read common data (feature: %d) from statistics file: %s",
                      r->feature, path);
      return -1;
  }

  Rd res = Rd::kOk;
  if (feature == kFeatIP || feature == kFeatIP6) {
    if (!group_inside(h, h->ip_map)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid IP map position in file: %s", path);
      return -1;
    }
    if (!read_ip_group(h, r)) {
      SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read extended IP data from statistics file: %s",
                      path);
      return -1;
    }
  } else if (feature == kFeatDomain && v >= kVersionFirstDomainGroup) {
    if (!group_inside(h, h->dom_map) || !read_dom_group(h, r)) return -1;
  } else if ((feature == kFeatURL || feature == kFeatAnchorURL) && v == kVersionUrlGroup) {
    if (!group_inside(h, h->url_map)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid URL map position in file: %s", path);
      return -1;
    }
    if (!read_url_group(h, r)) {
      SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read extended URL data from statistics file: %s",
                      path);
      return -1;
    }
  } else if (feature == kFeatRule) {
    r->ext_value.extRule.count = 1;
    r->ext_value.extRule.len_binary = 0;
    if (!group_inside(h, h->rule_map)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid RULE map position in file: %s", path);
      return -1;
    }
    res = read_rule_group(h, r);
    if (res == Rd::kFail)
      SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read rule data from statistics file: %s", path);
  } else if (feature == kFeatRaw) {
    r->ext_value.extRaw.rawdata_len = 0;
    if (!group_inside(h, h->raw_map)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid RAW map position in file: %s", path);
      return -1;
    }
    res = read_raw_group(h, r);
  } else if (feature == kFeatSummary) {
    if (!group_inside(h, h->summary_map)) {
      SF_READ_ERROR(h, QELSDK_INVFILE, "Invalid SUMMARY map position in file: %s", path);
      return -1;
    }
    if (!read_summary_group(h, r)) {
      SF_READ_ERROR(h, QELSDK_ERRRDFILE, "Unable to read summary from statistics file: %s", path);
      return -1;
    }
  }
  if (res != Rd::kOk) {
    qelsdk_statfile_free_record_blobs(r);
    if (res == Rd::kNoMem) *errcode = QELSDK_NMEM;
    return -1;
  }
  *errcode = QELSDK_OK;
  return 1;
}

int qelsdk_load_finish(LOAD_STAT_HANDLE h, int remove, int errcode) {
  if (h == nullptr) return errcode != QELSDK_OK ? errcode : QELSDK_FAIL;
  int result = QELSDK_FAIL;
  if (h->io.f != nullptr) result = transport_fclose(&h->io);
  if (h->map_owned) free(const_cast<uint16_t *>(h->attr_map));
  if (remove && h->io.fname != nullptr) unlink(h->io.fname);
  free_path(&h->io);
  free(h->buf);
  free(h);
  return errcode != QELSDK_OK ? errcode : result;
}

// Frees the RULE blob or RAW payload the reader allocated for a record and
// clears the record's pointers to them.
void qelsdk_statfile_free_record_blobs(STAT_RECORD *r) {
  if (r->feature == kFeatRule) {
    free(r->ext_value.extRule.binary);
    r->ext_value.extRule.binary = nullptr;
    r->ext_value.extRule.len_binary = 0;
  } else if (r->feature == kFeatRaw) {
    free(r->ext_value.extRaw.rawdata);
    r->ext_value.extRaw.rawdata = nullptr;
    r->ext_value.extRaw.rawdata_len = 0;
  }
}
