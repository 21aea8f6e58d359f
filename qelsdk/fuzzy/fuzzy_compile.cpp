// The digest-function expression compiler: the lexer, the token list and
// the steps that fold the list into an array of filters.
//
// Brackets are folded first (each bracketed stretch is folded on its own, as
// a view of the same chain, and leaves one token), then filter names become
// filters, then "~", then the and-operators ("&&", "|"), then the
// or-operators ("||", ";"), each pass left to right. New filters take the
// highest empty cell of the array, so the last one made, the root, sits in
// the lowest filled cell; the compiler moves the filled cells down to start
// at 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzy_internal.h"

namespace {

// The keyword tables, tried in this order ("||" before "|").
constexpr const char* special_characters[] = {"(", ")", "&&", "||", "~", ";", "|"};
// The position in each table is the enum value the lexer casts it to, and the index the printer
// uses to get the text back, so an entry may move only together with its enumerator.
constexpr const char* filters_names[] = {"md5", "filter_subject", "filter_body"};
constexpr size_t kSpecialCount = sizeof(special_characters) / sizeof(special_characters[0]);
constexpr size_t kFilterNameCount = sizeof(filters_names) / sizeof(filters_names[0]);

// The token an item carries, or null for a null item or one that holds other data. The predicates
// below build on this, so they accept both and answer false.
const FMTokenS* token_of(const FLItemS* item) {
  if (item == nullptr || item->data.type != FLData_MToken) return nullptr;
  return static_cast<const FMTokenS*>(item->data.raw_data);
}

FMTokenS* token_of(PFLItemS item) {
  return const_cast<FMTokenS*>(token_of(static_cast<const FLItemS*>(item)));
}

// The type is compared first because the lexer and place() fill the fields a token doesn't use
// with filler: a filter token also carries FMSpCh_OpenBr in spChT, and without the type check it
// would pass for an open bracket.
bool is_special(const FLItemS* item, FMSpChT c) {
  const FMTokenS* t = token_of(item);
  return t != nullptr && t->type == FMToken_SpecialCh && t->spChT == c;
}

bool is_folded(const FLItemS* item) {
  const FMTokenS* t = token_of(item);
  return t != nullptr && t->type == FMToken_FIndex;
}

bool is_md5(const FLItemS* item) {
  const FMTokenS* t = token_of(item);
  return t != nullptr && t->type == FMToken_Filter && t->filterT == FMFilter_md5;
}

void syntax_error(const char* func, const char* detail) {
  std::fprintf(stderr, "Error in %s: error syntax%s\n", func, detail);
}

// Deepest bracket nesting folded. Folding recurses once per level, so an
// expression nested deeper (from a damaged or hostile option text) would
// otherwise run the calling thread out of stack.
constexpr int kMaxNesting = 128;

// Whether the list's brackets nest deeper than kMaxNesting.
bool nests_too_deep(const FListS* list) {
  // A view's end is the bracket that closes it, not null, so the walk stops at the end item as
  // well as at null. The same pair of conditions guards the other list walks here.
  const PFLItemS end = fl_end_list_item(list);
  int depth = 0;
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    // The depth counts brackets open at once, not brackets in total: "(a)||(b)" reaches 1,
    // "((a)||b)&&c" reaches 2. The limit itself is accepted, and the 129th open level is refused.
    if (is_special(it, FMSpCh_OpenBr) && ++depth > kMaxNesting) return true;
    if (is_special(it, FMSpCh_CloseBr)) --depth;
  }
  return false;
}

// The filter of a folded token, or null for a cell out of range.
PFFilterS filter_at(PFFilterS* filters, size_t cells, const FLItemS* item) {
  // The index is checked against the array size before use. The null answered for a bad one is
  // refused in turn by the fl_create_* constructors, which stops the fold.
  const FMTokenS* t = token_of(item);
  return t != nullptr && t->fIndex < cells ? filters[t->fIndex] : nullptr;
}

// Places `f` in the highest empty cell and turns `item` into its folded
// token. Releases `f` and answers false when no cell is empty.
bool place(PFFilterS* filters, size_t cells, PFFilterS f, PFLItemS item, const char* func) {
  const ptrdiff_t cell = fl_find_first_empty_cell(filters, cells);
  if (cell < 0) {
    // Releasing `f` alone is enough: an invert or composite filter just points at its operands,
    // and those sit in cells of their own.
    std::free(f);
    std::fprintf(stderr, "Error in %s: logical - not enough space in filters array\n", func);
    return false;
  }
  // The token is overwritten where it lies, so the item keeps its place in the chain and nothing
  // is allocated. Later passes see an operand there instead of a name or an operator.
  filters[cell] = f;
  *token_of(item) = FMTokenS{FMToken_FIndex, FMSpCh_OpenBr, FMFilter_md5, static_cast<size_t>(cell)};
  return true;
}

bool list_args(const void* list, const void* filters, const char* func) {
  return !fl_isNullPointer(list, func, "list") && !fl_isNullPointer(filters, func, "filters");
}

}  // namespace

extern "C" {

// Takes one token off the front of the text and moves *text and *length past it. Answers 0 for a
// token, -2 for a null argument and -1 both at the end of the text and at text it doesn't know;
// the caller tells these two apart by whether *length has reached 0.
int fl_get_metric_token(const char** text, size_t* length, FMTokenS* token) {
  static const char* const kFunc = "fl_get_metric_token";
  if (fl_isNullPointer(text, kFunc, "pos") || fl_isNullPointer(length, kFunc, "len") ||
      fl_isNullPointer(token, kFunc, "token") ||
      (*length != 0 && fl_isNullPointer(*text, kFunc, "*pos"))) {
    return -2;
  }
  // Blanks are dropped before the end check, so trailing ones bring the length to 0 and count as a
  // normal end rather than as unknown text.
  while (*length != 0 && (**text == ' ' || **text == '\t')) {
    ++*text;
    --*length;
  }
  if (*length == 0) return -1;
  for (size_t i = 0; i < kSpecialCount; ++i) {
    const size_t n = std::strlen(special_characters[i]);
    // The length is compared first because the text needn't end in a zero byte. Keywords match as
    // prefixes, with no separator required after them: "md5x" gives the md5 token, and the call
    // after it fails on "x".
    if (*length >= n && std::memcmp(*text, special_characters[i], n) == 0) {
      *token = FMTokenS{FMToken_SpecialCh, static_cast<FMSpChT>(i), FMFilter_md5, 0};
      *text += n;
      *length -= n;
      return 0;
    }
  }
  for (size_t i = 0; i < kFilterNameCount; ++i) {
    const size_t n = std::strlen(filters_names[i]);
    if (*length >= n && std::memcmp(*text, filters_names[i], n) == 0) {
      *token = FMTokenS{FMToken_Filter, FMSpCh_OpenBr, static_cast<FMFilterT>(i), 0};
      *text += n;
      *length -= n;
      return 0;
    }
  }
  return -1;
}

void fl_free_raw_token_data(FLDataS data) { std::free(data.raw_data); }

// Fills the list with heap copies of the tokens, which the list then owns and releases through
// fl_free_raw_token_data. It initialises the list itself, so a list that already holds items must
// not be passed in. On a lexical or memory error the list is cleared before the return.
int fl_parse_metric_tokens(const char* text, size_t length, PFListS list) {
  static const char* const kFunc = "fl_parse_metric_tokens";
  if (fl_isNullPointer(list, kFunc, "list")) return -1;
  // Initialised ahead of the checks on the text, so the caller gets a valid empty list even when
  // the text is refused.
  fl_init_list(list, fl_free_raw_token_data);
  if (fl_isNullPointer(text, kFunc, "in_string")) return -1;
  if (length == 0) {
    std::fprintf(stderr, "Error in %s: empty string\n", kFunc);
    return -1;
  }
  const char* pos = text;
  size_t left = length;
  FMTokenS t{};
  while (fl_get_metric_token(&pos, &left, &t) == 0) {
    auto* copy = static_cast<FMTokenS*>(std::malloc(sizeof(FMTokenS)));
    if (copy != nullptr) *copy = t;
    if (copy == nullptr || fl_insert_data_to_list(list, FLDataS{FLData_MToken, copy}) != 0) {
      // A failed insert leaves the copy with this function, and freeing null does nothing, so one
      // branch serves both failures.
      std::free(copy);
      std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
      fl_clear_list(list);
      return -1;
    }
  }
  // Text left over means the lexer stopped at something it doesn't know. A text of blanks alone
  // ends with nothing left and succeeds with an empty list, which fl_remove_md5_tail then refuses.
  if (left != 0) {
    std::fprintf(stderr, "Error in %s: lexical error\n", kFunc);
    fl_clear_list(list);
    return -1;
  }
  return 0;
}

void fl_print_token_list(const FListS* list) {
  if (fl_isNullPointer(list, "fl_print_token_list", "list")) return;
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    const FMTokenS* t = token_of(it);
    if (t == nullptr) continue;
    switch (t->type) {
      case FMToken_SpecialCh:
        if (static_cast<size_t>(t->spChT) < kSpecialCount) {
          std::printf("%s ", special_characters[t->spChT]);
        }
        break;
      case FMToken_Filter:
        if (static_cast<size_t>(t->filterT) < kFilterNameCount) {
          std::printf("%s ", filters_names[t->filterT]);
        }
        break;
      case FMToken_FIndex:
        std::printf("#%lu ", static_cast<unsigned long>(t->fIndex));
        break;
      default:
        break;
    }
  }
}

// Compares token by token, looking just at the field the token type uses, as the others hold
// filler. Two items without a token count as equal, while one with and one without do not. Answers
// 1 for equal lists, 0 for different ones or a null list.
int fl_is_equal_lists(const FListS* list1, const FListS* list2) {
  if (fl_isNullPointer(list1, "fl_is_equal_lists", "list1") ||
      fl_isNullPointer(list2, "fl_is_equal_lists", "list2")) {
    return 0;
  }
  const PFLItemS end1 = fl_end_list_item(list1);
  const PFLItemS end2 = fl_end_list_item(list2);
  PFLItemS a = list1->first;
  PFLItemS b = list2->first;
  for (; a != nullptr && a != end1 && b != nullptr && b != end2; a = a->next, b = b->next) {
    const FMTokenS* x = token_of(a);
    const FMTokenS* y = token_of(b);
    if (x == nullptr || y == nullptr) {
      if (x != y) return 0;
      continue;
    }
    if (x->type != y->type) return 0;
    if (x->type == FMToken_SpecialCh && x->spChT != y->spChT) return 0;
    if (x->type == FMToken_Filter && x->filterT != y->filterT) return 0;
    if (x->type == FMToken_FIndex && x->fIndex != y->fIndex) return 0;
  }
  // The loop stops at the end of the shorter list, so both walks must have finished: a list that
  // is merely a prefix of the other is not equal to it.
  const bool done1 = a == nullptr || a == end1;
  const bool done2 = b == nullptr || b == end2;
  return done1 && done2 ? 1 : 0;
}

// Searches from `item` itself onward, so an open bracket passed in is its own answer. Null means
// no bracket up to the list's end, or an item from outside the list.
PFLItemS fl_find_open_bracket(const FListS* list, PFLItemS item) {
  static const char* const kFunc = "fl_find_open_bracket";
  if (fl_isNullPointer(list, kFunc, "list")) return nullptr;
  if (!fl_is_item_in_list(list, item)) {
    std::fprintf(stderr, "Error in %s: item isn't in list.\n", kFunc);
    return nullptr;
  }
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = item; it != nullptr && it != end; it = it->next) {
    if (is_special(it, FMSpCh_OpenBr)) return it;
  }
  return nullptr;
}

// Finds the partner of the open bracket `item`, which is taken to be one without a check: the
// depth starts at 1 on its behalf. In "(a||(b))" the depth runs 1, 2, 1, 0, and the last token is
// the answer. Null means the bracket is never closed within the list.
PFLItemS fl_find_close_pair_bracket(const FListS* list, PFLItemS item) {
  static const char* const kFunc = "fl_find_close_pair_bracket";
  if (fl_isNullPointer(list, kFunc, "list")) return nullptr;
  if (!fl_is_item_in_list(list, item)) {
    std::fprintf(stderr, "Error in %s: item isn't in list.\n", kFunc);
    return nullptr;
  }
  const PFLItemS end = fl_end_list_item(list);
  int depth = 1;
  for (PFLItemS it = item->next; it != nullptr && it != end; it = it->next) {
    if (is_special(it, FMSpCh_OpenBr)) ++depth;
    if (is_special(it, FMSpCh_CloseBr) && --depth == 0) return it;
  }
  return nullptr;
}

// Strips bracket pairs that wrap the whole list, however many there are. "((a))" becomes "a", but
// "(a)||(b)" stays, because the first bracket closes before the last token. "()" leaves an empty
// list, so callers must check for that afterwards.
void fl_remove_enclosing_brackets(PFListS list) {
  if (fl_isNullPointer(list, "fl_remove_enclosing_brackets", "list")) return;
  while (list->first != nullptr && list->first != list->last &&
         is_special(list->first, FMSpCh_OpenBr) &&
         fl_find_close_pair_bracket(list, list->first) == list->last) {
    fl_remove_item_from_list(list, list->last);
    fl_remove_item_from_list(list, list->first);
  }
}

// Takes the final "md5" off the expression, since it names the digest and not a filter.
// "filter_body|md5" leaves "filter_body", "md5" alone leaves an empty list, and an expression that
// doesn't end in md5 stays as it is. An md5 elsewhere is refused later by fl_create_filter.
int fl_remove_md5_tail(PFListS list) {
  static const char* const kFunc = "fl_remove_md5_tail";
  if (fl_isNullPointer(list, kFunc, "list")) return -1;
  fl_remove_enclosing_brackets(list);
  if (list->first == nullptr) {
    syntax_error(kFunc, "");
    return -1;
  }
  if (!is_md5(list->last)) return 0;
  if (list->first == list->last) {
    fl_remove_item_from_list(list, list->last);
    return 0;
  }
  const PFLItemS before = list->last->prev;
  // Only "|" may join md5 to the rest, and something must stand before it: "filter_body&&md5" and
  // "|md5" are both syntax errors.
  if (before != list->first && is_special(before, FMSpCh_Pipe)) {
    // The first call removes md5, which makes the "|" the last item for the second call.
    fl_remove_item_from_list(list, list->last);
    fl_remove_item_from_list(list, list->last);
    return 0;
  }
  syntax_error(kFunc, "");
  return -1;
}

// Scans from the top cell down, so the array fills without gaps from its end towards 0. An operand
// therefore has a higher index than the filter built on it. Answers -1 when the array is full,
// null or of size 0.
ptrdiff_t fl_find_first_empty_cell(PFFilterS* filters, size_t cells) {
  static const char* const kFunc = "fl_find_first_empty_cell";
  if (fl_isNullPointer(filters, kFunc, "filters")) return -1;
  if (cells == 0) {
    std::fprintf(stderr, "Error in %s: filters array has size = 0.\n", kFunc);
    return -1;
  }
  for (size_t i = cells; i-- > 0;) {
    if (filters[i] == nullptr) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// Makes the filter a name token stands for. The result points at the base of a larger calloc
// block, and the compiler releases it with free() through that same pointer, so base has to stay
// the first member of each filter struct.
PFFilterS fl_create_filter(const FMTokenS* token) {
  static const char* const kFunc = "fl_create_filter";
  if (fl_isNullPointer(token, kFunc, "token")) return nullptr;
  if (token->type != FMToken_Filter) {
    std::fprintf(stderr, "Error in %s: not filter token type: %d\n", kFunc,
                 static_cast<int>(token->type));
    return nullptr;
  }
  switch (token->filterT) {
    case FMFilter_Subj: {
      auto* f = static_cast<FuzzySubjFilter*>(std::calloc(1, sizeof(FuzzySubjFilter)));
      if (f == nullptr) break;
      subjfilter_init(f);
      return &f->base;
    }
    case FMFilter_Body: {
      auto* f = static_cast<FuzzyBodyFilter*>(std::calloc(1, sizeof(FuzzyBodyFilter)));
      if (f == nullptr) break;
      bodyfilter_init(f);
      return &f->base;
    }
    case FMFilter_md5:
      syntax_error(kFunc, " (md5)");
      return nullptr;
    default:
      std::fprintf(stderr, "Error in %s: logical - incorrect filter type: %d\n", kFunc,
                   static_cast<int>(token->filterT));
      return nullptr;
  }
  std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
  return nullptr;
}

// Turns the filter names of this stretch into filters. Tokens already folded from inner brackets
// are passed over, and so are operators. On failure the filters made so far stay in the array for
// the caller to release.
int fl_convert_all_filters(PFListS list, PFFilterS* filters, size_t cells) {
  static const char* const kFunc = "fl_convert_all_filters";
  if (!list_args(list, filters, kFunc)) return -1;
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    const FMTokenS* t = token_of(it);
    if (t == nullptr || t->type != FMToken_Filter) continue;
    const PFFilterS f = fl_create_filter(t);
    if (f == nullptr || !place(filters, cells, f, it, kFunc)) return -1;
  }
  return 0;
}

int fl_fold_all_not(PFListS list, PFFilterS* filters, size_t cells) {
  static const char* const kFunc = "fl_fold_all_not";
  if (!list_args(list, filters, kFunc)) return -1;
  // The end item lies outside the stretch, so the removals below can't invalidate it, while the
  // stretch's own last item may be removed.
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end;) {
    if (!is_special(it, FMSpCh_Not)) {
      it = it->next;
      continue;
    }
    const PFLItemS operand = it->next;
    if (operand == nullptr || operand == end) {
      syntax_error(kFunc, " (no operand)");
      return -1;
    }
    // The "~" item becomes the new folded token and the operand's item goes away. The operand's
    // filter keeps its cell, as the new filter points to it: with 3 cells, "~ #2" puts the invert
    // filter in cell 1 and leaves "#1".
    if (is_folded(operand)) {
      const PFFilterS f = fl_create_invert_filter(filter_at(filters, cells, operand));
      if (f == nullptr || !place(filters, cells, f, it, kFunc)) return -1;
      fl_remove_item_from_list(list, operand);
      it = it->next;
    } else if (is_special(operand, FMSpCh_Not)) {
      // Two "~" in a row cancel out without making a filter. The item after them is saved first
      // because both are removed, and the walk resumes there: "~~~a" drops the first pair and then
      // inverts a.
      const PFLItemS after = operand->next;
      if (after == nullptr || after == end) {
        syntax_error(kFunc, " (double NOT at the end)");
        return -1;
      }
      fl_remove_item_from_list(list, operand);
      fl_remove_item_from_list(list, it);
      it = after;
    } else {
      syntax_error(kFunc, " (incorrect right operand)");
      return -1;
    }
  }
  return 0;
}

// Folds one precedence level. The operator's item becomes the folded token and so serves as the
// left operand of the next operator: "a && b | c" is folded as (a && b) | c.
int fl_fold_all_bi_log_func(PFListS list, PFFilterS* filters, size_t cells, FBiLogFuncT funcT) {
  static const char* const kFunc = "fl_fold_all_bi_log_func";
  if (!list_args(list, filters, kFunc)) return -1;
  if (funcT != FBiLogFunc_Or && funcT != FBiLogFunc_And) {
    std::fprintf(stderr, "Error in %s: logical - incorrect type of binary logical function: %d\n",
                 kFunc, static_cast<int>(funcT));
    return -1;
  }
  const auto is_operator = [funcT](const FLItemS* item) {
    return funcT == FBiLogFunc_And
               ? is_special(item, FMSpCh_And) || is_special(item, FMSpCh_Pipe)
               : is_special(item, FMSpCh_Or) || is_special(item, FMSpCh_Semi);
  };
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end;) {
    if (!is_operator(it)) {
      it = it->next;
      continue;
    }
    // The neighbours count only inside the list's own ends. In a view, the item before the first
    // is the open bracket of the enclosing list, so prev can't be followed without this check.
    const PFLItemS left = it == list->first ? nullptr : it->prev;
    const PFLItemS right = it->next == end ? nullptr : it->next;
    if (left == nullptr || right == nullptr) {
      syntax_error(kFunc, "");
      return -1;
    }
    if (!is_folded(left) || !is_folded(right)) {
      syntax_error(kFunc, " - incorrect operand(s)");
      return -1;
    }
    const PFFilterS f = fl_create_composite_filter(filter_at(filters, cells, left),
                                                   filter_at(filters, cells, right), funcT);
    if (f == nullptr || !place(filters, cells, f, it, kFunc)) return -1;
    fl_remove_item_from_list(list, left);
    fl_remove_item_from_list(list, right);
    it = it->next;
  }
  return 0;
}

// Folds the list down to one token that names the root filter's cell. On failure the list and the
// array are left half folded, and fl_construct_filter_from_in_string releases both.
int fl_fold_list(PFListS list, PFFilterS* filters, size_t cells) {
  static const char* const kFunc = "fl_fold_list";
  if (!list_args(list, filters, kFunc)) return -1;
  // Wrapping pairs go before the nesting check, so they don't count towards the limit and cost no
  // recursion.
  fl_remove_enclosing_brackets(list);
  if (list->first == nullptr) {
    syntax_error(kFunc, " (empty fold)");
    return -1;
  }
  if (nests_too_deep(list)) {
    syntax_error(kFunc, " (brackets nested too deep)");
    return -1;
  }
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS from = list->first; from != nullptr && from != end;) {
    const PFLItemS open = fl_find_open_bracket(list, from);
    if (open == nullptr) break;
    const PFLItemS close = fl_find_close_pair_bracket(list, open);
    if (close == nullptr) {
      syntax_error(kFunc, "");
      return -1;
    }
    if (close == open->next) {
      syntax_error(kFunc, " (empty fold)");
      return -1;
    }
    // The stretch between the brackets, folded through a view of the same
    // chain. The view releases what it removes as the list itself would:
    // the tokens belong to the list either way.
    FListS view;
    fl_init_list(&view, list->free_raw_data);
    view.first = open->next;
    view.last = close->prev;
    // Folding the view can't leave the list's own first and last stale: they lie on the brackets
    // or outside them, and the view removes only what is between.
    if (fl_fold_list(&view, filters, cells) != 0) return -1;
    // Read from the view after the fold, because the item that stood first before it may have been
    // removed.
    const PFLItemS inner = view.first;
    // The brackets go only now, since the closing one was the view's end item. With both unlinked,
    // inner->next is the item after the pair, where the search goes on.
    fl_remove_item_from_list(list, open);
    fl_remove_item_from_list(list, close);
    from = inner->next;
  }
  if (fl_convert_all_filters(list, filters, cells) != 0 || fl_fold_all_not(list, filters, cells) != 0 ||
      fl_fold_all_bi_log_func(list, filters, cells, FBiLogFunc_And) != 0 ||
      fl_fold_all_bi_log_func(list, filters, cells, FBiLogFunc_Or) != 0) {
    return -1;
  }
  // One folded token must remain. A lone special character (a stray ")")
  // would fold to no filter at all and leave the digest function without a
  // root: refused as well.
  if (list->first == nullptr || list->first != list->last || !is_folded(list->first)) {
    std::fprintf(stderr, "Error in %s: logical error\n", kFunc);
    return -1;
  }
  return 0;
}

// Compiles the text into an array of filters that the caller owns, with the root in cell 0. Array
// and filters are separate heap blocks. On failure the outputs stay null and 0, provided the
// pointers to them were valid.
int fl_construct_filter_from_in_string(const char* text, size_t length, PFFilterS** filters,
                                       size_t* f_size) {
  static const char* const kFunc = "fl_construct_filter_from_in_string";
  if (fl_isNullPointer(text, kFunc, "in_string") || fl_isNullPointer(filters, kFunc, "filters") ||
      fl_isNullPointer(f_size, kFunc, "f_size")) {
    return -1;
  }
  *filters = nullptr;
  *f_size = 0;
  if (length == 0) {
    std::fprintf(stderr, "Error in %s: empty string\n", kFunc);
    return -1;
  }
  FListS list;
  if (fl_parse_metric_tokens(text, length, &list) != 0) return -1;
  if (fl_remove_md5_tail(&list) != 0) {
    fl_clear_list(&list);
    return -1;
  }
  const size_t n = fl_list_size(&list);
  if (n == 0) {
    // "md5" alone: every token passes.
    auto* one = static_cast<PFFilterS*>(std::malloc(sizeof(PFFilterS)));
    PFFilterS t = one != nullptr ? fl_create_true_filter() : nullptr;
    if (t == nullptr) {
      std::free(one);
      std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
      return -1;
    }
    one[0] = t;
    *filters = one;
    *f_size = 1;
    return 0;
  }
  // One cell per token is enough: a name, a "~" or a binary operator makes at most one filter
  // each, and brackets make none. calloc matters, as null marks an empty cell.
  auto* cells = static_cast<PFFilterS*>(std::calloc(n, sizeof(PFFilterS)));
  if (cells == nullptr) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    fl_clear_list(&list);
    return -1;
  }
  const int rc = fl_fold_list(&list, cells, n);
  // The tokens are no longer needed, whether the fold worked or not. The filters live in the cells
  // alone.
  fl_clear_list(&list);
  if (rc != 0) {
    for (size_t i = 0; i < n; ++i) std::free(cells[i]);
    std::free(cells);
    return -1;
  }
  if (cells[0] != nullptr) {
    *filters = cells;
    *f_size = n;
    return 0;
  }
  // The filled cells lie above the highest empty one; move them down.
  const ptrdiff_t empty = fl_find_first_empty_cell(cells, n);
  // "(filter_subject)&&filter_body|md5" has 5 tokens without its tail. Its filters fill cells 4, 3
  // and 2, the highest empty cell is 1, and 5 - 1 - 1 = 3 are kept. The count is at least 1
  // because a successful fold leaves a root.
  const size_t kept = n - static_cast<size_t>(empty) - 1;
  auto* moved = static_cast<PFFilterS*>(std::malloc(kept * sizeof(PFFilterS)));
  if (moved == nullptr) {
    std::fprintf(stderr, "Error in %s: failed to allocate memory\n", kFunc);
    for (size_t i = 0; i < n; ++i) std::free(cells[i]);
    std::free(cells);
    return -1;
  }
  // Moving the cells is harmless to the filters, which refer to each other by address and not by
  // index.
  std::memcpy(moved, cells + empty + 1, kept * sizeof(PFFilterS));
  std::free(cells);
  *filters = moved;
  *f_size = kept;
  return 0;
}

}  // extern "C"
