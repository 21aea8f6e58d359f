// The digest-function expression language: the lexer, the compiler that
// folds the token list into an array of filters, the filters themselves and
// the message-part tracker.
//
// Compiling works on a token list. Brackets are folded first (each bracketed
// stretch is compiled on its own and leaves one filter token), then filter
// names become filters, then "~", then the and-operators ("&&", "|"), then
// the or-operators ("||", ";"), each pass left to right. New filters take the
// highest empty cell of the array, so the last one made, the root, sits in
// the lowest filled cell; the filled cells are moved down to start at 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fuzzy_internal.h"

namespace fuzzy {

namespace {

enum TokKind { kSpecial = 0, kFilterName = 1, kFIndex = 2 };
enum SpecialCh { kOpenBr = 0, kCloseBr, kAnd, kOr, kNot, kSemi, kPipe };
enum FilterName { kMd5 = 0, kSubj = 1, kBody = 2 };

// Tried in this order: "||" before "|" and "&&" whole.
constexpr const char* kSpecialCharacters[] = {"(", ")", "&&", "||", "~", ";", "|"};
constexpr const char* kFilterNames[] = {"md5", "filter_subject", "filter_body"};

struct Tok {
  TokKind kind;
  int value;  // SpecialCh, FilterName or cell index
};

// A zeroed filter of struct type T from malloc (released with free), or
// null when out of memory; the caller runs its init.
template <typename T>
T* alloc_filter() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

bool is(const Tok& t, SpecialCh c) { return t.kind == kSpecial && t.value == c; }

// Reads one token at text[*pos]; 0 for a token, -1 at the end of the text
// (*pos == length) or for text that is no token.
int get_metric_token(const char* text, size_t length, size_t* pos, Tok* out) {
  while (*pos < length && (text[*pos] == ' ' || text[*pos] == '\t')) ++*pos;
  if (*pos >= length) return -1;
  const size_t left = length - *pos;
  for (int i = 0; i < 7; ++i) {
    const size_t n = std::strlen(kSpecialCharacters[i]);
    if (left >= n && std::memcmp(text + *pos, kSpecialCharacters[i], n) == 0) {
      *out = Tok{kSpecial, i};
      *pos += n;
      return 0;
    }
  }
  for (int i = 0; i < 3; ++i) {
    const size_t n = std::strlen(kFilterNames[i]);
    if (left >= n && std::memcmp(text + *pos, kFilterNames[i], n) == 0) {
      *out = Tok{kFilterName, i};
      *pos += n;
      return 0;
    }
  }
  return -1;
}

// Cells of the filter array during compiling; null cells are empty.
class Folder {
 public:
  explicit Folder(size_t cells) : cells_(cells) {}

  // Folds `list` to a single token; false after printing the cause.
  bool fold(std::vector<Tok>& list);
  FilterArray take() { return std::move(cells_); }
  FilterArray& cells() { return cells_; }

 private:
  // The highest empty cell, or -1.
  long first_empty() const {
    for (size_t i = cells_.size(); i-- > 0;) {
      if (!cells_[i]) return static_cast<long>(i);
    }
    return -1;
  }
  // Places `f` in the highest empty cell; its index or -1.
  long place(FFilterS* raw) {
    FilterPtr f(raw);
    if (!f) {
      std::fprintf(stderr, "Error in %s: failed to allocate memory\n", "fl_fold_list");
      return -1;
    }
    const long cell = first_empty();
    if (cell < 0) {
      std::fprintf(stderr, "Error in %s: logical - not enough space in filters array\n",
                   "fl_convert_all_filters");
      return -1;
    }
    cells_[static_cast<size_t>(cell)] = std::move(f);
    return cell;
  }
  FFilterS* at(const Tok& t) { return cells_[static_cast<size_t>(t.value)].get(); }

  bool fold_binary(std::vector<Tok>& list, FBiLogFuncT func);

  FilterArray cells_;
};

// The index of the bracket that closes the one at `open`, or -1.
long close_pair(const std::vector<Tok>& list, size_t open) {
  int depth = 1;
  for (size_t j = open + 1; j < list.size(); ++j) {
    if (is(list[j], kOpenBr)) ++depth;
    if (is(list[j], kCloseBr) && --depth == 0) return static_cast<long>(j);
  }
  return -1;
}

void remove_enclosing_brackets(std::vector<Tok>& list) {
  while (!list.empty() && is(list.front(), kOpenBr) &&
         close_pair(list, 0) == static_cast<long>(list.size()) - 1) {
    list.pop_back();
    list.erase(list.begin());
  }
}

// Strips the trailing "| md5" (or a lone "md5"); false on a syntax error.
bool remove_md5_tail(std::vector<Tok>& list) {
  remove_enclosing_brackets(list);
  const auto fail = [] {
    std::fprintf(stderr, "Error in %s: error syntax\n", "fl_remove_md5_tail");
    return false;
  };
  if (list.empty()) return fail();
  const Tok& last = list.back();
  if (last.kind != kFilterName || last.value != kMd5) return true;
  if (list.size() == 1) {
    list.clear();
    return true;
  }
  if (list.size() > 2 && is(list[list.size() - 2], kPipe)) {
    list.resize(list.size() - 2);
    return true;
  }
  return fail();
}

bool Folder::fold(std::vector<Tok>& list) {
  remove_enclosing_brackets(list);
  if (list.empty()) {
    std::fprintf(stderr, "Error in %s: error syntax (empty fold)\n", "fl_fold_list");
    return false;
  }
  // Brackets: each stretch folds to one token in place.
  for (size_t from = 0;;) {
    size_t open = from;
    while (open < list.size() && !is(list[open], kOpenBr)) ++open;
    if (open >= list.size()) break;
    const long close = close_pair(list, open);
    if (close < 0) {
      std::fprintf(stderr, "Error in %s: error syntax\n", "fl_fold_list");
      return false;
    }
    if (static_cast<size_t>(close) == open + 1) {
      std::fprintf(stderr, "Error in %s: error syntax (empty fold)\n", "fl_fold_list");
      return false;
    }
    std::vector<Tok> inner(list.begin() + static_cast<long>(open) + 1, list.begin() + close);
    if (!fold(inner)) return false;
    list.erase(list.begin() + static_cast<long>(open) + 1, list.begin() + close + 1);
    list[open] = inner.front();
    from = open + 1;
  }
  // Filter names.
  for (Tok& t : list) {
    if (t.kind != kFilterName) continue;
    FFilterS* f = nullptr;
    if (t.value == kSubj) {
      FuzzySubjFilter* sf = alloc_filter<FuzzySubjFilter>();
      if (sf != nullptr) subjfilter_init(sf);
      f = reinterpret_cast<FFilterS*>(sf);
    } else if (t.value == kBody) {
      FuzzyBodyFilter* bf = alloc_filter<FuzzyBodyFilter>();
      if (bf != nullptr) bodyfilter_init(bf);
      f = reinterpret_cast<FFilterS*>(bf);
    } else {
      std::fprintf(stderr, "Error in %s: error syntax (md5)\n", "fl_create_filter");
      return false;
    }
    const long cell = place(f);
    if (cell < 0) return false;
    t = Tok{kFIndex, static_cast<int>(cell)};
  }
  // "~", left to right.
  for (size_t i = 0; i < list.size();) {
    if (!is(list[i], kNot)) {
      ++i;
      continue;
    }
    if (i + 1 >= list.size()) {
      std::fprintf(stderr, "Error in %s: error syntax (no operand)\n", "fl_fold_all_not");
      return false;
    }
    if (list[i + 1].kind == kFIndex) {
      const long cell = place(fl_create_invert_filter(at(list[i + 1])));
      if (cell < 0) return false;
      list[i] = Tok{kFIndex, static_cast<int>(cell)};
      list.erase(list.begin() + static_cast<long>(i) + 1);
      ++i;
    } else if (is(list[i + 1], kNot)) {
      if (i + 2 >= list.size()) {
        std::fprintf(stderr, "Error in %s: error syntax (double NOT at the end)\n",
                     "fl_fold_all_not");
        return false;
      }
      list.erase(list.begin() + static_cast<long>(i), list.begin() + static_cast<long>(i) + 2);
    } else {
      std::fprintf(stderr, "Error in %s: error syntax (incorrect right operand)\n",
                   "fl_fold_all_not");
      return false;
    }
  }
  if (!fold_binary(list, FBiLogFunc_And) || !fold_binary(list, FBiLogFunc_Or)) return false;
  if (list.size() != 1 || list.front().kind != kFIndex) {
    // A lone special character (a stray ")") folds to no filter at all and
    // would leave the digest function without a root: refused as well.
    std::fprintf(stderr, "Error in %s: logical error\n", "fl_fold_list");
    return false;
  }
  return true;
}

bool Folder::fold_binary(std::vector<Tok>& list, FBiLogFuncT func) {
  const auto isOp = [func](const Tok& t) {
    return func == FBiLogFunc_And ? (is(t, kAnd) || is(t, kPipe)) : (is(t, kOr) || is(t, kSemi));
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (!isOp(list[i])) continue;
    if (i == 0 || i + 1 >= list.size()) {
      std::fprintf(stderr, "Error in %s: error syntax\n", "fl_fold_all_bi_log_func");
      return false;
    }
    if (list[i - 1].kind != kFIndex || list[i + 1].kind != kFIndex) {
      std::fprintf(stderr, "Error in %s: error syntax - incorrect operand(s)\n",
                   "fl_fold_all_bi_log_func");
      return false;
    }
    const long cell = place(fl_create_composite_filter(at(list[i - 1]), at(list[i + 1]), func));
    if (cell < 0) return false;
    list[i - 1] = Tok{kFIndex, static_cast<int>(cell)};
    list.erase(list.begin() + static_cast<long>(i), list.begin() + static_cast<long>(i) + 2);
    --i;  // the scan goes on after the new token
  }
  return true;
}

}  // namespace

int construct_filter_from_in_string(const char* text, size_t length, FilterArray& out) {
  static const char* const kFunc = "fl_construct_filter_from_in_string";
  if (fl_isNullPointer(text, kFunc, "in_string")) return -1;
  if (length == 0) {
    std::fprintf(stderr, "Error in %s: empty string\n", kFunc);
    return -1;
  }
  std::vector<Tok> list;
  size_t pos = 0;
  Tok t{};
  while (get_metric_token(text, length, &pos, &t) == 0) list.push_back(t);
  if (pos < length) {
    std::fprintf(stderr, "Error in %s: lexical error\n", "fl_parse_metric_tokens");
    return -1;
  }
  if (!remove_md5_tail(list)) return -1;
  out.clear();
  if (list.empty()) {
    FilterPtr t(fl_create_true_filter());
    if (!t) {
      std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
      return -1;
    }
    out.push_back(std::move(t));
    return 0;
  }
  Folder folder(list.size());
  if (!folder.fold(list)) return -1;
  FilterArray cells = folder.take();
  size_t firstFilled = 0;
  while (firstFilled < cells.size() && !cells[firstFilled]) ++firstFilled;
  for (size_t i = firstFilled; i < cells.size(); ++i) out.push_back(std::move(cells[i]));
  return 0;
}

}  // namespace fuzzy

// ---- the filters' operations ----

namespace {

// The operations run for every token: the common case stays inline and
// only a null argument reaches the reporting call.
inline bool null_args(const void* filter, const void* token, const char* func) {
  if (filter != nullptr && token != nullptr) [[likely]] {
    return false;
  }
  return fl_isNullPointer(filter, func, "filter") || fl_isNullPointer(token, func, "token");
}

template <typename T>
T* as(PFFilterS f) {
  return reinterpret_cast<T*>(f);
}

}  // namespace

extern "C" {

void truefilter_init(FuzzyTrueFilter* filter) {
  if (fl_isNullPointer(filter, "truefilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_True, truefilter_filter_token, basefilter_reset_state};
}

void falsefilter_init(FuzzyFalseFilter* filter) {
  if (fl_isNullPointer(filter, "falsefilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_False, falsefilter_filter_token, basefilter_reset_state};
}

void invertfilter_init(FuzzyInvertFilterStruct* filter, PFFilterS inner) {
  if (fl_isNullPointer(filter, "invertfilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_Invert, invertfilter_filter_token, invertfilter_reset_state};
  filter->filter = inner;
}

void compositefilter_init(FuzzyCompositeFilterStruct* filter, PFFilterS filter1,
                          PFFilterS filter2, FBiLogFuncT funcT) {
  if (fl_isNullPointer(filter, "compositefilter_init", "filter")) return;
  filter->base =
      FFilterS{FFilter_Composite, compositefilter_filter_token, compositefilter_reset_state};
  filter->filter1 = filter1;
  filter->filter2 = filter2;
  filter->funcT = funcT;
}

void subjfilter_init(FuzzySubjFilter* filter) {
  if (fl_isNullPointer(filter, "subjfilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_Subj, subjfilter_filter_token, subjfilter_reset_state};
  filter->inSubj = 0;
}

void bodyfilter_init(FuzzyBodyFilter* filter) {
  if (fl_isNullPointer(filter, "bodyfilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_Body, bodyfilter_filter_token, bodyfilter_reset_state};
  filter->inBody = filter->inPreamble = 0;
}

void msgpartfilter_init(FuzzyMessagePartFilter* filter) {
  if (fl_isNullPointer(filter, "msgpartfilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_MsgPart, msgpartfilter_filter_token, msgpartfilter_reset_state};
  msgpartfilter_reset_state(&filter->base);
}

int truefilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  return null_args(filter, token, "truefilter_filter_token") ? 0 : 1;
}

int falsefilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  null_args(filter, token, "falsefilter_filter_token");
  return 0;
}

void basefilter_reset_state(PFFilterS /*filter*/) {}

int invertfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  if (null_args(filter, token, "invertfilter_filter_token")) return 0;
  PFFilterS inner = as<FuzzyInvertFilterStruct>(filter)->filter;
  if (inner == nullptr) {
    fl_isNullPointer(inner, "invertfilter_filter_token", "filter->filter");
    return 0;
  }
  return inner->filter_token(inner, token) ? 0 : 1;
}

void invertfilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  PFFilterS inner = as<FuzzyInvertFilterStruct>(filter)->filter;
  if (inner != nullptr) inner->reset_state(inner);
}

int compositefilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  static const char* const kFunc = "compositefilter_filter_token";
  if (null_args(filter, token, kFunc)) return 0;
  const FuzzyCompositeFilterStruct* c = as<FuzzyCompositeFilterStruct>(filter);
  if ((c->filter1 == nullptr || c->filter2 == nullptr) &&
      (fl_isNullPointer(c->filter1, kFunc, "filter1") ||
       fl_isNullPointer(c->filter2, kFunc, "filter2"))) {
    return 0;
  }
  switch (c->funcT) {
    case FBiLogFunc_Or:
      return c->filter1->filter_token(c->filter1, token) ? 1
                                                         : c->filter2->filter_token(c->filter2, token);
    case FBiLogFunc_And:
      return c->filter1->filter_token(c->filter1, token)
                 ? c->filter2->filter_token(c->filter2, token)
                 : 0;
    default:
      return 0;
  }
}

void compositefilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  const FuzzyCompositeFilterStruct* c = as<FuzzyCompositeFilterStruct>(filter);
  if (c->filter1 != nullptr) c->filter1->reset_state(c->filter1);
  if (c->filter2 != nullptr) c->filter2->reset_state(c->filter2);
}

int subjfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* t) {
  if (null_args(filter, t, "subjfilter_filter_token")) return 0;
  FuzzySubjFilter* f = as<FuzzySubjFilter>(filter);
  if (t->fl_token_type == FLIB_QELSDK_TOKEN) {
    if (t->type == fuzzy::kTheSubject) {
      f->inSubj = 1;
      return 0;
    }
    if (t->type == fuzzy::kTheSubjEnd) {
      f->inSubj = 0;
      return 0;
    }
  }
  return f->inSubj;
}

void subjfilter_reset_state(PFFilterS filter) {
  if (filter != nullptr) as<FuzzySubjFilter>(filter)->inSubj = 0;
}

int bodyfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* t) {
  if (null_args(filter, t, "bodyfilter_filter_token")) return 0;
  FuzzyBodyFilter* f = as<FuzzyBodyFilter>(filter);
  if (t->fl_token_type == FLIB_QELSDK_TOKEN) {
    switch (t->type) {
      case fuzzy::kTheBody:
        f->inBody = 1;
        return 0;
      case fuzzy::kTheBodyEnd:
        f->inBody = 0;
        return 0;
      case fuzzy::kThePreamble:
        f->inPreamble = 1;
        return 0;
      case fuzzy::kThePreambleEnd:
        f->inPreamble = 0;
        return 0;
      default:
        break;
    }
  }
  return f->inBody && !f->inPreamble ? 1 : 0;
}

void bodyfilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  FuzzyBodyFilter* f = as<FuzzyBodyFilter>(filter);
  f->inBody = f->inPreamble = 0;
}

void msgpartfilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  FuzzyMessagePartFilter* f = as<FuzzyMessagePartFilter>(filter);
  f->msg_part = FMsgPart_Header;
  f->RFC822_fl = 0;
  f->msg_part_counters[0] = 1;
  f->msg_part_counters[1] = f->msg_part_counters[2] = f->msg_part_counters[3] = 0;
}

int msgpartfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* t) {
  if (null_args(filter, t, "msgpartfilter_filter_token")) return FMsgPart_Unknown;
  FuzzyMessagePartFilter* f = as<FuzzyMessagePartFilter>(filter);
  if (t->fl_token_type != FLIB_QELSDK_TOKEN) return f->msg_part;
  const bool headerOrUnknown = f->msg_part == FMsgPart_Header || f->msg_part == FMsgPart_Unknown;
  switch (t->type) {
    case fuzzy::kTheBody:
      if (headerOrUnknown) {
        f->msg_part = FMsgPart_Body;
        ++f->msg_part_counters[FMsgPart_Body];
      }
      break;
    case fuzzy::kTheBodyEnd:
      if (f->msg_part == FMsgPart_Body) f->msg_part = FMsgPart_Unknown;
      break;
    case fuzzy::kTheSubject:
      if (f->msg_part == FMsgPart_Header) {
        f->msg_part = FMsgPart_Subject;
        ++f->msg_part_counters[FMsgPart_Subject];
      }
      break;
    case fuzzy::kTheSubjEnd:
      if (f->msg_part == FMsgPart_Subject) f->msg_part = FMsgPart_Header;
      break;
    case fuzzy::kThePreamble:
      if (headerOrUnknown) {
        f->msg_part = FMsgPart_Preamble;
        ++f->msg_part_counters[FMsgPart_Preamble];
      }
      break;
    case fuzzy::kThePreambleEnd:
      if (f->msg_part == FMsgPart_Preamble) f->msg_part = FMsgPart_Unknown;
      break;
    case fuzzy::kTheRfc822Start:
      if (f->msg_part == FMsgPart_Unknown) {
        f->msg_part = FMsgPart_Header;
        ++f->msg_part_counters[FMsgPart_Header];
        f->RFC822_fl = 1;
      }
      break;
    case fuzzy::kTheRfc822End:
      f->RFC822_fl = 0;
      break;
    default:
      break;
  }
  return f->msg_part;
}

int fl_construct_filter_from_in_string(const char* text, size_t length, PFFilterS** filters,
                                       size_t* f_size) {
  static const char* const kFunc = "fl_construct_filter_from_in_string";
  if (fl_isNullPointer(filters, kFunc, "filters") || fl_isNullPointer(f_size, kFunc, "f_size")) {
    return -1;
  }
  *filters = nullptr;
  *f_size = 0;
  try {
    fuzzy::FilterArray cells;
    if (fuzzy::construct_filter_from_in_string(text, length, cells) != 0) return -1;
    auto* out = static_cast<PFFilterS*>(std::malloc(cells.size() * sizeof(PFFilterS)));
    if (out == nullptr) {
      std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
      return -1;
    }
    for (size_t i = 0; i < cells.size(); ++i) out[i] = cells[i].release();
    *filters = out;
    *f_size = cells.size();
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    return -1;
  }
}

PFFilterS fl_create_true_filter(void) {
  FuzzyTrueFilter* f = static_cast<FuzzyTrueFilter*>(std::calloc(1, sizeof(FuzzyTrueFilter)));
  if (f == nullptr) return nullptr;
  truefilter_init(f);
  return &f->base;
}

PFFilterS fl_create_invert_filter(PFFilterS inner) {
  if (fl_isNullPointer(inner, "fl_create_invert_filter", "filter")) return nullptr;
  auto* f = static_cast<FuzzyInvertFilterStruct*>(std::calloc(1, sizeof(FuzzyInvertFilterStruct)));
  if (f == nullptr) return nullptr;
  invertfilter_init(f, inner);
  return &f->base;
}

PFFilterS fl_create_composite_filter(PFFilterS filter1, PFFilterS filter2, FBiLogFuncT funcT) {
  if (fl_isNullPointer(filter1, "fl_create_composite_filter", "filter1") ||
      fl_isNullPointer(filter2, "fl_create_composite_filter", "filter2")) {
    return nullptr;
  }
  if (funcT != FBiLogFunc_Or && funcT != FBiLogFunc_And) {
    std::fprintf(stderr, "Error in %s: logical - incorrect type of binary logical function: %d\n",
                 "fl_create_composite_filter", static_cast<int>(funcT));
    return nullptr;
  }
  auto* f =
      static_cast<FuzzyCompositeFilterStruct*>(std::calloc(1, sizeof(FuzzyCompositeFilterStruct)));
  if (f == nullptr) return nullptr;
  compositefilter_init(f, filter1, filter2, funcT);
  return &f->base;
}

}  // extern "C"
