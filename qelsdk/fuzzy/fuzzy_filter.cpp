// The token filters of the digest-function expression language and the
// message-part tracker: their initialisers, operations and constructors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fuzzy_internal.h"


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

// Goes from the base back to the whole filter. That works because base lies at the start of each
// struct, and only if `f` really is a T: nothing is checked, so an operation may be installed only
// in its own kind of filter.
template <typename T>
T* as(PFFilterS f) {
  return reinterpret_cast<T*>(f);
}

// Reports and answers null, so that a constructor can return the call's result directly.
PFFilterS no_memory(const char* func) {
  std::fprintf(stderr, "Error in %s: failed to allocate memory\n", func);
  return nullptr;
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

// Keeps the address of `inner` without taking ownership, so the inner filter has to outlive this
// one. The compiler ensures that by holding each filter in its own cell and releasing them
// together.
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

// Unlike the flag filters, the tracker doesn't start from zeroes: its reset sets the first header,
// so the initialiser calls it.
void msgpartfilter_init(FuzzyMessagePartFilter* filter) {
  if (fl_isNullPointer(filter, "msgpartfilter_init", "filter")) return;
  filter->base = FFilterS{FFilter_MsgPart, msgpartfilter_filter_token, msgpartfilter_reset_state};
  msgpartfilter_reset_state(&filter->base);
}

int truefilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  return null_args(filter, token, "truefilter_filter_token") ? 0 : 1;
}

int falsefilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  // Called just for its report, as the answer is 0 either way.
  null_args(filter, token, "falsefilter_filter_token");
  return 0;
}

void basefilter_reset_state(PFFilterS /*filter*/) {}

// Passes the token on and flips the answer. Markers are flipped as well: the subject filter
// answers 0 to its own start marker, so "~filter_subject" answers 1 to it. A null argument gives 0
// and is not flipped.
int invertfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* token) {
  if (null_args(filter, token, "invertfilter_filter_token")) return 0;
  PFFilterS inner = as<FuzzyInvertFilterStruct>(filter)->filter;
  if (inner == nullptr) {
    // The pointer is already known to be null here, and the call serves to report it.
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

// Joins two filters. The second is asked only when the first leaves the answer open: after a 0 for
// "or", after a 1 for "and". A filter with another funcT answers 0.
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

// Resets both sides whatever the operator is, so a whole tree is cleared by one call on its root.
void compositefilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  const FuzzyCompositeFilterStruct* c = as<FuzzyCompositeFilterStruct>(filter);
  if (c->filter1 != nullptr) c->filter1->reset_state(c->filter1);
  if (c->filter2 != nullptr) c->filter2->reset_state(c->filter2);
}

// Follows the subject markers and answers 1 for the tokens between them. The markers themselves
// answer 0: subject start, word, subject end gives 0, 1, 0.
int subjfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* t) {
  if (null_args(filter, t, "subjfilter_filter_token")) return 0;
  FuzzySubjFilter* f = as<FuzzySubjFilter>(filter);
  // The type is read as a marker only for tokens of this kind. Others go straight to the answer
  // from the current state, whatever their type number is.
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

// Keeps two independent flags, so a preamble inside a body silences the filter without ending the
// body. Body, word, preamble, word, preamble end, word gives 0, 1, 0, 0, 0, 1.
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

// A message begins in its header with no marker to announce it, so the state starts there and
// counter 0 starts at 1. Later headers are counted when they are entered.
void msgpartfilter_reset_state(PFFilterS filter) {
  if (filter == nullptr) return;
  FuzzyMessagePartFilter* f = as<FuzzyMessagePartFilter>(filter);
  f->msg_part = FMsgPart_Header;
  f->RFC822_fl = 0;
  f->msg_part_counters[0] = 1;
  f->msg_part_counters[1] = f->msg_part_counters[2] = f->msg_part_counters[3] = 0;
}

// Answers the message part the token falls in, not a yes or no. The state changes before the
// answer, so an opening marker already reports its own part, and a closing one reports the part
// that follows. A marker that doesn't fit the current part leaves it unchanged.
int msgpartfilter_filter_token(PFFilterS filter, const FQelsdkTokenS* t) {
  if (null_args(filter, t, "msgpartfilter_filter_token")) return FMsgPart_Unknown;
  FuzzyMessagePartFilter* f = as<FuzzyMessagePartFilter>(filter);
  if (t->fl_token_type != FLIB_QELSDK_TOKEN) return f->msg_part;
  // A body or preamble can open from the header or from between parts, but not inside another
  // part: a preamble marker within a body changes nothing and isn't counted.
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
      // A subject exists only within a header and returns to it. That return is not a new header,
      // so the header counter stays as it is.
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
      // An embedded message opens a new header only between parts. Starting from a reset, subject,
      // subject end, body, body end and this marker lead through Subject, Header, Body, Unknown
      // and Header, and the header counter ends at 2.
      if (f->msg_part == FMsgPart_Unknown) {
        f->msg_part = FMsgPart_Header;
        ++f->msg_part_counters[FMsgPart_Header];
        f->RFC822_fl = 1;
      }
      break;
    case fuzzy::kTheRfc822End:
      // Clears the flag alone; the current part and the counters stay.
      f->RFC822_fl = 0;
      break;
    default:
      break;
  }
  return f->msg_part;
}

}  // extern "C"

// Whether a filter tree consists only of the true, false, subject, body, invert and composite
// operations. They are recognised by their function pointers, not by the type field, so a filter
// with a replaced operation answers false.
bool fuzzy::answers_from_state(const FFilterS* f, int depth) {
  // Each level uses up one unit of depth, which bounds the recursion: "~filter_subject" needs a
  // depth of 2, and with 1 the answer is false. A missing operand is false too.
  if (f == nullptr || depth <= 0) return false;
  const auto op = f->filter_token;
  if (op == truefilter_filter_token || op == falsefilter_filter_token ||
      op == subjfilter_filter_token || op == bodyfilter_filter_token) {
    return true;
  }
  if (op == invertfilter_filter_token) {
    return answers_from_state(reinterpret_cast<const FuzzyInvertFilterStruct*>(f)->filter,
                              depth - 1);
  }
  if (op == compositefilter_filter_token) {
    const auto* c = reinterpret_cast<const FuzzyCompositeFilterStruct*>(f);
    return (c->funcT == FBiLogFunc_Or || c->funcT == FBiLogFunc_And) &&
           answers_from_state(c->filter1, depth - 1) && answers_from_state(c->filter2, depth - 1);
  }
  return false;
}

extern "C" {

PFFilterS fl_create_true_filter(void) {
  FuzzyTrueFilter* f = static_cast<FuzzyTrueFilter*>(std::calloc(1, sizeof(FuzzyTrueFilter)));
  if (f == nullptr) return no_memory("fl_create_true_filter");
  truefilter_init(f);
  return &f->base;
}

// A null inner filter is refused here, which is how a failed lookup in the compiler's fold ends.
// On failure `inner` is left untouched and still belongs to the caller.
PFFilterS fl_create_invert_filter(PFFilterS inner) {
  if (fl_isNullPointer(inner, "fl_create_invert_filter", "filter")) return nullptr;
  auto* f = static_cast<FuzzyInvertFilterStruct*>(std::calloc(1, sizeof(FuzzyInvertFilterStruct)));
  if (f == nullptr) return no_memory("fl_create_invert_filter");
  invertfilter_init(f, inner);
  return &f->base;
}

PFFilterS fl_create_composite_filter(PFFilterS filter1, PFFilterS filter2, FBiLogFuncT funcT) {
  if (fl_isNullPointer(filter1, "fl_create_composite_filter", "filter1") ||
      fl_isNullPointer(filter2, "fl_create_composite_filter", "filter2")) {
    return nullptr;
  }
  // An unknown function is refused before anything is allocated; compositefilter_filter_token
  // would otherwise answer 0 to every token.
  if (funcT != FBiLogFunc_Or && funcT != FBiLogFunc_And) {
    std::fprintf(stderr, "Error in %s: incorrect type of binary logical function: %d\n",
                 "fl_create_composite_filter", static_cast<int>(funcT));
    return nullptr;
  }
  auto* f =
      static_cast<FuzzyCompositeFilterStruct*>(std::calloc(1, sizeof(FuzzyCompositeFilterStruct)));
  if (f == nullptr) return no_memory("fl_create_composite_filter");
  compositefilter_init(f, filter1, filter2, funcT);
  return &f->base;
}

}  // extern "C"
