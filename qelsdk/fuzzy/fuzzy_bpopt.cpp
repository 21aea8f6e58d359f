// The blueprint-optimized metric: the HTML tag structure of a message with
// repeated runs of identical markup collapsed, so that a layout that repeats
// a block (table rows, paragraphs, links) a different number of times keeps
// its digest.
//
// Tags are stored as they arrive (minus those that carry no structure); at
// finish a block search walks the stored tags. A block is a run of tags
// that begins with a block-start tag; of two consecutive blocks that are
// equal as delimited only the later one is kept. Blocks of more than four
// tags are searched inside first, down to depth 3. At depth 0 the kept tags
// are hashed in order; deeper levels only count, drop and unlink.
#include <cstring>
#include <new>

#include "fuzzy_internal.h"
#include "qelsdk_base.h"

namespace fuzzy {

namespace {

constexpr int kTagComment = 0;
constexpr int kTagBr = 16;
constexpr int kTagStrong = 83;
constexpr int kTagTbody = 88;

// Tags skipped in their closing form.
bool skipped_when_closing(int id) {
  switch (id) {
    case 1: case 6: case 15: case 29: case 35: case 36: case 40: case 42: case 43: case 52:
    case 54: case 60: case 70: case 81: case 84: case 87: case 89: case 94: case 95:
      return true;
    default:
      return false;
  }
}

bool block_start_id(int id) {
  switch (id) {
    case 1: case 7: case 29: case 35: case 43: case 46: case 70: case 87: case 89: case 95:
      return true;
    default:
      return false;
  }
}

bool has_slash(const std::string& text) { return text.find('/') != std::string::npos; }

// The depth below which blocks are searched inside.
constexpr int kMaxInnerDepth = 2;
// Blocks with more tags than this are searched inside.
constexpr int kMinInnerBlock = 4;

struct BpOptimizedMetric final : Metric {
  BpOptimizedMetric() : Metric(FMetric_BPOptimized) {}

  struct Tag {
    int msg_part;
    int fl_token_type;
    int type;
    std::string val;
    bool released;
    unsigned q_weight;
    int next_index;
    int prev_index;
  };

  void reset() override {
    tags.clear();
    tokenNum = 0;
    Metric::reset();
  }

  void process(const FQelsdkTokenS& t, FStatTokenT cls) override {
    if (t.fl_token_type != FLIB_QELSDK_TAG && t.fl_token_type != FLIB_QELSDK_URLTYPE) return;
    if (t.type == kTagComment || t.type == kTagBr || t.type == kTagStrong ||
        t.type == kTagTbody) {
      return;
    }
    const char* v = t.val != nullptr ? t.val : "";
    const size_t len = t.len > 0 ? static_cast<size_t>(t.len) : 0;
    if (skipped_when_closing(t.type) && std::memchr(v, '/', len) != nullptr) return;
    count_in_stat(stats, t.msg_part, cls, t.q_weight);
    try {
      const int pos = static_cast<int>(tags.size());
      tags.push_back(Tag{t.msg_part, t.fl_token_type, t.type, std::string(v, len), false,
                         t.q_weight, pos + 1, pos - 1});
      ++tokenNum;
    } catch (const std::bad_alloc&) {
      // Not stored; it has been counted already.
    }
  }

  void finish() override {
    int counter = 0;
    tokenNum = search_blocks(0, tokenNum, 0, counter);
    if (counter != static_cast<int>(tags.size())) {
      qelsdk_syslog(1, "[assertion at %s:%s():%d] for '%s'", "metric",
                    "fl_metric_bp_optimized_search_blocks", 770, "*free_mem == orig_len");
    }
    Metric::finish();
  }

  bool is_block_start(int i) const {
    return block_start_id(tags[static_cast<size_t>(i)].type) &&
           !has_slash(tags[static_cast<size_t>(i)].val);
  }
  int next(int i) const { return tags[static_cast<size_t>(i)].next_index; }

  void release(int i, int& counter) {
    Tag& t = tags[static_cast<size_t>(i)];
    if (!t.released) {
      t.released = true;
      std::string().swap(t.val);
      ++counter;
    }
  }

  // Emits `count` tags from `first` in chain order.
  void emit(int first, int count, int depth, int& counter) {
    for (int k = 0, i = first; k < count && i >= 0 && i < static_cast<int>(tags.size());
         ++k, i = next(i)) {
      if (depth != 0) continue;
      Tag& t = tags[static_cast<size_t>(i)];
      vorsdk_md5_update(&md5_ctx, t.val.data(), t.val.size());
      if (callback != nullptr) {
        callback(ucontext, t.type, t.val.c_str(), static_cast<int>(t.val.size()), t.q_weight);
      }
      release(i, counter);
    }
  }

  bool equal_blocks(int a, int b, int count) const {
    for (int k = 0; k < count; ++k, a = next(a), b = next(b)) {
      if (tags[static_cast<size_t>(a)].val != tags[static_cast<size_t>(b)].val) return false;
    }
    return true;
  }

  int search_blocks(int start, int length, int depth, int& counter) {
    if (length <= 0) return 0;
    int n = length;
    int c = start;
    int i = 0;
    int openFirst = -1, l = 0;
    int pendFirst = -1, q = 0;
    int kept = 0;
    const int total = static_cast<int>(tags.size());
    while (c >= 0 && c < total && i < n) {
      // 1. Completion check.
      bool atEnd = false;
      bool byRepetition = false;
      if (l > 0) {
        if (i == n - 1) {
          ++l;
          atEnd = true;
        } else if (openFirst != 0 &&
                   tags[static_cast<size_t>(c)].type == tags[static_cast<size_t>(openFirst)].type &&
                   tags[static_cast<size_t>(c)].val == tags[static_cast<size_t>(openFirst)].val) {
          byRepetition = true;
        }
      } else if (i == n - 1 && is_block_start(c)) {
        openFirst = c;
        l = 1;
        atEnd = true;
      }
      const bool complete = atEnd || byRepetition;
      if (complete && depth <= kMaxInnerDepth && l > kMinInnerBlock) {
        const int inner = search_blocks(next(openFirst), l - 1, depth + 1, counter);
        const int dropped = (l - 1) - inner;
        l = inner + 1;
        n -= dropped;
        i -= dropped;
      }
      // 2. Comparison with the pending block.
      if (q > 0 && l == q && equal_blocks(pendFirst, openFirst, q)) {
        int last = pendFirst;
        for (int k = 0; k < q; ++k) {
          release(last, counter);
          if (k + 1 < q) last = next(last);
        }
        if (depth > 0) {
          const int before = tags[static_cast<size_t>(pendFirst)].prev_index;
          const int after = next(last);
          if (before >= 0) tags[static_cast<size_t>(before)].next_index = after;
          if (after >= 0 && after < total) tags[static_cast<size_t>(after)].prev_index = before;
        }
        n -= q;
        i -= q;
        pendFirst = -1;
        q = 0;
        if (byRepetition) {
          pendFirst = openFirst;
          q = l;
          openFirst = -1;
          l = 0;
        } else {
          emit(openFirst, l, depth, counter);
          kept += l;
          openFirst = -1;
          l = 0;
          if (atEnd) return kept;
        }
        // 5. with c.
      } else if (l > 0 && !complete) {
        // 3. Growing.
        ++l;
        c = next(c);
        ++i;
        continue;
      } else if (complete) {
        // 4. Completed block.
        if (q > 0) {
          emit(pendFirst, q, depth, counter);
          kept += q;
          pendFirst = -1;
          q = 0;
        }
        if (atEnd) {
          emit(openFirst, l, depth, counter);
          kept += l;
          return kept;
        }
        pendFirst = openFirst;
        q = l;
        openFirst = -1;
        l = 0;
      }
      // 5. A tag outside any block.
      if (is_block_start(c)) {
        openFirst = c;
        l = 1;
      } else {
        emit(c, 1, depth, counter);
        ++kept;
        if (i == n - 1) break;
      }
      c = next(c);
      ++i;
    }
    // A block left pending or open when the stretch ran out is kept.
    if (q > 0) {
      emit(pendFirst, q, depth, counter);
      kept += q;
    }
    if (l > 0) {
      emit(openFirst, l, depth, counter);
      kept += l;
    }
    return kept;
  }

  std::vector<Tag> tags;
  int tokenNum = 0;
  OBP_TAG_CALLBACK callback = nullptr;
  void* ucontext = nullptr;
};

}  // namespace

std::unique_ptr<Metric> make_bp_optimized_metric() {
  return std::unique_ptr<Metric>(new BpOptimizedMetric());
}

void bp_optimized_set_tag_callback(Metric& m, void* ucontext, OBP_TAG_CALLBACK cb) {
  if (m.type != FMetric_BPOptimized) return;
  auto& bp = static_cast<BpOptimizedMetric&>(m);
  bp.ucontext = ucontext;
  bp.callback = cb;
}

}  // namespace fuzzy
