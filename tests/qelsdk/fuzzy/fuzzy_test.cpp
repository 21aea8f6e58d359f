// The fuzzy-digest handle: compiling digest functions, what each filter lets
// through, the calculation life cycle, the quality rule and the metrics'
// edge cases (the body window, shingles and the collapsed tag structure).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "fuzzy.h"
#include "fuzzy_internal.h"
#include "qelsdk/fuzzy/fuzzy_feed.h"
#include "qelsdk_tokens.h"

namespace {

using fuzzy_test::Item;

// Hashes with OpenSSL, so the expected digests do not come from the library under test. EVP_Digest
// sets n to the 16 bytes of an MD5, which Hex writes as the 32 characters a result's digest is
// compared with.
std::string Md5Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return orlinde_test::Hex(d, n);
}

// A handle compiled from `expr`, released at the end of the scope.
class Handle {
 public:
  // A failed compile is recorded with EXPECT, because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit Handle(const char* expr = "((filter_subject;filter_body)|md5)") {
    EXPECT_EQ(fl_calculation_init(&h_, expr), FLIB_OK) << expr;
  }
  ~Handle() {
    if (h_ != nullptr) fl_done(h_);
  }
  // The destructor hands h_ to fl_done, so a copy would release the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  FLIB_COMPILED_DIGESTFUNC_HANDLE get() const { return h_; }

  // One calculation over `items`; the result set.
  const FMMultiResultS& Run(const std::vector<Item>& items, unsigned mask = 0xFFFFFFFFu) {
    // Runs start, feed and finish in that order, since finishing without a start is an error (see
    // LifeCycle). The returned reference is the handle's own result set, which the next Run on
    // this handle reuses; a digest needed after that has to be copied first.
    EXPECT_EQ(fl_start_calculation(h_, mask), FLIB_OK);
    fuzzy_test::Feed(h_, items);
    EXPECT_EQ(fl_finish_calculation(h_), FLIB_OK);
    return *fl_get_multi_results(h_);
  }

 private:
  FLIB_COMPILED_DIGESTFUNC_HANDLE h_ = nullptr;
};

// Copies the characters by their stored length, so the string stays valid after the handle starts
// another calculation.
std::string Digest(const FMResultS& r) { return std::string(r.digest, r.digest_len); }

// The text defaults to empty for the structural marks, such as THEBODY or THEOF, which carry no
// word.
Item Tok(int type, const std::string& text = "") { return Item{FLIB_QELSDK_TOKEN, type, text}; }
Item Tag(int id, const std::string& text) { return Item{FLIB_QELSDK_TAG, id, text}; }

// A header word, a subject of one word, a body of two.
std::vector<Item> SmallMessage() {
  // "Received" stands before THESUBJECT and so counts as a header word. The default function drops
  // it and hashes the other three as "hellodearfriend", whose quality is 5 + 4 + 6 = 15.
  return {Tok(THELatinBasic, "Received"), Tok(THESUBJECT), Tok(THELatinBasic, "Hello"),
          Tok(THESUBJEND), Tok(THEBODY), Tok(THELatinBasic, "Dear"),
          Tok(THELatinBasic, "Friend"), Tok(THEBODYEND), Tok(THEOF)};
}

// Describes a compiled filter tree: S, B, T (true), ~x, (x|y) and, (x;y) or.
std::string Shape(const FFilterS* f) {
  // The type field decides which struct the pointer is cast to, so a new filter type needs its own
  // case here before its operands can be shown. Brackets are written around each composite, which
  // makes the grouping visible: a;b;a gives ((S;B);S).
  switch (f->type) {
    case FFilter_Subj:
      return "S";
    case FFilter_Body:
      return "B";
    case FFilter_True:
      return "T";
    case FFilter_Invert:
      return "~" + Shape(reinterpret_cast<const FuzzyInvertFilterStruct*>(f)->filter);
    case FFilter_Composite: {
      const auto* c = reinterpret_cast<const FuzzyCompositeFilterStruct*>(f);
      return "(" + Shape(c->filter1) + (c->funcT == FBiLogFunc_And ? "|" : ";") +
             Shape(c->filter2) + ")";
    }
    default:
      return "?";
  }
}

TEST(FuzzyExpression, CompilesToFilterTrees) {
  struct Case {
    const char* text;
    const char* shape;  // of the root; null: the text must not compile
    // The number of filters the text needs: one per filter name, one per operator and one per "~"
    // left after pairs cancel. "~(filter_subject;filter_body)" takes 2 + 1 + 1 = 4, while
    // "~~filter_body" takes 1. A bare "md5" takes one cell for the filter that accepts everything.
    size_t cells;
  } const kCases[] = {
      {"((filter_subject;filter_body)|md5)", "(S;B)", 3},
      {"md5", "T", 1},
      {"(md5)", "T", 1},
      {"(( md5 ))", "T", 1},
      {"\t( md5 ) ", "T", 1},
      {"filter_body", "B", 1},
      {"filter_body|md5", "B", 1},
      {"~~filter_body", "B", 1},
      {"~filter_subject", "~S", 2},
      {"filter_subject|filter_body", "(S|B)", 3},
      {"filter_subject || filter_body && ~filter_subject", "(S;(B|~S))", 6},
      {"filter_subject;filter_body;filter_subject", "((S;B);S)", 5},
      {"~(filter_subject;filter_body)", "~(S;B)", 4},
      {"|md5", nullptr, 0},
      {"filter_body md5", nullptr, 0},
      {"filter_body&&md5", nullptr, 0},
      {"", nullptr, 0},
      {"   ", nullptr, 0},
      {"()", nullptr, 0},
      {"(filter_body)()", nullptr, 0},
      {"filter_body)", nullptr, 0},
      {")", nullptr, 0},
      {"(filter_body", nullptr, 0},
      {"&filter_body", nullptr, 0},
      {"md5x", nullptr, 0},
      {"filter_body filter_subject", nullptr, 0},
      {"~", nullptr, 0},
      {"filter_body;~~", nullptr, 0},
      {"~;filter_body", nullptr, 0},
      {"filter_body;", nullptr, 0},
      {"FILTER_BODY", nullptr, 0},
      {"filter_body;md5|md5", nullptr, 0},
  };
  for (const Case& c : kCases) {
    PFFilterS* cells = nullptr;
    size_t count = 0;
    // Both outputs start empty, so the loop and the free below do nothing if the call leaves them
    // alone.
    const int rc = fl_construct_filter_from_in_string(c.text, std::strlen(c.text), &cells, &count);
    fuzzy::FilterArray filters;
    // Ownership is split: FilterArray takes each filter, while the array that held the pointers is
    // released separately by free.
    for (size_t i = 0; i < count; ++i) filters.emplace_back(cells[i]);
    std::free(cells);
    // The handle starts as a non-null dummy, so the null check below proves that a refused text
    // makes fl_calculation_init overwrite it.
    FLIB_COMPILED_DIGESTFUNC_HANDLE h = reinterpret_cast<FLIB_COMPILED_DIGESTFUNC_HANDLE>(1);
    const FLIB_ERROR init = fl_calculation_init(&h, c.text);
    if (c.shape == nullptr) {
      EXPECT_EQ(rc, -1) << "\"" << c.text << "\" compiled";
      EXPECT_EQ(init, FLIB_ERR_INVALID_SYNTAX) << c.text;
      EXPECT_EQ(h, nullptr) << c.text;
      continue;
    }
    // This has to be an ASSERT, because filters[0] is read next and would not exist after a failed
    // compile.
    ASSERT_EQ(rc, 0) << "\"" << c.text << "\" did not compile";
    EXPECT_EQ(filters.size(), c.cells) << c.text;
    // Cells are filled from the highest index down and the root is built last, so an exact count
    // puts it in cell 0. For (S;B) the subject goes to cell 2, the body to cell 1 and the "or" to
    // cell 0.
    EXPECT_EQ(Shape(filters[0].get()), c.shape) << c.text;
    EXPECT_EQ(init, FLIB_OK) << c.text;
    fl_done(h);
  }
}

// A token list parsed from a text, released at the end of the scope.
class Tokens {
 public:
  explicit Tokens(const std::string& text)
      : rc_(fl_parse_metric_tokens(text.data(), text.size(), &list_)) {}
  // Runs after a failed parse too, so fl_parse_metric_tokens has to leave a list that can be
  // cleared even when it returns -1.
  ~Tokens() { fl_clear_list(&list_); }
  // A copy would share the list items, and both destructors would clear them.
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  int rc() const { return rc_; }
  PFListS list() { return &list_; }
  // Indexes count from 0 and include brackets and operators: in "(filter_body)" the name is item
  // 1.
  PFLItemS at(size_t i) { return fl_get_list_item_by_index(&list_, i); }
  // The list as fl_print_token_list writes it.
  std::string Print() {
    // gtest allows one stdout capture at a time, so Print must not be called while a test is
    // capturing stdout itself.
    testing::internal::CaptureStdout();
    fl_print_token_list(&list_);
    return testing::internal::GetCapturedStdout();
  }

 private:
  // Must stay declared before rc_: members are initialised in declaration order, and the
  // initialiser of rc_ is the call that fills this list.
  FListS list_;
  int rc_;
};

// An array of filter cells, each released at the end of the scope.
struct Cells {
  // Null marks a free cell for fl_find_first_empty_cell, so the array has to start out all null.
  explicit Cells(size_t n) : c(n, nullptr) {}
  ~Cells() {
    // Each filter sits in one cell, including the operands a composite points to, so freeing cell
    // by cell releases each once. Unused cells are null, which free ignores.
    for (PFFilterS f : c) std::free(f);
  }
  std::vector<PFFilterS> c;
};

TEST(FuzzyCompilerSteps, LexerReadsTokensByPrefix) {
  // The text is a std::string so that one case can hold a NUL, which must be refused like any
  // other unknown byte instead of ending the text. In " \t|||~&&" the longer operator is taken
  // first, giving "||" and then "|". Blanks alone parse to an empty list, while a text of length 0
  // is an error.
  struct Case {
    std::string text;
    int rc;
    const char* printed;
  } const kCases[] = {
      {"((filter_subject;filter_body)|md5)", 0,
       "( ( filter_subject ; filter_body ) | md5 ) "},
      {" \t|||~&&", 0, "|| | ~ && "},
      {"filter_bodyfilter_subject", 0, "filter_body filter_subject "},
      {"   ", 0, ""},
      {"", -1, ""},
      {"md5x", -1, ""},
      {"&filter_body", -1, ""},
      {"Md5", -1, ""},
      {std::string("md5\0", 4), -1, ""},
  };
  for (const Case& c : kCases) {
    Tokens t(c.text);
    EXPECT_EQ(t.rc(), c.rc) << c.text;
    // A refused text leaves nothing behind: "md5x" starts with a valid token, yet its list prints
    // as empty.
    EXPECT_EQ(t.Print(), c.printed) << c.text;
    EXPECT_EQ(t.list()->free_raw_data, &fl_free_raw_token_data) << c.text;
  }

  // One token at a time: position and length move past it, blanks are
  // skipped, and text that is no token stays where it is.
  const char* text = "  ||x";
  // The two blanks and "||" take 4 of the 5 bytes, so the position ends at the "x" with 1 byte
  // left.
  const char* pos = text;
  size_t left = 5;
  FMTokenS tok{};
  ASSERT_EQ(fl_get_metric_token(&pos, &left, &tok), 0);
  EXPECT_EQ(tok.type, FMToken_SpecialCh);
  EXPECT_EQ(tok.spChT, FMSpCh_Or);
  EXPECT_EQ(pos, text + 4);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(fl_get_metric_token(&pos, &left, &tok), -1);
  EXPECT_EQ(pos, text + 4);
  // An exhausted text returns -1 like an unknown token, whereas a null argument returns -2. The
  // parser for whole texts has no such distinction and returns -1 for a null list.
  size_t none = 0;
  EXPECT_EQ(fl_get_metric_token(&pos, &none, &tok), -1);
  EXPECT_EQ(fl_get_metric_token(nullptr, &left, &tok), -2);
  EXPECT_EQ(fl_get_metric_token(&pos, nullptr, &tok), -2);
  EXPECT_EQ(fl_get_metric_token(&pos, &left, nullptr), -2);
  EXPECT_EQ(fl_parse_metric_tokens("md5", 3, nullptr), -1);
}

TEST(FuzzyCompilerSteps, BracketsAndTheDigestMarker) {
  // Outer brackets are stripped while the first and last tokens are a pair, then a final "md5" is
  // removed together with the "|" before it. "(filter_body);(filter_subject)" keeps its brackets
  // because the first one closes at item 2. "&&" does not introduce the marker, and a bracketed
  // "(md5)" after "|" stays in the list.
  struct Case {
    const char* text;
    int rc;  // of fl_remove_md5_tail
    const char* left;
  } const kCases[] = {
      {"md5", 0, ""},
      {"((md5))", 0, ""},
      {"((filter_body|md5))", 0, "filter_body "},
      {"(filter_body)|(md5)", 0, "( filter_body ) | ( md5 ) "},
      {"(filter_body)|md5", 0, "( filter_body ) "},
      {"(filter_body);(filter_subject)", 0, "( filter_body ) ; ( filter_subject ) "},
      {"filter_body md5", -1, "filter_body md5 "},
      {"|md5", -1, "| md5 "},
      {"filter_body&&md5", -1, "filter_body && md5 "},
      {"()", -1, ""},
      {"   ", -1, ""},
  };
  for (const Case& c : kCases) {
    Tokens t(c.text);
    ASSERT_EQ(t.rc(), 0) << c.text;
    EXPECT_EQ(fl_remove_md5_tail(t.list()), c.rc) << c.text;
    // Also checked for refused lists: they keep their tokens, except that "()" has already lost
    // its brackets when it fails.
    EXPECT_EQ(t.Print(), c.left) << c.text;
  }

  // The items are 0 "(", 1 "~", 2 "(", 3 filter_body, 4 ")", 5 ";", 6 "(", 7 filter_subject, 8 ")"
  // and 9 ")". The closing search has to count nesting: from item 0 it passes the inner pairs 2 to
  // 4 and 6 to 8 and stops at 9.
  Tokens t("(~(filter_body);(filter_subject))");
  ASSERT_EQ(t.rc(), 0);
  EXPECT_EQ(fl_find_close_pair_bracket(t.list(), t.at(0)), t.at(9));
  EXPECT_EQ(fl_find_close_pair_bracket(t.list(), t.at(2)), t.at(4));
  EXPECT_EQ(fl_find_open_bracket(t.list(), t.at(1)), t.at(2));
  EXPECT_EQ(fl_find_open_bracket(t.list(), t.at(3)), t.at(6));
  EXPECT_EQ(fl_find_open_bracket(t.list(), t.at(7)), nullptr);
  Tokens other("(filter_body)");
  EXPECT_EQ(fl_find_open_bracket(t.list(), other.at(0)), nullptr);  // not in the list
  EXPECT_EQ(fl_find_close_pair_bracket(other.list(), t.at(0)), nullptr);
  // The inner bracket uses up the single ")", so the outer one has no partner and the search gives
  // null.
  Tokens open("((filter_body)");
  EXPECT_EQ(fl_find_close_pair_bracket(open.list(), open.at(0)), nullptr);
}

TEST(FuzzyCompilerSteps, FoldingStepsBuildFiltersFromTheTopCell) {
  // Filter names become filters in the highest empty cells, in order.
  Tokens t("filter_subject | filter_body ; ~ ~ filter_subject");
  // Seven cells leave two spare at the end. The three names take 6, 5 and 4, the "~ ~" pair
  // cancels without using a cell, and the two operators take 3 and 2.
  Cells cells(7);
  ASSERT_EQ(fl_convert_all_filters(t.list(), cells.c.data(), 7), 0);
  EXPECT_EQ(t.Print(), "#6 | #5 ; ~ ~ #4 ");
  EXPECT_EQ(Shape(cells.c[6]) + Shape(cells.c[5]) + Shape(cells.c[4]), "SBS");
  ASSERT_EQ(fl_fold_all_not(t.list(), cells.c.data(), 7), 0);
  EXPECT_EQ(t.Print(), "#6 | #5 ; #4 ");
  // Precedence comes from the order of these calls and not from the step itself. Folding "or"
  // first groups the text as S|(B;S); a full compile binds "and" tighter, as the case (S;(B|~S))
  // of the expression test shows.
  ASSERT_EQ(fl_fold_all_bi_log_func(t.list(), cells.c.data(), 7, FBiLogFunc_Or), 0);
  EXPECT_EQ(t.Print(), "#6 | #3 ");
  EXPECT_EQ(Shape(cells.c[3]), "(B;S)");
  ASSERT_EQ(fl_fold_all_bi_log_func(t.list(), cells.c.data(), 7, FBiLogFunc_And), 0);
  EXPECT_EQ(t.Print(), "#2 ");
  EXPECT_EQ(Shape(cells.c[2]), "(S|(B;S))");
  // The search runs from the top, so it reports 1 although cell 0 is free as well.
  EXPECT_EQ(fl_find_first_empty_cell(cells.c.data(), 7), 1);

  // Operators associate to the left; "~" binds before them.
  Tokens chain("filter_body && ~filter_subject | filter_body");
  // Six cells are exactly enough: the names take 5, 4 and 3, the "~" takes 2, the left "and" takes
  // 1 and the outer one takes 0, which is why the list ends as "#0".
  Cells c2(6);
  ASSERT_EQ(fl_convert_all_filters(chain.list(), c2.c.data(), 6), 0);
  ASSERT_EQ(fl_fold_all_not(chain.list(), c2.c.data(), 6), 0);
  ASSERT_EQ(fl_fold_all_bi_log_func(chain.list(), c2.c.data(), 6, FBiLogFunc_And), 0);
  EXPECT_EQ(chain.Print(), "#0 ");
  EXPECT_EQ(Shape(c2.c[0]), "((B|~S)|B)");

  // Each step's refusals, with the step's own reasons.
  struct Case {
    // Each text passes the lexer and gets more cells than it needs, so the refusal comes from the
    // syntax check of the named step.
    const char* text;
    int step;  // 0 convert, 1 not (after convert), 2 and (after both), 3 fold
    const char* message;
  } const kCases[] = {
      {"md5", 0, "Error in fl_create_filter: error syntax (md5)\n"},
      {"filter_body ~", 1, "Error in fl_fold_all_not: error syntax (no operand)\n"},
      {"~ ~", 1, "Error in fl_fold_all_not: error syntax (double NOT at the end)\n"},
      {"~ (", 1, "Error in fl_fold_all_not: error syntax (incorrect right operand)\n"},
      {"| filter_body", 2, "Error in fl_fold_all_bi_log_func: error syntax\n"},
      {"filter_body &&", 2, "Error in fl_fold_all_bi_log_func: error syntax\n"},
      {"( && filter_body", 2,
       "Error in fl_fold_all_bi_log_func: error syntax - incorrect operand(s)\n"},
      {"(filter_body", 3, "Error in fl_fold_list: error syntax\n"},
      {"(filter_body)()", 3, "Error in fl_fold_list: error syntax (empty fold)\n"},
      {"filter_body filter_subject", 3, "Error in fl_fold_list: logical error\n"},
      {")", 3, "Error in fl_fold_list: logical error\n"},
  };
  for (const Case& c : kCases) {
    Tokens bad(c.text);
    ASSERT_EQ(bad.rc(), 0) << c.text;
    Cells cl(8);
    PFFilterS* f = cl.c.data();
    // Stderr is captured around all the steps and compared as a whole, so an extra message from an
    // earlier step would fail the case.
    testing::internal::CaptureStderr();
    int rc = 0;
    // fl_fold_list takes the raw token list and does the conversion and folding itself, so the
    // single steps must not run before it.
    if (c.step == 3) {
      rc = fl_fold_list(bad.list(), f, 8);
    } else {
      rc = fl_convert_all_filters(bad.list(), f, 8);
      if (rc == 0 && c.step >= 1) rc = fl_fold_all_not(bad.list(), f, 8);
      if (rc == 0 && c.step >= 2) rc = fl_fold_all_bi_log_func(bad.list(), f, 8, FBiLogFunc_And);
    }
    EXPECT_EQ(rc, -1) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
  }
  // The first name fills the only cell and the second finds none. This is reported as a logical
  // error, since the caller is expected to have sized the array.
  Tokens two("filter_body filter_subject");
  Cells one(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fl_convert_all_filters(two.list(), one.c.data(), 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error in fl_convert_all_filters: logical - not enough space in filters array\n");
  EXPECT_EQ(fl_fold_all_bi_log_func(two.list(), one.c.data(), 1, FBiLogFunc_Unknown), -1);
  EXPECT_EQ(fl_fold_list(nullptr, one.c.data(), 1), -1);
}

TEST(FuzzyCompilerSteps, CellsFiltersAndListEquality) {
  PFFilterS a = fl_create_true_filter();
  // The same filter stands in two cells because the search looks at nothing but null or not null.
  // It is therefore freed once, by hand, and not through Cells.
  PFFilterS cells[] = {nullptr, a, nullptr, a};
  // Of the empty cells 0 and 2 the higher one is chosen. With size 1 cell 0 is all that is
  // visible, and starting at cells + 1 the single cell is taken, which gives -1.
  EXPECT_EQ(fl_find_first_empty_cell(cells, 4), 2);
  EXPECT_EQ(fl_find_first_empty_cell(cells, 1), 0);
  EXPECT_EQ(fl_find_first_empty_cell(cells + 1, 1), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fl_find_first_empty_cell(cells, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error in fl_find_first_empty_cell: filters array has size = 0.\n");
  std::free(a);

  struct Case {
    // The token's type decides which of its other fields counts. The special character and index
    // rows also carry FMFilter_Subj, and still no filter may come out of them.
    FMTokenS token;
    int type;  // of the new filter; -1: none
  } const kCases[] = {
      {{FMToken_Filter, FMSpCh_OpenBr, FMFilter_Subj, 0}, FFilter_Subj},
      {{FMToken_Filter, FMSpCh_OpenBr, FMFilter_Body, 0}, FFilter_Body},
      {{FMToken_Filter, FMSpCh_OpenBr, FMFilter_md5, 0}, -1},
      {{FMToken_Filter, FMSpCh_OpenBr, static_cast<FMFilterT>(3), 0}, -1},
      {{FMToken_SpecialCh, FMSpCh_Not, FMFilter_Subj, 0}, -1},
      {{FMToken_FIndex, FMSpCh_OpenBr, FMFilter_Subj, 1}, -1},
  };
  for (const Case& c : kCases) {
    PFFilterS f = fl_create_filter(&c.token);
    EXPECT_EQ(f == nullptr ? -1 : static_cast<int>(f->type), c.type) << c.token.type;
    if (f != nullptr) {
      // A fresh state filter accepts nothing until its part begins.
      const FQelsdkTokenS word{FMsgPart_Body, FLIB_QELSDK_TOKEN, THEWORD, "w", 1, 0};
      // The word is labelled as a body token, yet even the body filter refuses it: the filter goes
      // by the part marks it has seen and not by the label on the token.
      EXPECT_EQ(f->filter_token(f, &word), 0);
    }
    std::free(f);
  }
  EXPECT_EQ(fl_create_filter(nullptr), nullptr);

  Tokens x("(filter_body ; md5)"), y(" ( filter_body;md5 ) "), z("(filter_body ; md5"),
      w("(filter_subject ; md5)"), v("(filter_body || md5)");
  // Blanks are dropped by the lexer, so they cannot make lists differ. x and z are compared both
  // ways round because z is x without its last token, and the check must notice whichever list
  // ends first. w differs in a filter name and v in an operator.
  EXPECT_EQ(fl_is_equal_lists(x.list(), y.list()), 1);
  EXPECT_EQ(fl_is_equal_lists(x.list(), z.list()), 0);
  EXPECT_EQ(fl_is_equal_lists(z.list(), x.list()), 0);
  EXPECT_EQ(fl_is_equal_lists(x.list(), w.list()), 0);
  EXPECT_EQ(fl_is_equal_lists(x.list(), v.list()), 0);
  EXPECT_EQ(fl_is_equal_lists(x.list(), nullptr), 0);
  // A view of the middle of a chain compares as its own stretch.
  FListS view;
  // The view borrows items 1 to 3 of x and is not cleared, since x releases them. Its last item
  // still links to the ")" of x, so the comparison has to stop at view.last and not at the end of
  // the chain.
  fl_init_list(&view, nullptr);
  view.first = x.at(1);
  view.last = x.at(3);
  Tokens inner("filter_body;md5");
  EXPECT_EQ(fl_is_equal_lists(&view, inner.list()), 1);
}

TEST(FuzzyExpression, NullTextsAndHandlesAreRefused) {
  // A non-null dummy again, to show that the handle is reset. A null text is an invalid argument,
  // unlike the empty text, which is a syntax error.
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = reinterpret_cast<FLIB_COMPILED_DIGESTFUNC_HANDLE>(1);
  EXPECT_EQ(fl_calculation_init(&h, nullptr), FLIB_ERR_INVAL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(fl_calculation_init(nullptr, "md5"), FLIB_ERR_NULL_POINTER);
  // The error code for a null handle differs by call: fl_done reports an invalid handle, while
  // starting and feeding report a null pointer. The getters have no error code and return null, 0
  // or FAction_Unknown.
  EXPECT_EQ(fl_done(nullptr), FLIB_ERR_INVALID_HANDLE);
  EXPECT_EQ(fl_start_calculation(nullptr, 1), FLIB_ERR_NULL_POINTER);
  EXPECT_EQ(fl_process_token(nullptr, THEWORD, "x", 1), FLIB_ERR_NULL_POINTER);
  EXPECT_EQ(fl_get_multi_results(nullptr), nullptr);
  EXPECT_EQ(fl_get_mask_for_verified_results(nullptr), 0u);
  EXPECT_EQ(fl_get_action(nullptr), FAction_Unknown);
  EXPECT_EQ(fl_get_content_quality_threshold(nullptr, 0), 0u);
}

// Which words of SmallMessage reach the filtered metrics: the FullExtended
// counters per part (Header, Subject, Preamble, Body).
TEST(FuzzyExpression, FiltersSelectTheMessageParts) {
  // The counts follow from one header word, one subject word and two body words.
  // "filter_subject|filter_body" lets none through because no word lies in both parts, and
  // negating the "or" of both leaves just the header word.
  struct Case {
    const char* text;
    uint32_t header, subject, body;
  } const kCases[] = {
      {"((filter_subject;filter_body)|md5)", 0, 1, 2},
      {"filter_body", 0, 0, 2},
      {"filter_subject", 0, 1, 0},
      {"md5", 1, 1, 2},
      {"~filter_subject", 1, 0, 2},
      {"~~filter_body", 0, 0, 2},
      {"filter_subject|filter_body", 0, 0, 0},
      {"~(filter_subject;filter_body)", 1, 0, 0},
  };
  for (const Case& c : kCases) {
    // The expression is fixed when the handle is compiled, so each case needs a new one.
    Handle h(c.text);
    h.Run(SmallMessage());
    FStatS st;
    ASSERT_EQ(fl_get_digest_stats(h.get(), FMetric_FullExtended, &st), FLIB_OK);
    EXPECT_EQ(st.amount_MP[FSToken_dictWord][FMsgPart_Header], c.header) << c.text;
    EXPECT_EQ(st.amount_MP[FSToken_dictWord][FMsgPart_Subject], c.subject) << c.text;
    EXPECT_EQ(st.amount_MP[FSToken_dictWord][FMsgPart_Body], c.body) << c.text;
  }
}

TEST(FuzzyCalculation, DigestsStatisticsQualityAndVerifiedMask) {
  Handle h;
  // The address stands before the subject and body, so the default filter would drop it. Its
  // presence in the NSC digest shows that service tokens reach that metric by another way.
  std::vector<Item> items = {Tok(THESENDERIP, "10.1.2.3")};
  for (const Item& it : SmallMessage()) items.push_back(it);
  const FMMultiResultS& res = h.Run(items);
  // Words are lower-cased; the service token reaches NSC before filtering
  // (and only then, being in the header).
  EXPECT_EQ(Digest(res.res_array[FMetric_NSC]), Md5Hex("10.1.2.3hellodearfriend"));
  EXPECT_EQ(Digest(res.res_array[FMetric_FullMd5]), Md5Hex("hellodearfriend"));
  EXPECT_EQ(Digest(res.res_array[FMetric_FullExtended]), Md5Hex("hellodearfriend"));
  // The result holds the digest as text and as raw bytes, and both must describe the same hash.
  EXPECT_EQ(orlinde_test::Hex(res.res_array[FMetric_FullMd5].digest_byte, 16),
            Md5Hex("hellodearfriend"));
  EXPECT_EQ(res.res_array[FMetric_FullMd5].digest_byte_len, 16u);
  // Quality: word bytes times 1, service 10.
  EXPECT_EQ(res.res_array[FMetric_NSC].quality, 10u + 5 + 4 + 6);
  EXPECT_EQ(res.res_array[FMetric_FullMd5].quality, 15u);
  // No tags: BP metrics empty; too few body words for the window and the
  // shingles.
  for (int m : {FMetric_BP, FMetric_BPOptimized, FMetric_BodyMd5DwCentral, FMetric_BodyShingles}) {
    EXPECT_EQ(res.res_array[m].digest_len, 0u) << m;
    EXPECT_EQ(res.res_array[m].quality, 0u) << m;
  }
  // An empty result still has a readable buffer of 32 zeros, so digest_len and not the buffer
  // tells whether there is a digest.
  EXPECT_EQ(std::string(res.res_array[FMetric_BP].digest, 32), std::string(32, '0'));
  // Thresholds 30, 50, 600, 100, 50, 100, 100: none reached.
  EXPECT_EQ(fl_get_mask_for_verified_results(h.get()), 0u);
  // The NSC quality is exactly 25, so this shows that a quality equal to the threshold passes. The
  // threshold of 0 for BP is met by a quality of 0, although that metric has no digest.
  fl_set_content_quality_threshold(h.get(), FMetric_NSC, 25);
  fl_set_content_quality_threshold(h.get(), FMetric_BP, 0);
  fl_set_content_quality_threshold(h.get(), 7, 0);  // ignored
  EXPECT_EQ(fl_get_content_quality_threshold(h.get(), FMetric_NSC), 25u);
  EXPECT_EQ(fl_get_content_quality_threshold(h.get(), -1), 0u);
  // The mask follows the thresholds as they stand now: they were changed after the calculation
  // ended, and no new run was needed.
  EXPECT_EQ(fl_get_mask_for_verified_results(h.get()), (1u << FMetric_NSC) | (1u << FMetric_BP));
}

TEST(FuzzyCalculation, QualityCountsOnlyWithBodyOrServiceItems) {
  Handle h("md5");
  const std::vector<Item> subjectOnly = {Tok(THESUBJECT), Tok(THELatinBasic, "word"),
                                         Tok(THESUBJEND), Tok(THEOF)};
  // Without a body or a service item the quality stays 0 although the digest is computed, as its
  // length of 32 shows.
  EXPECT_EQ(h.Run(subjectOnly).res_array[FMetric_FullMd5].quality, 0u);
  EXPECT_EQ(h.Run(subjectOnly).res_array[FMetric_FullMd5].digest_len, 32u);
  std::vector<Item> withBody = subjectOnly;
  // Inserted before the last item so that THEOF stays at the end of the stream.
  withBody.insert(withBody.end() - 1, {Tok(THEBODY), Tok(THELatinBasic, "b"), Tok(THEBODYEND)});
  // Once there is a body the subject counts as well: 4 bytes of "word" and 1 of "b" make 5.
  EXPECT_EQ(h.Run(withBody).res_array[FMetric_FullMd5].quality, 5u);
  const std::vector<Item> service = {Tok(THEMSGID, "<x@y>"), Tok(THEOF)};
  // A service token reaches NSC once ahead of the filter and once through it, because "md5"
  // accepts everything. Its weight of 10 is therefore added twice.
  EXPECT_EQ(h.Run(service).res_array[FMetric_NSC].quality, 20u);  // hashed twice under "md5"
  EXPECT_EQ(Digest(h.Run(service).res_array[FMetric_NSC]), Md5Hex("<x@y><x@y>"));
}

// Tokens are lower-cased as the scanner lower-cases their type; text that
// needs no change is hashed as it stands. The cases sit at the edges of
// that shortcut: capitals, a NUL (lower-casing stops there), a word longer
// than the scratch size (cut), non-ASCII text and a type kept as it is; and
// at the edges of the ASCII mapping: every ASCII byte, the bytes around
// A..Z, and capitals up to the scratch size.
TEST(FuzzyCalculation, TokensAreLowerCasedAsTheScannerDoes) {
  struct Case {
    int type;
    std::string text;
    std::string hashed;
  };
  std::string ascii, asciiLower;
  // Starts at 1 because a NUL would end the lower-casing and cut off the rest of the string.
  for (int c = 1; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    asciiLower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // The length cases pin the limit at 1023 bytes: 1024 capitals lose their last one, and 1100
  // small letters are cut to 1023 although they need no change. A domain is neither lowered nor
  // cut, so all 1100 bytes of it are hashed.
  const Case cases[] = {
      {THELatinBasic, ascii, asciiLower},
      {THELatinBasic, "@AZ[`az{", "@az[`az{"},
      {THELatinBasic, std::string(1023, 'Z'), std::string(1023, 'z')},
      {THELatinBasic, std::string(1024, 'Z'), std::string(1023, 'z')},
      {THELatinBasic, "hello", "hello"},
      {THELatinBasic, "Hello", "hello"},
      {THELatinBasic, std::string("ab\0cd", 5), "ab"},
      {THELatinBasic, std::string(1100, 'a'), std::string(1023, 'a')},
      {THELatinBasic, std::string(1023, 'a'), std::string(1023, 'a')},
      {THELatinBasic, "caf\xc3\xa9", "caf\xc3\xa9"},
      {THELatinBasic, "CAF\xc3\x89", "caf\xc3\xa9"},
      {THEDOMAIN, "Example.COM", "Example.COM"},
      {THEDOMAIN, std::string(1100, 'b'), std::string(1100, 'b')},
  };
  // "md5" lets every token type through, so the hash shows the effect of the lower-casing alone.
  Handle h("md5");
  for (const Case& c : cases) {
    const FMMultiResultS& res =
        h.Run({Tok(THEBODY), Tok(c.type, c.text), Tok(THEBODYEND), Tok(THEOF)});
    EXPECT_EQ(Digest(res.res_array[FMetric_FullExtended]), Md5Hex(c.hashed))
        << c.type << " " << c.text.substr(0, 16);
  }
  // A capital, a NUL or a non-ASCII byte at every position of short words
  // (the shortcut reads words in pieces of up to eight bytes).
  for (size_t n = 1; n <= 17; ++n) {
    for (size_t k = 0; k < n; ++k) {
      // For n = 3 and k = 1 the three words expect "aqa", "a", and the unchanged bytes with 0x80
      // in the middle, which is not valid UTF-8 on its own.
      const struct {
        char byte;
        std::string hashed;
      } marks[] = {{'Q', std::string(n, 'a').replace(k, 1, "q")},
                   {'\0', std::string(k, 'a')},
                   {'\x80', std::string(n, 'a').replace(k, 1, "\x80")}};
      for (const auto& m : marks) {
        std::string word(n, 'a');
        word[k] = m.byte;
        const FMMultiResultS& res =
            h.Run({Tok(THEBODY), Tok(THELatinBasic, word), Tok(THEBODYEND), Tok(THEOF)});
        // A word that lower-cases to nothing is hashed as it stands.
        const std::string hashed = m.hashed.empty() ? word : m.hashed;
        // With the NUL at position 0 nothing is left after lower-casing, so the whole word, NUL
        // included, is what must be hashed.
        EXPECT_EQ(Digest(res.res_array[FMetric_FullExtended]), Md5Hex(hashed))
            << n << " " << k << " " << static_cast<int>(m.byte);
      }
    }
  }
}

TEST(FuzzyCalculation, LifeCycle) {
  Handle h;
  EXPECT_EQ(fl_finish_calculation(h.get()), FLIB_ERR_CALC);  // READY
  // Digest copies the text here, as the later runs reuse the result set it came from.
  const std::string first = Digest(h.Run(SmallMessage()).res_array[FMetric_FullMd5]);
  EXPECT_EQ(fl_finish_calculation(h.get()), FLIB_ERR_CALC);  // FINISHED
  // The same handle must give the same digest again, so starting a calculation has to clear what
  // the previous one left in the hashes and filters.
  EXPECT_EQ(Digest(h.Run(SmallMessage()).res_array[FMetric_FullMd5]), first);
  // Mask 0: nothing computed.
  const FMMultiResultS& none = h.Run(SmallMessage(), 0);
  for (const FMResultS& r : none.res_array) {
    // A metric that is switched off has a null digest, unlike one that ran without input, whose
    // buffer holds zeros.
    EXPECT_EQ(r.digest, nullptr);
    EXPECT_EQ(r.digest_len, 0u);
  }
  EXPECT_EQ(fl_get_mask_for_verified_results(h.get()), 0u);
  EXPECT_EQ(fl_is_metric_active(h.get(), FMetric_NSC), 0);
  EXPECT_EQ(fl_set_action(h.get(), static_cast<FActionT>(2)), FLIB_ERR_INVAL);
  EXPECT_EQ(fl_set_action(h.get(), FAction_Unknown), FLIB_ERR_INVAL);
  FStatS st;
  // 7 is one past the last metric, as there are seven of them, numbered from 0.
  EXPECT_EQ(fl_get_digest_stats(h.get(), 7, &st), FLIB_ERR_INVAL);
  FTokenQWS w;
  ASSERT_EQ(fl_get_token_quality_weights(h.get(), &w), FLIB_OK);
  EXPECT_EQ(w.stat_token_qw[FSToken_service], 10u);
  EXPECT_EQ(fl_version(), 0x01020100u);
  EXPECT_EQ(fl_rev(), 18239u);
}

TEST(FuzzyCalculation, LimitTokenEndsTheStreamAndEofNeverCounts) {
  Handle h("md5");
  // The first THEOF comes before THELIMIT to show that it adds no record. THELIMIT closes the
  // stream, so "lost" is ignored although it follows in the list.
  const std::vector<Item> items = {Tok(THEBODY), Tok(THELatinBasic, "kept"), Tok(THEOF),
                                   Tok(THELIMIT, "limit"), Tok(THEBODYEND),
                                   Tok(THELatinBasic, "lost"), Tok(THEOF)};
  h.Run(items);
  FStatS st;
  ASSERT_EQ(fl_get_digest_stats(h.get(), FMetric_FullMd5, &st), FLIB_OK);
  // The single record is the word "kept": neither the body mark nor THEOF is counted.
  EXPECT_EQ(fl_num_records_in_stat(st), 1u);
  EXPECT_EQ(Digest(fl_get_multi_results(h.get())->res_array[FMetric_FullMd5]), Md5Hex("kept"));
}

TEST(FuzzyCalculation, TagsReachOnlyTheBlueprintMetrics) {
  Handle h("md5");
  const std::vector<Item> items = {Tok(THEBODY), Tag(87, "TABLE"), Tag(95, "tr"),
                                   Tag(95, "/TR"), Tok(THEOF)};
  const FMMultiResultS& all = h.Run(items);
  // The plain blueprint metric hashes each tag in order, lower-cased and with closing tags as
  // "/tr", without collapsing anything.
  EXPECT_EQ(Digest(all.res_array[FMetric_BP]), Md5Hex("tabletr/tr"));
  EXPECT_EQ(all.res_array[FMetric_BP].stats.amount[FSToken_html_tag], 3u);
  EXPECT_EQ(all.res_array[FMetric_FullExtended].digest_len, 0u);
  // Neither blueprint metric on: the tags change nothing.
  const unsigned noBp = 0xFFFFFFFFu & ~((1u << FMetric_BP) | (1u << FMetric_BPOptimized));
  h.Run(items, noBp);
  for (int m = 0; m < FMetric_NumEls; ++m) {
    FStatS st;
    fl_get_digest_stats(h.get(), m, &st);
    EXPECT_EQ(fl_is_stat_empty(&st), 1) << m;
  }
}

TEST(FuzzyCalculation, FilterActionPrintsSubjectThenBodyWords) {
  Handle h;
  ASSERT_EQ(fl_set_action(h.get(), FAction_Filter), FLIB_OK);
  testing::internal::CaptureStdout();
  h.Run(SmallMessage());
  // The header word is missing from the output because the filter still applies. The comma and
  // blank separate subject from body, while words within a part are joined directly.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello, dearfriend");
  // The metrics were not finished: their results show the reset state.
  EXPECT_EQ(fl_get_multi_results(h.get())->res_array[FMetric_FullMd5].digest_len, 32u);
  EXPECT_EQ(std::string(fl_get_multi_results(h.get())->res_array[FMetric_FullMd5].digest, 32),
            std::string(32, '0'));
}

TEST(FuzzyCalculation, CopiedResultsAreDeep) {
  Handle h;
  const FMMultiResultS& res = h.Run(SmallMessage());
  // Passing a null pointer makes fl_copy_MMRS_data allocate the result set, which the caller then
  // owns.
  FMMultiResultS* copy = nullptr;
  ASSERT_EQ(fl_copy_MMRS_data(&copy, &res), FLIB_OK);
  // Saved as a string before the next run, because res refers to the handle's own results and will
  // no longer hold this digest.
  const std::string want = Digest(res.res_array[FMetric_FullMd5]);
  h.Run({Tok(THEOF)});  // releases the handle's buffers
  EXPECT_EQ(Digest(copy->res_array[FMetric_FullMd5]), want);
  EXPECT_EQ(copy->res_array[FMetric_FullMd5].extra_data, nullptr);
  // Releases the buffers inside the copy and sets their pointers to null, but not the struct
  // itself. That is why copy can still be read on the next line and needs its own free afterwards.
  fl_free_MMRS_data(copy);
  EXPECT_EQ(copy->res_array[FMetric_FullMd5].digest, nullptr);
  std::free(copy);
}

std::vector<Item> BodyWords(const std::vector<std::string>& words) {
  // THEBODY is item 0, so the word with index i is item i + 1; the shingles test relies on this
  // when it inserts items.
  std::vector<Item> items = {Tok(THEBODY)};
  for (const std::string& w : words) items.push_back(Tok(THELatinBasic, w));
  items.push_back(Tok(THEBODYEND));
  items.push_back(Tok(THEOF));
  return items;
}

TEST(FuzzyMetrics, BodyWindowAroundTheLongestCentralWord) {
  // In the second case "ccc" at index 2 is only 1 past the range start, so the window begins at
  // the centre itself and takes indexes 2 to 5. In the third it begins at 5 - 2 = 3 and takes 3 to
  // 6, giving d, e, ff and g.
  struct Case {
    std::vector<std::string> words;
    std::string hashed;  // "" = no digest
  } const kCases[] = {
      {{"a", "b", "c", "d", "e", "f"}, ""},
      // 7 words: range [1, 6), centre the first longest, window of 4 from it.
      {{"a", "b", "ccc", "d", "e", "f", "g"}, "cccdef"},
      // 10 words (w = 1): range [2, 8), so "bbbb" and "zzzz" lie outside it;
      // the centre "ff" (5) is not within 2 of the range start, and 5 + 2 < 8:
      // the window starts 2 before it.
      {{"a", "bbbb", "c", "d", "e", "ff", "g", "h", "i", "zzzz"}, "deffg"},
  };
  for (const Case& c : kCases) {
    Handle h;
    const FMResultS& r = h.Run(BodyWords(c.words)).res_array[FMetric_BodyMd5DwCentral];
    // Six words are too few for a window. The length is checked here, since an absent digest is
    // not the same as the MD5 of an empty text.
    if (c.hashed.empty()) {
      EXPECT_EQ(r.digest_len, 0u);
    } else {
      EXPECT_EQ(Digest(r), Md5Hex(c.hashed)) << c.hashed;
    }
  }
  // 60 words (w = 6): ten words hashed.
  std::vector<std::string> sixty(60, "w");
  Handle h;
  // All words are equally long, so the choice of centre rests on the tie rule. The metric counts
  // just the words it hashes, which makes the count the width of the window.
  EXPECT_EQ(h.Run(BodyWords(sixty)).res_array[FMetric_BodyMd5DwCentral].stats.amount[0], 10u);
}

TEST(FuzzyMetrics, ShinglesNeedFiveBodyWords) {
  Handle h;
  // Index 6 is the shingles metric. Both four and five refer to the same entry of the handle's
  // results, so the checks on four have to come before the second run.
  const FMResultS& four = h.Run(BodyWords({"one", "two", "three", "four"})).res_array[6];
  EXPECT_EQ(four.digest_len, 0u);
  EXPECT_EQ(four.quality, 0u);
  const FMResultS& five = h.Run(BodyWords({"one", "two", "three", "four", "five"})).res_array[6];
  // The digest is ten groups of 12 characters, 120 in all, or 60 bytes in raw form.
  ASSERT_EQ(five.digest_len, 120u);
  ASSERT_EQ(five.digest_byte_len, 60u);
  const std::string d = Digest(five);
  // Five words form a single shingle. It is the minimum and the maximum of every permutation at
  // once, so all ten groups and all the stored hashes are equal.
  for (int g = 1; g < 10; ++g) EXPECT_EQ(d.substr(12 * g, 12), d.substr(0, 12)) << g;
  const auto* extra = static_cast<const ShinglesExtraDataStr*>(five.extra_data);
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(extra->shingle_hashes, nullptr);
  for (int i = 1; i < SHINGLE_HASHES_TOTAL; ++i) {
    EXPECT_EQ(extra->shingle_hashes[i], extra->shingle_hashes[0]);
  }
  // Words outside the body and non-words do not move the window.
  std::vector<Item> mixed = BodyWords({"one", "two", "three", "four", "five"});
  // Lands between "one" and "two", since item 0 is THEBODY. It must come before the next
  // insertion, which shifts every index by one.
  mixed.insert(mixed.begin() + 2, Tok(THEDOMAIN, "example.com"));
  mixed.insert(mixed.begin(), Tok(THELatinBasic, "header"));
  EXPECT_EQ(Digest(h.Run(mixed).res_array[6]), d);
}

// The permutation step of the shingles metric, each kernel against the
// plain chain of linear congruential steps per shingle, over a seeded
// stream with the extreme values and repeats mixed in, folded in batches of
// every size from 1 up.
TEST(FuzzyMetrics, ShingleKernelsFollowTheLinearCongruentialSteps) {
  // 3007 values in total. The repeats, 42 and the copy of stream[100], give equal positions, which
  // must not change the result.
  std::vector<uint64_t> stream = {0, ~0ull, 1, 0x8000000000000000ull, 42, 42};
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 3000; ++i) stream.push_back(rng());
  stream.push_back(stream[100]);

  uint64_t posMax[SHINGLE_HASHES_HALF] = {}, hashMax[SHINGLE_HASHES_HALF] = {};
  uint64_t posMin[SHINGLE_HASHES_HALF], hashMin[SHINGLE_HASHES_HALF] = {};
  // The minimum starts at the largest value so that the first real position replaces it; the
  // maximum can start at 0.
  for (uint64_t& p : posMin) p = ~0ull;
  for (uint64_t sh : stream) {
    // The value is carried from one permutation to the next, so permutation i applies the step i +
    // 1 times, wrapping modulo 2 to the 64. The shingle 0 has position 12345 in the first
    // permutation, and the shingle 1 has 1103527590.
    uint64_t x = sh;
    for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) {
      x = x * 1103515245ull + 12345ull;
      // Position and shingle are replaced together. The strict comparison keeps the first of equal
      // positions, which makes no difference to the hash: the multiplier is odd, so different
      // shingles cannot share a position.
      if (x > posMax[i]) posMax[i] = x, hashMax[i] = sh;
      if (x < posMin[i]) posMin[i] = x, hashMin[i] = sh;
    }
  }

  const auto check = [&](fuzzy::ShingleUpdateFn update, const char* name) {
    fuzzy::ShingleExtremes e{};
    // Zero-initialising suits the maxima only. A minimum left at 0 could never be replaced.
    for (uint64_t& p : e.pos_min) p = ~0ull;
    // The position advances by the batch just folded before n grows, so the batches start at 0, 1,
    // 3, 6 and so on. After 77 batches 3003 values are done, and min cuts the last batch from 78
    // to the remaining 4.
    for (size_t at = 0, n = 1; at < stream.size(); at += n, ++n) {
      update(e, stream.data() + at, std::min(n, stream.size() - at));
    }
    uint64_t ofMax[SHINGLE_HASHES_HALF], ofMin[SHINGLE_HASHES_HALF];
    // The kernels keep positions, and the shingles that produced them are derived here. They are
    // checked against the ones the plain loop recorded directly.
    fuzzy::shingle_hashes(e, ofMax, ofMin);
    for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) {
      EXPECT_EQ(e.pos_max[i], posMax[i]) << name << " " << i;
      EXPECT_EQ(ofMax[i], hashMax[i]) << name << " " << i;
      EXPECT_EQ(e.pos_min[i], posMin[i]) << name << " " << i;
      EXPECT_EQ(ofMin[i], hashMin[i]) << name << " " << i;
    }
  };
  check(fuzzy::shingle_update_portable, "portable");
  // Extremes no shingle has replaced give the hash 0.
  fuzzy::ShingleExtremes fresh{};
  for (uint64_t& p : fresh.pos_min) p = ~0ull;
  uint64_t ofMax[SHINGLE_HASHES_HALF], ofMin[SHINGLE_HASHES_HALF];
  fuzzy::shingle_hashes(fresh, ofMax, ofMin);
  // The "or" is 0 only if both hashes are, so one check covers the maximum and the minimum.
  for (int i = 0; i < SHINGLE_HASHES_HALF; ++i) EXPECT_EQ(ofMax[i] | ofMin[i], 0u) << i;
  const struct {
    fuzzy::ShingleKernel kernel;
    const char* name;
  } kVectorKernels[] = {{fuzzy::ShingleKernel::kAvx2, "AVX2"},
                        {fuzzy::ShingleKernel::kAvx512, "AVX-512"}};
  std::string missing;
  for (const auto& k : kVectorKernels) {
    // A null function means that this processor cannot run the kernel. The name is noted and the
    // loop goes on, so the other kernel is still tested.
    if (const fuzzy::ShingleUpdateFn f = fuzzy::shingle_kernel(k.kernel)) {
      check(f, k.name);
    } else {
      missing += std::string(missing.empty() ? "" : ", ") + k.name;
    }
  }
  // Skipping is left to the end so that the portable kernel and any vector kernel present have
  // already been checked.
  if (!missing.empty()) GTEST_SKIP() << "no " << missing << " kernel on this processor";
}

// Whole messages through a handle running the kernels picked for this
// processor and through handles held to each set of MD5 and shingle
// kernels (portable, SSE2 with AVX2, AVX-512): every result of every metric
// is the same. The messages are the
// MIME corpus and generated bodies from a few words up to ones long enough
// to fill the MD5 lanes' buffers several times and to fold many shingle
// batches, and words longer than a block.
TEST(FuzzyMetrics, EveryKernelGivesTheSameResults) {
  std::vector<std::string> messages;
  const std::string mime = std::string(ORLINDE_TEST_DATA) + "/mime/";
  // Reads 000.eml, 001.eml and so on until a file cannot be read, so a gap in the numbering would
  // end the corpus early without an error.
  for (int n = 0;; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.eml", n);
    const auto text = orlinde_test::TryReadFile(mime + name);
    if (!text) break;
    messages.push_back(*text);
  }
  ASSERT_FALSE(messages.empty()) << "no MIME corpus at " << mime;
  // The standard fixes the output of mt19937 for a given seed, so each run tests the same
  // messages.
  std::mt19937 gen(2026);
  const char* const kWords[] = {"a", "Ab", "abc", "wORD", "fuzzy", "digest", "message", "longword",
                                "ninechars", "tencharsxx", "Zürich", "www.example.com"};
  // The small counts lie around the five words a shingle needs and the seven that give a body
  // window; the large ones are for the buffers and batches.
  for (const int words : {4, 5, 6, 7, 40, 700, 5000}) {
    std::string body;
    for (int w = 0; w < words; ++w) {
      body += kWords[gen() % std::size(kWords)];
      body += w % 11 == 10 ? "\n" : " ";
    }
    messages.push_back("From: a@example.com\nMessage-ID: <" + std::to_string(words) +
                       "@example.com>\nSubject: test " + std::to_string(words) +
                       "\nContent-Type: text/html\n\n<html><body><p>" + body +
                       "</p><table><tr><td>x</td></tr></table></body></html>\n");
  }
  // An MD5 block is 64 bytes: the 300-byte word spans four whole blocks and 44 bytes, and the
  // 70-byte one just passes a single block.
  messages.push_back("Subject: s\n\n" + std::string(300, 'q') + " " + std::string(70, 'R') +
                     " end of the body\n");

  const struct {
    vorsdk::Md5Kernel md5;
    fuzzy::ShingleKernel shingles;
    const char* name;
  } kSets[] = {{vorsdk::Md5Kernel::kPortable, fuzzy::ShingleKernel::kPortable, "portable"},
               {vorsdk::Md5Kernel::kSse2, fuzzy::ShingleKernel::kAvx2, "SSE2 and AVX2"},
               {vorsdk::Md5Kernel::kAvx512, fuzzy::ShingleKernel::kAvx512, "AVX-512"}};

  fuzzy_test::ItemRecorder rec;
  std::vector<std::vector<Item>> streams;
  // Each message is scanned once and both handles read the same items, so a difference can come
  // only from the kernels. Scan returns a copy, which later scans do not change.
  for (const std::string& msg : messages) streams.push_back(rec.Scan(msg));
  Handle picked;
  std::string missing;
  for (const auto& set : kSets) {
    Handle held;
    // Must come before the first Run on this handle. A false result means the processor lacks a
    // kernel of the set, which is then named in the skip message.
    if (!fuzzy::use_kernels(*held.get(), set.md5, set.shingles)) {
      missing += std::string(missing.empty() ? "" : ", ") + set.name;
      continue;
    }
    size_t withShingles = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
      // Both references can be held side by side because they belong to different handles; two
      // runs on one handle would overwrite each other.
      const FMMultiResultS& a = picked.Run(streams[i]);
      const FMMultiResultS& b = held.Run(streams[i]);
      for (int m = 0; m < FMetric_NumEls; ++m) {
        const FMResultS& x = a.res_array[m];
        const FMResultS& y = b.res_array[m];
        // The lengths are asserted first because the comparisons below read that many bytes from
        // both results.
        ASSERT_EQ(x.digest_len, y.digest_len) << set.name << ", message " << i << " metric " << m;
        ASSERT_EQ(x.digest_byte_len, y.digest_byte_len)
            << set.name << ", message " << i << " metric " << m;
        EXPECT_EQ(Digest(x), Digest(y)) << set.name << ", message " << i << " metric " << m;
        EXPECT_EQ(orlinde_test::Hex(x.digest_byte, x.digest_byte_len),
                  orlinde_test::Hex(y.digest_byte, y.digest_byte_len))
            << set.name << ", message " << i << " metric " << m;
        EXPECT_EQ(x.quality, y.quality) << set.name << ", message " << i << " metric " << m;
      }
      if (a.res_array[FMetric_BodyShingles].digest_len != 0) ++withShingles;
    }
    // Guards against a test that passes on empty results: at least five messages must have
    // produced a shingles digest for the comparison to mean anything.
    EXPECT_GE(withShingles, 5u) << set.name;
  }
  if (!missing.empty()) GTEST_SKIP() << "no " << missing << " kernels on this processor";
}

// The collapsed tag structure, with the skipped tags of the metric's table:
// closing td, tr, table and html are not stored.
TEST(FuzzyMetrics, BlueprintOptimizedCollapsesRepeatedBlocks) {
  // Builds a table of n equal rows. Upper case is applied to the opening html and tr tags alone,
  // which is enough to show that case does not matter.
  const auto rows = [](int n, bool upper) {
    std::vector<Item> items = {Tok(THEBODY), Tag(42, upper ? "HTML" : "html"), Tag(87, "table")};
    for (int i = 0; i < n; ++i) {
      for (const Item& t : {Tag(95, upper ? "TR" : "tr"), Tag(89, "td"), Tag(102, "x"),
                            Tag(89, "/td"), Tag(95, "/tr")}) {
        items.push_back(t);
      }
    }
    items.push_back(Tag(87, "/table"));
    items.push_back(Tag(16, "br"));
    items.push_back(Tag(42, "/html"));
    items.push_back(Tok(THEOF));
    return items;
  };
  struct Seen {
    std::string tags;
    // Static, because the library takes a plain function pointer. The object that collects the
    // tags comes back through uc.
    static int Cb(void* uc, int, const char* text, int len, unsigned) {
      static_cast<Seen*>(uc)->tags += std::string(text, static_cast<size_t>(len)) + ",";
      return 0;
    }
  } seen;
  Handle h;
  ASSERT_EQ(fl_set_obp_tag_callback(h.get(), &seen, &Seen::Cb), FLIB_OK);
  const std::string three = Digest(h.Run(rows(3, false)).res_array[FMetric_BPOptimized]);
  // Three rows of tr, td and x collapse into one. The closing tags and br leave no trace in the
  // hash.
  EXPECT_EQ(three, Md5Hex("htmltabletrtdx"));
  // The callback reports the list after collapsing, once per stored tag. This is checked before
  // the next run, as seen.tags keeps growing from run to run.
  EXPECT_EQ(seen.tags, "html,table,tr,td,x,");
  // Seven rows with capitals and a single row, which has nothing to collapse, must both match the
  // digest of three.
  EXPECT_EQ(Digest(h.Run(rows(7, true)).res_array[FMetric_BPOptimized]), three);
  EXPECT_EQ(Digest(h.Run(rows(1, false)).res_array[FMetric_BPOptimized]), three);

  // A first stored tag that starts a block makes the whole list one block:
  // table, tr, td, tr, td are stored and the second row collapses the first.
  seen.tags.clear();
  const std::vector<Item> outer = {Tag(87, "table"), Tag(95, "tr"), Tag(89, "td"),
                                   Tag(89, "/td"),   Tag(95, "/tr"), Tag(95, "tr"),
                                   Tag(89, "td"),    Tag(89, "/td"), Tag(95, "/tr"),
                                   Tag(87, "/table"), Tok(THEOF)};
  EXPECT_EQ(Digest(h.Run(outer).res_array[FMetric_BPOptimized]), Md5Hex("tabletrtd"));
  EXPECT_EQ(seen.tags, "table,tr,td,");

  // Only skipped tags: no digest.
  const FMResultS& none =
      h.Run({Tag(16, "br"), Tag(0, "!--"), Tag(70, "/p"), Tok(THEOF)}).res_array[FMetric_BPOptimized];
  EXPECT_EQ(none.digest_len, 0u);
}

}  // namespace
