// Writing and reading whole statistics files for the merge tests.
#ifndef ORLINDE_TESTS_QELSDK_ACCUM_STATFILE_UTIL_H
#define ORLINDE_TESTS_QELSDK_ACCUM_STATFILE_UTIL_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qelsdk.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_errors.h"
#include "qelsdk_statfile.h"
#include "qelsdk_tokens.h"

namespace statfile_util {

// Writes lists of records as whole statistics files and reads such files back into maps keyed by
// feature and token, so that merge tests can compare counters. Both directions open a handle with
// PreparedHandle and close it before returning. RawPayload and FloatBits build the binary payloads
// that go in, and C builds the counts to expect.
constexpr uint8_t kWord = 7, kIP = 5, kRaw = 106;

struct Rec {
  uint8_t feature;
  std::string token;
  uint32_t total, ham, spam;
  std::vector<unsigned char> raw;  // RAW payload, empty for none
};

// Equality covers the three counters only; a RAW payload has to be compared on its own.
struct Counts {
  uint32_t total = 0, ham = 0, spam = 0;
  std::vector<unsigned char> raw;
  bool operator==(const Counts &o) const {
    return total == o.total && ham == o.ham && spam == o.spam;
  }
};

using Key = std::pair<int, std::string>;

// The table size is set before qelsdk_prepare. If preparing fails, the handle is closed here and
// null returned; otherwise the caller must close it.
inline QELSDK PreparedHandle() {
  QELSDK h = qelsdk_init(0);
  if (h == nullptr) return nullptr;
  qelsdk_set_table_size(h, 2);
  if (qelsdk_prepare(h) != QELSDK_OK) {
    qelsdk_close(h);
    return nullptr;
  }
  return h;
}

// Writes `recs` as a statistics file at `path`; false on any failure.
inline bool WriteStatFile(const std::string &path, const std::vector<Rec> &recs) {
  QELSDK h = PreparedHandle();
  if (h == nullptr) return false;
  int err = 0;
  SAVE_STAT_HANDLE s = qelsdk_save_init(h, path.c_str(), &err);
  bool ok = s != nullptr;
  for (size_t i = 0; ok && i < recs.size(); ++i) {
    const Rec &r = recs[i];
    STAT_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    std::string tok = r.token;
    rec.token = tok.data();
    // The length counts the terminating zero, so "cheap" is stored with 6; ReadStatFile takes the
    // 1 off again.
    rec.tok_len = static_cast<uint16_t>(tok.size() + 1);
    rec.feature = static_cast<QELSDK_FEATURE_TYPE>(r.feature);
    rec.common_value.cnt.total = r.total;
    rec.common_value.cnt.ham = r.ham;
    rec.common_value.cnt.spam = r.spam;
    rec.common_value.seen.traffic = 1;
    std::vector<unsigned char> raw = r.raw;
    if (!raw.empty()) {
      rec.ext_value.extRaw.rawdata = raw.data();
      rec.ext_value.extRaw.rawdata_len = static_cast<uint32_t>(raw.size());
    }
    ok = qelsdk_save_record(s, &rec) == QELSDK_OK;
  }
  // A started save is finished even after a failed record, then with 1 instead of 0. Testing ok
  // last keeps the finish from being skipped.
  if (s != nullptr) ok = qelsdk_save_finish(s, ok ? 0 : 1) == QELSDK_OK && ok;
  qelsdk_close(h);
  return ok;
}

// The records of the statistics file at `path` by (feature, token);
// SUMMARY records are left out.
inline std::map<Key, Counts> ReadStatFile(const std::string &path) {
  std::map<Key, Counts> out;
  QELSDK h = PreparedHandle();
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return out;
  int err = 0;
  LOAD_STAT_HANDLE r = qelsdk_load_init(h, path.c_str(), &err);
  EXPECT_NE(r, nullptr) << path << ": error " << err;
  if (r != nullptr) {
    char tok[QELSDK_STAT_MAX_TOK_LEN + 1];
    STAT_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.token = tok;
    int ec = 0;
    while (qelsdk_load_record(r, &rec, &ec) == 1) {
      const std::string name = qelsdk_feature_to_string(rec.feature);
      Counts c;
      c.total = rec.common_value.cnt.total;
      c.ham = rec.common_value.cnt.ham;
      c.spam = rec.common_value.cnt.spam;
      if (rec.feature == kRaw && rec.ext_value.extRaw.rawdata != nullptr) {
        const auto *p = static_cast<const unsigned char *>(rec.ext_value.extRaw.rawdata);
        // The payload is copied before the next line frees the loader's buffer, which this
        // function has to release.
        c.raw.assign(p, p + rec.ext_value.extRaw.rawdata_len);
        std::free(rec.ext_value.extRaw.rawdata);
      } else if (name == "RULE") {
        std::free(rec.ext_value.extRule.binary);
      }
      // Clears the freed pointers before rec is reused for the next record.
      std::memset(&rec.ext_value, 0, sizeof rec.ext_value);
      if (name != "SUMMARY") out[{rec.feature, std::string(tok, rec.tok_len - 1u)}] = c;
    }
    // Tells a normal end of the file from a read error, since either ends the loop.
    EXPECT_EQ(ec, 0);
    qelsdk_load_finish(r, 0, 0);
  }
  qelsdk_close(h);
  return out;
}

inline Counts C(uint32_t total, uint32_t ham, uint32_t spam) {
  Counts c;
  c.total = total;
  c.ham = ham;
  c.spam = spam;
  return c;
}

// A RAW payload: `name` in the first 128 bytes, then little-endian words.
inline std::vector<unsigned char> RawPayload(const std::string &name,
                                             const std::vector<uint32_t> &words) {
  // 208 bytes hold the 128-byte name and 20 words: the last, i = 19, ends at 128 + 76 + 4 = 208,
  // and further words are dropped. Copying at most 127 name bytes leaves a terminating zero.
  std::vector<unsigned char> p(208, 0);
  std::memcpy(p.data(), name.data(), std::min<size_t>(name.size(), 127));
  for (size_t i = 0; i < words.size() && 128 + 4 * i + 4 <= p.size(); ++i)
    qelsdk_put_u32le(&p[128 + 4 * i], words[i]);
  return p;
}

// Lets RawPayload carry a float as one of its words, keeping the bits instead of converting the
// value.
inline uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace statfile_util

#endif  // ORLINDE_TESTS_QELSDK_ACCUM_STATFILE_UTIL_H
