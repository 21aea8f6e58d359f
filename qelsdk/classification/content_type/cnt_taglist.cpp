// Tag-list detector: recognises template-built HTML mail (newsletters,
// catalogues). A window of the last 15 structural HTML tags slides over the
// message; a window holding images, links and at least four different tags
// that recurs a sixth time, in a message with ten or more images, is a hit.
#include <cstdlib>
#include <cstring>

#include "content_type.h"
#include "qelsdk_hashtable.h"
#include "qelsdk_tokens.h"

namespace {

constexpr int kWindow = 15;
constexpr int kTagNumbers = 103;     // tag numbers 0..102
constexpr unsigned kTableSize = 4096;
constexpr int kMinDistinct = 4;
constexpr int kRepeatsForHit = 4;    // count above this: the sixth occurrence
constexpr int kMinImages = 10;

struct TagBlock {
  int tags[kWindow];  // a ring once full
  int start;          // oldest tag once the ring is full
  int count;          // for a stored window: how often it recurred
};

bool IsStructural(int tag) {
  switch (tag) {
    case QELSDK_TAG_A: case QELSDK_TAG_AREA: case QELSDK_TAG_B: case QELSDK_TAG_BR:
    case QELSDK_TAG_CENTER: case QELSDK_TAG_DIV: case QELSDK_TAG_FONT: case QELSDK_TAG_H:
    case QELSDK_TAG_HR: case QELSDK_TAG_I: case QELSDK_TAG_IMG: case QELSDK_TAG_LI:
    case QELSDK_TAG_P: case QELSDK_TAG_PRE: case QELSDK_TAG_S: case QELSDK_TAG_SPAN:
    case QELSDK_TAG_STRONG: case QELSDK_TAG_STYLE: case QELSDK_TAG_SUP: case QELSDK_TAG_TABLE:
    case QELSDK_TAG_TBODY: case QELSDK_TAG_TD: case QELSDK_TAG_TITLE: case QELSDK_TAG_TR:
    case QELSDK_TAG_U: case QELSDK_TAG_UL:
      return true;
    default:
      return false;
  }
}

int TagAt(const TagBlock *b, int i) { return b->tags[(b->start + i) % kWindow]; }

// djb2 with XOR over the window, oldest tag first.
unsigned HashWindow(void *v) {
  const auto *b = static_cast<const TagBlock *>(v);
  unsigned h = 5381;
  for (int i = 0; i < kWindow; ++i) h = (h * 33u) ^ static_cast<unsigned>(TagAt(b, i));
  return h;
}

int WindowsEqual(void *a, void *b) {
  for (int i = 0; i < kWindow; ++i)
    if (TagAt(static_cast<const TagBlock *>(a), i) != TagAt(static_cast<const TagBlock *>(b), i))
      return 0;
  return 1;
}

}  // namespace

struct TagListCtxStruct {
  QELSDK_HASHTABLE blocksHT;     // distinct windows of this message; owns them
  TagBlock block;                // the current window
  int diff_tags_count[kTagNumbers];
  int img_in_msg_count;
  int diff_tags_in_block;
  int tag_count;                 // structural tags appended so far
  int is_found;
};

extern "C" {

TagList_Error taglist_create(TagListCtxPtr *ctx) {
  if (ctx == nullptr) return TagList_Err;
  *ctx = nullptr;
  auto *t = static_cast<TagListCtxStruct *>(std::calloc(1, sizeof(TagListCtxStruct)));
  if (t == nullptr) return TagList_Err;
  t->blocksHT = qelsdk_hashtable_create(kTableSize, &HashWindow, &WindowsEqual, 1);
  if (t->blocksHT == nullptr) {
    std::free(t);
    return TagList_Err;
  }
  *ctx = t;
  return TagList_Ok;
}

TagList_Error taglist_destroy(TagListCtxPtr *ctx) {
  if (ctx == nullptr || *ctx == nullptr) return TagList_Ok;
  qelsdk_hashtable_destroy((*ctx)->blocksHT);
  std::free(*ctx);
  *ctx = nullptr;
  return TagList_Ok;
}

TagList_Error taglist_reset(TagListCtxPtr t) {
  if (t == nullptr) return TagList_Err;
  TagList_Error rc = TagList_Ok;
  if (qelsdk_hashtable_count(t->blocksHT) > 0) {
    QELSDK_HASHTABLE_ITR it = qelsdk_hashtable_iterator(t->blocksHT);
    if (it == nullptr) {
      rc = TagList_Err;
    } else {
      while (qelsdk_hashtable_iterator_remove(it) != 0) {
      }
      qelsdk_hashtable_iterator_close(it);
    }
  }
  std::memset(t->diff_tags_count, 0, sizeof t->diff_tags_count);
  t->block = TagBlock{};
  t->img_in_msg_count = 0;
  t->diff_tags_in_block = 0;
  t->tag_count = 0;
  t->is_found = 0;
  return rc;
}

TagList_Error taglist_html_tag_callback(TagListCtxPtr t, int tagTyp, const char *, int,
                                        int isClose) {
  if (t == nullptr) return TagList_Err;
  if (isClose == 1) return TagList_Ok;
  if (tagTyp == QELSDK_TAG_IMG) ++t->img_in_msg_count;
  if (t->is_found || !IsStructural(tagTyp)) return TagList_Ok;

  TagBlock &b = t->block;
  if (t->tag_count < kWindow) {
    b.tags[t->tag_count] = tagTyp;
  } else {
    const int old = b.tags[b.start];
    b.tags[b.start] = tagTyp;
    b.start = (b.start + 1) % kWindow;
    if (--t->diff_tags_count[old] == 0) --t->diff_tags_in_block;
  }
  if (t->diff_tags_count[tagTyp]++ == 0) ++t->diff_tags_in_block;
  ++t->tag_count;

  if (t->tag_count < kWindow || t->diff_tags_count[QELSDK_TAG_IMG] == 0 ||
      t->diff_tags_count[QELSDK_TAG_A] == 0 || t->diff_tags_in_block < kMinDistinct)
    return TagList_Ok;
  auto *stored = static_cast<TagBlock *>(qelsdk_hashtable_search(t->blocksHT, &b));
  if (stored != nullptr) {
    if (++stored->count > kRepeatsForHit) t->is_found = 1;
    return TagList_Ok;
  }
  auto *copy = static_cast<TagBlock *>(std::malloc(sizeof(TagBlock)));
  if (copy == nullptr) return TagList_Err;
  *copy = b;
  copy->count = 0;
  if (qelsdk_hashtable_insert(t->blocksHT, copy) == 0) {
    std::free(copy);
    return TagList_Err;
  }
  return TagList_Ok;
}

TagList_Error taglist_get_verdict(TagListCtxPtr t, int *verdict) {
  if (t == nullptr || verdict == nullptr) return TagList_Err;
  *verdict = t->is_found && t->img_in_msg_count >= kMinImages ? 1 : 0;
  return TagList_Ok;
}

}  // extern "C"
