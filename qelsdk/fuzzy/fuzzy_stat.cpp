// Token statistics and content quality: the statistics class of an item,
// the counters of the items a metric hashed and the quality rule.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fuzzy_internal.h"

namespace fuzzy {

namespace {

// Byte order of two entries' texts: bytewise over the shorter length, and
// on equal bytes the shorter text first. Items without an entry go first.
bool text_less(const FStatDataS* a, const FStatDataS* b) {
  // Two missing entries give false both ways round and so count as equal, which keeps the strict
  // ordering that std::stable_sort needs.
  if (a == nullptr || b == nullptr) return a == nullptr && b != nullptr;
  const size_t la = static_cast<size_t>(a->token.len);
  const size_t lb = static_cast<size_t>(b->token.len);
  const size_t n = std::min(la, lb);
  // memcmp compares unsigned bytes and is skipped at length zero, so the pointer of an empty text
  // is never read. For "ab" against "abc" n is 2, c is 0, and the lengths 2 < 3 put "ab" first.
  const int c = n == 0 ? 0 : std::memcmp(a->token.val, b->token.val, n);
  return c != 0 ? c < 0 : la < lb;
}

}  // namespace

void add_to_stat(FStatS& stat, int part, int kind, int type, unsigned weight) {
  // The cast turns a negative part into a huge number, so one comparison rejects both ends of the
  // range. Such a token is dropped without a message.
  if (static_cast<unsigned>(part) >= FMsgPart_NumEl) return;
  const FStatTokenT c = stat_class(kind, type);
  if (c == FSToken_Unknown) {
    std::fprintf(stderr,
                 "Warning in %s: no stat token for pair: FLIB_TOKEN_TYPE = %d, tokenType = %d\n",
                 "fl_addToStatistic", kind, type);
    return;
  }
  count_in_stat(stat, part, c, weight);
}

}  // namespace fuzzy

extern "C" {

FStatTokenT fl_stat_token_type(int kind, int type) { return fuzzy::stat_class(kind, type); }

int fl_addToStatistic(FStatS* stat, int part, int kind, int type, const char* /*text*/,
                      int /*len*/, unsigned q_weight) {
  // Only a null stat gives -1. A part out of range or a pair without a class still returns 0 and
  // adds nothing to the counters.
  if (fl_isNullPointer(stat, "fl_addToStatistic", "stat")) return -1;
  fuzzy::add_to_stat(*stat, part, kind, type, q_weight);
  return 0;
}

void fl_initDefaults(FStatS* stat) {
  if (stat != nullptr) std::memset(stat, 0, sizeof(*stat));
}

int fl_copyStats(FStatS* dst, const FStatS* src) {
  if (fl_isNullPointer(dst, "fl_copyStats", "dst") ||
      fl_isNullPointer(src, "fl_copyStats", "src")) {
    return -1;
  }
  std::memcpy(dst, src, sizeof(*dst));
  return 0;
}

int fl_is_stat_empty(const FStatS* stat) {
  // A null stat counts as empty. Otherwise the amounts alone decide; the quality sums are not
  // looked at.
  if (stat == nullptr) return 1;
  for (uint32_t a : stat->amount) {
    if (a != 0) return 0;
  }
  return 1;
}

unsigned fl_num_records_in_stat(FStatS stat) {
  unsigned n = 0;
  for (uint32_t a : stat.amount) n += a;
  return n;
}

// The quality counts only when the item holds a service token in any part, or a token of another
// class in the body. Two dictionary words in the subject alone give 0; one more in the body opens
// the gate, and then the sums of all classes are added, not just those of the class that opened
// it.
FContentQT fl_get_stat_quality(const FStatS* stat) {
  if (stat == nullptr) return 0;
  bool counts = stat->amount[FSToken_service] != 0;
  for (int c = 0; c < FSToken_NumEl && !counts; ++c) {
    if (c != FSToken_service && stat->amount_MP[c][FMsgPart_Body] != 0) counts = true;
  }
  if (!counts) return 0;
  FContentQT sum = 0;
  for (uint32_t q : stat->quality) sum += q;  // wraps at 32 bits
  return sum;
}

void fl_printTokenStats(FILE* out, const FStatS* stat, const char* header) {
  if (out == nullptr || stat == nullptr) return;
  // The lambda returns a pointer into *stat, so row(c)[p] reads class c in part p without a copy.
  // The labels below are tied to the class numbers 0 to 5 and the columns to the parts 0 to 3 by
  // position, so reordering either enum means changing this call too.
  const auto row = [stat](int c) { return stat->amount_MP[c]; };
  std::fprintf(out,
               "%s (Total:Header:Subject:Preamble:Body):\n"
               "\t%-15s\t%u:%u:%u:%u:%u\n\t%-15s\t%u:%u:%u:%u:%u\n\t%-15s\t%u:%u:%u:%u:%u\n"
               "\t%-15s\t%u:%u:%u:%u:%u\n\t%-15s\t%u:%u:%u:%u:%u\n\t%-15s\t%u:%u:%u:%u:%u\n",
               header != nullptr ? header : "Counters", "dictWord :", stat->amount[0], row(0)[0],
               row(0)[1], row(0)[2], row(0)[3], "url_domain :", stat->amount[1], row(1)[0],
               row(1)[1], row(1)[2], row(1)[3], "phone :", stat->amount[2], row(2)[0], row(2)[1],
               row(2)[2], row(2)[3], "service :", stat->amount[3], row(3)[0], row(3)[1],
               row(3)[2], row(3)[3], "html_tag :", stat->amount[4], row(4)[0], row(4)[1],
               row(4)[2], row(4)[3], "html_attr :", stat->amount[5], row(5)[0], row(5)[1],
               row(5)[2], row(5)[3]);
  std::fprintf(out, "Quality: %u:%u:%u:%u:%u:%u\n", stat->quality[0], stat->quality[1],
               stat->quality[2], stat->quality[3], stat->quality[4], stat->quality[5]);
}

// Searches the list from its start for an entry with the same text and raises its counters, or
// appends a new entry when there is none. The token type takes no part in the match, so an entry
// keeps the type of its first occurrence. "sale" seen once in the subject and twice in the body
// ends as counter 3, counter_subj 1, counter_body 2.
void fl_add_to_stat(PFListS list, FQelsdkTokenS token) {
  static const char* const kFunc = "fl_add_to_stat";
  if (fl_isNullPointer(list, kFunc, "list")) return;
  // A negative length has to go before the cast below, which would make it enormous. A null text
  // is accepted when the length is zero.
  if (token.len < 0 || (token.len > 0 && fl_isNullPointer(token.val, kFunc, "token.val"))) return;
  const size_t len = static_cast<size_t>(token.len);
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    if (it->data.type != FLData_FStatD || it->data.raw_data == nullptr) continue;
    FStatDataS* e = static_cast<FStatDataS*>(it->data.raw_data);
    // Equal lengths are established first, so memcmp reads no further than either text goes.
    if (static_cast<size_t>(e->token.len) != len ||
        (len != 0 && std::memcmp(e->token.val, token.val, len) != 0)) {
      continue;
    }
    ++e->counter;
    if (token.msg_part == FMsgPart_Body) ++e->counter_body;
    if (token.msg_part == FMsgPart_Subject) ++e->counter_subj;
    return;
  }
  FStatDataS* e = static_cast<FStatDataS*>(std::calloc(1, sizeof(FStatDataS)));
  // The extra byte holds the terminator and also keeps the request above zero, so a null result
  // means failure even for an empty text.
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (e == nullptr || copy == nullptr) {
    // Either pointer may be null here; free ignores null, so one branch handles both failures.
    std::free(e);
    std::free(copy);
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    return;
  }
  if (len != 0) std::memcpy(copy, token.val, len);
  copy[len] = '\0';
  // One entry gathers occurrences from several parts, so it names none itself; the two part
  // counters keep body and subject apart.
  e->token.msg_part = FMsgPart_Unknown;
  e->token.type = token.type;
  e->token.val = copy;
  e->token.len = token.len;
  e->counter = 1;
  e->counter_body = token.msg_part == FMsgPart_Body ? 1 : 0;
  e->counter_subj = token.msg_part == FMsgPart_Subject ? 1 : 0;
  const FLDataS data{FLData_FStatD, e};
  // On success the list item carries the entry. When the insertion fails nothing refers to it, so
  // it is released here.
  if (fl_insert_data_to_list(list, data) != 0) fl_free_raw_stat_data(data);
}

void fl_sort_stat(PFListS list, FStatSortT mode) {
  static const char* const kFunc = "fl_sort_stat";
  if (fl_isNullPointer(list, kFunc, "list") || list->first == nullptr) return;
  if (mode == FSort_ByCounters) {
    std::fprintf(stderr, "Error in %s: sort mode %d isn't implemented yet\n", kFunc,
                 static_cast<int>(mode));
    return;
  }
  if (mode != FSort_ByMemcmp) {
    std::fprintf(stderr, "Error in %s: unknown sort mode %d\n", kFunc, static_cast<int>(mode));
    return;
  }
  // The entries are sorted aside and written back into the same items, so
  // the chain (and any view sharing it) keeps its links. A failed
  // allocation leaves the list in the order it had.
  std::vector<FLDataS> entries;
  // push_back may throw, and the exception must not leave a function with C linkage.
  try {
    const PFLItemS end = fl_end_list_item(list);
    for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
      entries.push_back(it->data);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    return;
  }
  // Entries with equal texts keep their list order. The comparison reads raw_data as FStatDataS
  // without looking at the item type, so a list passed here must hold only such entries or null
  // data.
  std::stable_sort(entries.begin(), entries.end(), [](const FLDataS& a, const FLDataS& b) {
    return fuzzy::text_less(static_cast<const FStatDataS*>(a.raw_data),
                            static_cast<const FStatDataS*>(b.raw_data));
  });
  // This walk starts at the same item and takes as many steps as the collecting loop did, so it
  // needs no null check of its own.
  PFLItemS it = list->first;
  for (const FLDataS& d : entries) {
    it->data = d;
    it = it->next;
  }
  list->sort_type = FSort_ByMemcmp;
}

void fl_free_raw_stat_data(FLDataS data) {
  FStatDataS* e = static_cast<FStatDataS*>(data.raw_data);
  if (e == nullptr) return;
  // The text goes first because its pointer lives in the entry. Both blocks must come from malloc
  // or calloc, as in fl_add_to_stat. The argument is a copy, so the caller's raw_data still holds
  // the old address afterwards.
  std::free(const_cast<char*>(e->token.val));
  std::free(e);
}

int fl_isControlledToken(int type) {
  // 4115 to 4172 covers the word types of lang_detect.h (4115 to 4171) and one more. Values in the
  // gaps, such as 4173 to 4178 or 4184, give 0.
  return (type == 3005 || type == 3006 || type == 4098 || type == 4100 || type == 4103 ||
          (type >= 4115 && type <= 4172) || (type >= 4179 && type <= 4183) ||
          (type >= 4185 && type <= 4191) || type == 4199 || type == 4200)
             ? 1
             : 0;
}

}  // extern "C"
