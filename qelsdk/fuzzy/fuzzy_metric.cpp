// The digest metrics that hash token texts with MD5: the common behaviour
// (reset, finish into hexadecimal, result) and the metrics NSC, FullMd5, BP,
// BodyMd5DwCentral and FullExtended.
//
// Every metric hashes the concatenation of the texts it selects, in arrival
// order, with nothing between them, and counts each hashed item.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fuzzy_internal.h"

namespace fuzzy {

void to_hex(const unsigned char* bytes, size_t n, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
}

FLIB_ERROR ensure_result_buffers(FMResultS* out, size_t text, size_t bytes) {
  if (out->digest != nullptr && out->digest_byte != nullptr) return FLIB_OK;
  std::free(out->digest);
  std::free(out->digest_byte);
  out->digest = static_cast<char*>(std::malloc(text));
  out->digest_byte = static_cast<unsigned char*>(std::malloc(bytes));
  if (out->digest == nullptr || out->digest_byte == nullptr) {
    std::free(out->digest);
    std::free(out->digest_byte);
    out->digest = nullptr;
    out->digest_byte = nullptr;
    return FLIB_ERR_NO_MEMORY;
  }
  return FLIB_OK;
}

void Metric::reset() {
  std::memset(mess_digest, '0', sizeof(mess_digest));
  std::memset(mess_digest_byte, '0', sizeof(mess_digest_byte));
  if (md5_lanes != nullptr) {
    vorsdk::md5_lanes_reset(*md5_lanes, md5_lane);
  } else {
    vorsdk_md5_init(&md5_ctx);
  }
  std::memset(&stats, 0, sizeof(stats));
}

void Metric::join(vorsdk::Md5Lanes& g, size_t lane) {
  md5_lanes = &g;
  md5_lane = lane;
  vorsdk::md5_lanes_reset(g, lane);
}

void Metric::finish() {
  if (fl_is_stat_empty(&stats)) return;
  if (md5_lanes != nullptr) {
    std::memcpy(mess_digest_byte, md5_lanes->digest[md5_lane], sizeof(mess_digest_byte));
  } else {
    vorsdk_md5_final(mess_digest_byte, &md5_ctx);
  }
  to_hex(mess_digest_byte, sizeof(mess_digest_byte), mess_digest);
}

FLIB_ERROR Metric::result(FMResultS* out) {
  const FLIB_ERROR rc = ensure_result_buffers(out, sizeof(mess_digest), sizeof(mess_digest_byte));
  if (rc != FLIB_OK) return rc;
  std::memcpy(out->digest, mess_digest, sizeof(mess_digest));
  std::memcpy(out->digest_byte, mess_digest_byte, sizeof(mess_digest_byte));
  const bool empty = fl_is_stat_empty(&stats) != 0;
  out->digest_len = empty ? 0 : sizeof(mess_digest);
  out->digest_byte_len = empty ? 0 : sizeof(mess_digest_byte);
  out->mType = type;
  out->extra_data = nullptr;
  out->stats = stats;
  out->quality = fl_get_stat_quality(&out->stats);
  return FLIB_OK;
}

namespace {

// Scanner tokens with a class, whatever the filter (NSC also takes every
// service token before filtering).
struct ClassedTokenMetric final : Metric {
  explicit ClassedTokenMetric(FMetricT t) : Metric(t) {}
  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    if (t.fl_token_type == FLIB_QELSDK_TOKEN && cls != FSToken_Unknown) hash(t, cls);
  }
};

struct FullMd5Metric final : Metric {
  FullMd5Metric() : Metric(FMetric_FullMd5) {}
  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    full_md5_process(*this, t, cls);
  }
};

// Every tag and attribute item of the message, in order.
struct BpMetric final : Metric {
  BpMetric() : Metric(FMetric_BP) {}
  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    if (t.fl_token_type == FLIB_QELSDK_TAG || t.fl_token_type == FLIB_QELSDK_URLTYPE) hash(t, cls);
  }
};

// Keeps the body's dictionary words and hashes, at finish, a window of them
// around the longest word near the middle of the body.
struct BodyCentralMetric final : Metric {
  BodyCentralMetric() : Metric(FMetric_BodyMd5DwCentral) {}

  struct Stored {
    int msg_part;
    int type;
    size_t val_offset;
    int len;
    unsigned q_weight;
  };
  static constexpr size_t kFirstTokens = 1024;
  static constexpr size_t kFirstData = 5120;

  // Cleared, not freed, between messages; storage that a large message
  // grew past the first reservation is released.
  void reset() override {
    tokens.clear();
    if (tokens.capacity() > kFirstTokens) tokens.shrink_to_fit();
    if (data_size > kFirstData) {
      data.reset();
      data_size = 0;
    }
    data_used = 0;
    Metric::reset();
  }

  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    if (t.fl_token_type != FLIB_QELSDK_TOKEN || t.msg_part != FMsgPart_Body ||
        cls != FSToken_dictWord || t.len < 0) {
      return;
    }
    const size_t len = static_cast<size_t>(t.len);
    if (tokens.size() == tokens.capacity() || data_size - data_used < len) [[unlikely]] {
      if (!grow(len)) return;  // a token that cannot be stored is dropped
    }
    tokens.push_back(Stored{t.msg_part, t.type, data_used, t.len, t.q_weight});  // room reserved
    // Words are short: fixed-size moves beat a call to memcpy.
    if (len < 64) {
      qelsdk_copy_short(data.get() + data_used, reinterpret_cast<const unsigned char*>(t.val),
                             len);
    } else {
      std::memcpy(data.get() + data_used, t.val, len);
    }
    data_used += len;
  }

  // Makes room for one more token of `len` bytes: the token array doubles
  // from 1024 entries, the text buffer from 5120 bytes until it exceeds the
  // bytes used plus `len`. False when either cannot grow.
  bool grow(size_t len) {
    if (tokens.size() == tokens.capacity()) {
      try {
        tokens.reserve(tokens.capacity() == 0 ? kFirstTokens : 2 * tokens.capacity());
      } catch (const std::bad_alloc&) {
        return false;
      } catch (const std::length_error&) {
        return false;
      }
    }
    if (data_size != 0 && data_size - data_used >= len) return true;
    size_t next = data_size == 0 ? kFirstData : data_size;
    while (next <= data_used + len) {
      if (next > SIZE_MAX / 2) return false;
      next *= 2;
    }
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[next]);
    if (!bigger) return false;
    if (data_used > 0) std::memcpy(bigger.get(), data.get(), data_used);
    data = std::move(bigger);
    data_size = next;
    return true;
  }

  void finish() override {
    const long n = static_cast<long>(tokens.size());
    if (n > 6) {
      const long double w = static_cast<long double>(n) / 10.0L;
      long left;
      long right;
      if (w < 1) {
        left = 1;
        right = n - 1;
      } else {
        const long c = n / 2 + 1;
        left = static_cast<long>(static_cast<long double>(c) - 3 * w - 1);
        right = static_cast<long>(static_cast<long double>(c) + 3 * w - 1);
      }
      int longest = 0;
      long b = 0;
      for (long i = left; i < right; ++i) {
        const int len = tokens[static_cast<size_t>(i)].len;
        if (len > longest) {
          longest = len;
          b = i;
        } else if (len == longest &&
                   static_cast<long double>(static_cast<uint32_t>(b - left)) < w) {
          b = i;
        }
      }
      long h;
      if (w < 2) {
        h = 2;
      } else if (w < 5) {
        h = static_cast<long>(w);
      } else {
        h = 5 * static_cast<long>(w / 5);
      }
      const long d = w < 2 ? 4 : 2 * h;
      long s;
      if (static_cast<uint32_t>(b - left) < static_cast<uint32_t>(h)) {
        s = b;
      } else if (b + h < right) {
        s = b - h;
      } else {
        s = b - 2 * h + 1;
      }
      // The arithmetic keeps the window inside the stored words; the clamp
      // only guards against words of length 0 that never move the centre.
      if (s < 0) s = 0;
      long end = s + d;
      if (end > n) end = n;
      // The texts of stored words lie back to back in `data`, so the
      // window's concatenation is one range of it.
      if (s < end) {
        const size_t from = tokens[static_cast<size_t>(s)].val_offset;
        const Stored& last = tokens[static_cast<size_t>(end - 1)];
        const size_t to = last.val_offset + static_cast<size_t>(last.len);
        if (to > from) vorsdk_md5_update(&md5_ctx, data.get() + from, to - from);
      }
      for (long i = s; i < end; ++i) {
        const Stored& st = tokens[static_cast<size_t>(i)];
        count_in_stat(stats, st.msg_part, FSToken_dictWord, st.q_weight);
      }
    }
    Metric::finish();
  }

  std::vector<Stored> tokens;
  // The texts of the stored tokens back to back: data_used of data_size
  // bytes.
  std::unique_ptr<unsigned char[]> data;
  size_t data_size = 0;
  size_t data_used = 0;
};

}  // namespace

void process_md5_token_metrics(const std::unique_ptr<Metric> (&metrics)[FMetric_NumEls],
                               uint32_t mask, const FQelsdkTokenS& token, FStatTokenT cls) {
  const auto on = [mask](int m) { return (mask & (1u << m)) != 0; };
  // The final classes' process is called directly, each inlined here.
  if (on(FMetric_NSC)) static_cast<ClassedTokenMetric&>(*metrics[FMetric_NSC]).process(token, cls);
  if (on(FMetric_FullMd5)) static_cast<FullMd5Metric&>(*metrics[FMetric_FullMd5]).process(token, cls);
  if (on(FMetric_BodyMd5DwCentral)) {
    static_cast<BodyCentralMetric&>(*metrics[FMetric_BodyMd5DwCentral]).process(token, cls);
  }
  if (on(FMetric_FullExtended)) {
    static_cast<ClassedTokenMetric&>(*metrics[FMetric_FullExtended]).process(token, cls);
  }
}

std::unique_ptr<Metric> make_nsc_metric() {
  return std::unique_ptr<Metric>(new ClassedTokenMetric(FMetric_NSC));
}
std::unique_ptr<Metric> make_fullmd5_metric() { return std::unique_ptr<Metric>(new FullMd5Metric()); }
std::unique_ptr<Metric> make_bp_metric() { return std::unique_ptr<Metric>(new BpMetric()); }
std::unique_ptr<Metric> make_body_central_metric() {
  return std::unique_ptr<Metric>(new BodyCentralMetric());
}
std::unique_ptr<Metric> make_fullextended_metric() {
  return std::unique_ptr<Metric>(new ClassedTokenMetric(FMetric_FullExtended));
}

}  // namespace fuzzy
