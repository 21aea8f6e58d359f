// The exported building blocks of the fuzzy-digest library: the linked list
// and its views, the token-statistics list and its sort, the token filters
// driven through their own operations, and a handle whose filters and
// defaults are set through the C interface rather than compiled.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzzy.h"
#include "qelsdk/fuzzy/fuzzy_feed.h"
#include "qelsdk_tokens.h"

namespace {

using fuzzy_test::Item;

// ---- list ----

// Items carry small integers; the release function records what it freed.
std::vector<long>* g_released = nullptr;
void RecordRelease(FLDataS d) {
  if (g_released != nullptr) g_released->push_back(reinterpret_cast<long>(d.raw_data));
}
FLDataS Num(long n) { return FLDataS{FLData_Unknown, reinterpret_cast<void*>(n)}; }

std::vector<long> Contents(const FListS& l) {
  std::vector<long> out;
  for (size_t i = 0; i < fl_list_size(&l); ++i) {
    out.push_back(reinterpret_cast<long>(fl_get_list_item_by_index(&l, i)->data.raw_data));
  }
  return out;
}

TEST(FuzzyList, InsertRemoveAndViewsShareOneChain) {
  std::vector<long> released;
  g_released = &released;
  FListS l;
  fl_init_list(&l, RecordRelease);
  EXPECT_EQ(fl_list_size(&l), 0u);
  EXPECT_EQ(fl_end_list_item(&l), nullptr);
  for (long n : {1, 3, 5, 6}) ASSERT_EQ(fl_insert_data_to_list(&l, Num(n)), 0);
  ASSERT_EQ(fl_insert_data_to_list_before(&l, Num(0), l.first), 0);
  ASSERT_EQ(fl_insert_data_to_list_after(&l, Num(2), fl_get_list_item_by_index(&l, 1)), 0);
  ASSERT_EQ(fl_insert_data_to_list_before(&l, Num(4), fl_get_list_item_by_index(&l, 4)), 0);
  ASSERT_EQ(fl_insert_data_to_list_after(&l, Num(7), l.last), 0);
  EXPECT_EQ(Contents(l), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fl_get_list_item_by_index(&l, 8), nullptr);

  // A view of items 2..4: its end mark is item 5, appends go inside the
  // chain, and removals through it unlink from the whole list.
  FListS view;
  fl_init_list(&view, nullptr);
  view.first = fl_get_list_item_by_index(&l, 2);
  view.last = fl_get_list_item_by_index(&l, 4);
  EXPECT_EQ(fl_list_size(&view), 3u);
  EXPECT_EQ(fl_end_list_item(&view), fl_get_list_item_by_index(&l, 5));
  EXPECT_FALSE(fl_is_item_in_list(&view, l.first));
  EXPECT_TRUE(fl_is_item_in_list(&view, view.last));
  ASSERT_EQ(fl_insert_data_to_list(&view, Num(40)), 0);
  ASSERT_EQ(fl_remove_item_from_list(&view, view.first), 0);
  EXPECT_EQ(Contents(view), (std::vector<long>{3, 4, 40}));
  EXPECT_EQ(Contents(l), (std::vector<long>{0, 1, 3, 4, 40, 5, 6, 7}));
  EXPECT_TRUE(released.empty()) << "a view without a release function released data";

  // Items outside the list are refused and left alone.
  EXPECT_EQ(fl_remove_item_from_list(&view, l.first), -1);
  EXPECT_EQ(fl_insert_data_to_list_after(&view, Num(9), l.last), -1);
  EXPECT_EQ(fl_insert_data_to_list_before(&l, Num(9), nullptr), -1);
  EXPECT_EQ(fl_insert_data_to_list(nullptr, Num(9)), -1);
  EXPECT_EQ(fl_list_size(&l), 8u);

  // Removing the first and the last item moves the header's ends.
  ASSERT_EQ(fl_remove_item_from_list(&l, l.first), 0);
  ASSERT_EQ(fl_remove_item_from_list(&l, l.last), 0);
  EXPECT_EQ(Contents(l), (std::vector<long>{1, 3, 4, 40, 5, 6}));
  EXPECT_EQ(l.first->prev, nullptr);
  EXPECT_EQ(l.last->next, nullptr);
  fl_clear_list(&l);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(released, (std::vector<long>{0, 7, 1, 3, 4, 40, 5, 6}));
  g_released = nullptr;
}

// ---- token-statistics list ----

FQelsdkTokenS Word(const char* text, int part = FMsgPart_Body, int type = THELatinBasic) {
  return FQelsdkTokenS{part, FLIB_QELSDK_TOKEN, type, text, static_cast<int>(std::strlen(text)), 0};
}

struct StatList {
  StatList() { fl_init_list(&list, fl_free_raw_stat_data); }
  ~StatList() { fl_clear_list(&list); }
  const FStatDataS& at(size_t i) const {
    return *static_cast<const FStatDataS*>(fl_get_list_item_by_index(&list, i)->data.raw_data);
  }
  std::string text(size_t i) const {
    return std::string(at(i).token.val, static_cast<size_t>(at(i).token.len));
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < fl_list_size(&list); ++i) out.push_back(text(i));
    return out;
  }
  FListS list;
};

TEST(FuzzyStatList, CountsEachTextOncePerPart) {
  StatList s;
  // Texts compare by length and bytes: "ab" and "ab\0" and "abc" differ.
  const char kNul[] = {'a', 'b', '\0'};
  fl_add_to_stat(&s.list, Word("ab", FMsgPart_Body));
  fl_add_to_stat(&s.list, Word("abc", FMsgPart_Subject));
  fl_add_to_stat(&s.list, Word("ab", FMsgPart_Subject));
  fl_add_to_stat(&s.list, Word("ab", FMsgPart_Header));
  fl_add_to_stat(&s.list, FQelsdkTokenS{FMsgPart_Body, FLIB_QELSDK_TOKEN, THEWORD, kNul, 3, 0});
  fl_add_to_stat(&s.list, Word("", FMsgPart_Body, THEDOMAIN));
  // Refused: a negative length, a null text of non-zero length.
  fl_add_to_stat(&s.list, FQelsdkTokenS{FMsgPart_Body, FLIB_QELSDK_TOKEN, THEWORD, "x", -1, 0});
  fl_add_to_stat(&s.list, FQelsdkTokenS{FMsgPart_Body, FLIB_QELSDK_TOKEN, THEWORD, nullptr, 2, 0});
  fl_add_to_stat(nullptr, Word("ab"));

  struct Want {
    std::string text;
    int type;
    size_t counter, body, subj;
  } const kWant[] = {
      {"ab", THELatinBasic, 3, 1, 1},
      {"abc", THELatinBasic, 1, 0, 1},
      {std::string(kNul, 3), THEWORD, 1, 1, 0},
      {"", THEDOMAIN, 1, 1, 0},
  };
  ASSERT_EQ(fl_list_size(&s.list), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.text(i), kWant[i].text) << i;
    EXPECT_EQ(s.at(i).token.type, kWant[i].type) << i;
    EXPECT_EQ(s.at(i).token.val[s.at(i).token.len], '\0') << "copy not terminated, entry " << i;
    EXPECT_EQ(s.at(i).counter, kWant[i].counter) << i;
    EXPECT_EQ(s.at(i).counter_body, kWant[i].body) << i;
    EXPECT_EQ(s.at(i).counter_subj, kWant[i].subj) << i;
  }
}

TEST(FuzzyStatList, SortsByBytesStablyAndRefusesOtherModes) {
  StatList s;
  for (const char* t : {"b", "ab", "", "a", "\xff", "abc", "B"}) fl_add_to_stat(&s.list, Word(t));
  const std::vector<std::string> before = s.texts();

  struct Mode {
    int mode;
    bool sorts;
  } const kModes[] = {{FSort_NotSorted, false}, {FSort_ByCounters, false}, {3, false},
                      {-1, false}, {FSort_ByMemcmp, true}};
  for (const Mode& m : kModes) {
    fl_sort_stat(&s.list, static_cast<FStatSortT>(m.mode));
    if (m.sorts) {
      // Bytes compare unsigned; a prefix sorts before the longer text.
      EXPECT_EQ(s.texts(), (std::vector<std::string>{"", "B", "a", "ab", "abc", "b", "\xff"}));
      EXPECT_EQ(s.list.sort_type, FSort_ByMemcmp);
    } else {
      EXPECT_EQ(s.texts(), before) << "mode " << m.mode << " changed the order";
      EXPECT_EQ(s.list.sort_type, FSort_NotSorted) << "mode " << m.mode;
    }
  }
  // The chain is intact both ways after the sort.
  size_t back = 0;
  for (PFLItemS it = s.list.last; it != nullptr; it = it->prev) ++back;
  EXPECT_EQ(back, 7u);

  // Entries with equal texts keep their order (told apart by type).
  StatList eq;
  FListS& l = eq.list;
  for (int type : {THEWORD, THELatinBasic, THEDOMAIN}) {
    // Equal texts are merged by fl_add_to_stat, so place entries directly.
    FStatDataS* e = static_cast<FStatDataS*>(std::calloc(1, sizeof(FStatDataS)));
    char* copy = static_cast<char*>(std::malloc(2));
    std::memcpy(copy, "k", 2);
    e->token = FQelsdkTokenS{FMsgPart_Unknown, 0, type, copy, 1, 0};
    ASSERT_EQ(fl_insert_data_to_list(&l, FLDataS{FLData_FStatD, e}), 0);
  }
  fl_add_to_stat(&l, Word("a"));
  fl_sort_stat(&l, FSort_ByMemcmp);
  ASSERT_EQ(eq.texts(), (std::vector<std::string>{"a", "k", "k", "k"}));
  EXPECT_EQ(eq.at(1).token.type, THEWORD);
  EXPECT_EQ(eq.at(2).token.type, THELatinBasic);
  EXPECT_EQ(eq.at(3).token.type, THEDOMAIN);

  StatList empty;
  fl_sort_stat(&empty.list, FSort_ByMemcmp);
  EXPECT_EQ(empty.list.sort_type, FSort_NotSorted);
}

// ---- filters ----

FQelsdkTokenS T(int type, int kind = FLIB_QELSDK_TOKEN) {
  return FQelsdkTokenS{FMsgPart_Unknown, kind, type, "w", 1, 0};
}

// One pass of a message with a subject, a preamble and a body; each filter
// answers every item ('1' accept, '0' reject). A tag moves no state.
TEST(FuzzyFilters, OperationsAnswerPerItem) {
  const FQelsdkTokenS kStream[] = {
      T(THELatinBasic), T(THESUBJECT),  T(THELatinBasic), T(THESUBJEND),      T(THEBODY),
      T(THEPREAMBLE),   T(THELatinBasic), T(THEPREAMBLEEND), T(THELatinBasic), T(THESUBJECT),
      T(THEBODY, FLIB_QELSDK_TAG), T(THEBODYEND), T(THELatinBasic)};
  FuzzySubjFilter subj;
  FuzzyBodyFilter body;
  FuzzyTrueFilter yes;
  FuzzyFalseFilter no;
  FuzzyInvertFilterStruct notSubj;
  FuzzyCompositeFilterStruct orSB, andSB, bad;
  subjfilter_init(&subj);
  bodyfilter_init(&body);
  truefilter_init(&yes);
  falsefilter_init(&no);
  invertfilter_init(&notSubj, &subj.base);
  struct Case {
    const char* name;
    PFFilterS f;
    const char* want;
  };
  // The or-composite does not ask the body filter about items the subject
  // filter accepted, and the and-composite does not ask it about items the
  // subject filter rejected: a state filter on the right misses markers
  // decided on the left.
  const Case kCases[] = {
      {"true", &yes.base, "1111111111111"},
      {"false", &no.base, "0000000000000"},
      {"subject", &subj.base, "0010000000111"},
      {"body", &body.base, "0000000011100"},
      {"not subject", &notSubj.base, "1101111111000"},
      {"subject or body", &orSB.base, "0010000011111"},
      {"subject and body", &andSB.base, "0000000000000"},
      {"unknown function", &bad.base, "0000000000000"},
  };
  for (const Case& c : kCases) {
    subjfilter_reset_state(&subj.base);
    bodyfilter_reset_state(&body.base);
    compositefilter_init(&orSB, &subj.base, &body.base, FBiLogFunc_Or);
    compositefilter_init(&andSB, &subj.base, &body.base, FBiLogFunc_And);
    compositefilter_init(&bad, &subj.base, &body.base, FBiLogFunc_Unknown);
    std::string got;
    for (const FQelsdkTokenS& t : kStream) got += c.f->filter_token(c.f, &t) ? '1' : '0';
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Reset through the composite reaches both state filters.
  const FQelsdkTokenS subject = T(THESUBJECT), body0 = T(THEBODY), word = T(THELatinBasic);
  compositefilter_init(&orSB, &subj.base, &body.base, FBiLogFunc_Or);
  subj.base.filter_token(&subj.base, &subject);
  body.base.filter_token(&body.base, &body0);
  orSB.base.reset_state(&orSB.base);
  EXPECT_EQ(subj.inSubj, 0);
  EXPECT_EQ(body.inBody, 0);
  EXPECT_EQ(orSB.base.filter_token(&orSB.base, &word), 0);
  // Null arguments are rejected, not dereferenced.
  EXPECT_EQ(truefilter_filter_token(&yes.base, nullptr), 0);
  EXPECT_EQ(subjfilter_filter_token(nullptr, &word), 0);
  compositefilter_init(&bad, nullptr, &body.base, FBiLogFunc_Or);
  EXPECT_EQ(compositefilter_filter_token(&bad.base, &word), 0);
  invertfilter_init(&notSubj, nullptr);
  EXPECT_EQ(invertfilter_filter_token(&notSubj.base, &word), 0);
}

TEST(FuzzyFilters, MessagePartTrackerFollowsTheParts) {
  struct Step {
    int type;
    int part;  // after the item
  } const kSteps[] = {
      {THELatinBasic, FMsgPart_Header},  {THESUBJECT, FMsgPart_Subject},
      {THESUBJEND, FMsgPart_Header},     {THEPREAMBLE, FMsgPart_Preamble},
      {THEBODY, FMsgPart_Preamble},      {THEPREAMBLEEND, FMsgPart_Unknown},
      {THEBODY, FMsgPart_Body},          {THESUBJECT, FMsgPart_Body},
      {THERFC822START, FMsgPart_Body},   {THEBODYEND, FMsgPart_Unknown},
      {THERFC822START, FMsgPart_Header}, {THESUBJECT, FMsgPart_Subject},
  };
  FuzzyMessagePartFilter m;
  msgpartfilter_init(&m);
  EXPECT_EQ(m.base.type, FFilter_MsgPart);
  for (const Step& s : kSteps) {
    const FQelsdkTokenS t = T(s.type);
    EXPECT_EQ(msgpartfilter_filter_token(&m.base, &t), s.part) << "after type " << s.type;
  }
  EXPECT_EQ(m.RFC822_fl, 1u);
  const unsigned kCounters[FMsgPart_NumEl] = {2, 2, 1, 1};
  for (int p = 0; p < FMsgPart_NumEl; ++p) EXPECT_EQ(m.msg_part_counters[p], kCounters[p]) << p;
  m.base.reset_state(&m.base);
  EXPECT_EQ(m.msg_part, FMsgPart_Header);
  EXPECT_EQ(m.RFC822_fl, 0u);
  EXPECT_EQ(m.msg_part_counters[0], 1u);
  EXPECT_EQ(m.msg_part_counters[3], 0u);
}

// ---- handle: installed filters and defaults ----

Item Tok(int type, const std::string& text = "") { return Item{FLIB_QELSDK_TOKEN, type, text}; }

std::vector<Item> Message() {
  return {Tok(THELatinBasic, "Received"), Tok(THESUBJECT), Tok(THELatinBasic, "Hello"),
          Tok(THESUBJEND), Tok(THEBODY), Tok(THELatinBasic, "Dear"),
          Tok(THELatinBasic, "Friend"), Tok(THEBODYEND), Tok(THEOF)};
}

// Digest text and FullExtended word counts (Header, Subject, Body) of one
// calculation over Message().
struct Outcome {
  std::string digest;
  uint32_t header, subject, body;
};
Outcome Calculate(FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
  EXPECT_EQ(fl_start_calculation(h, 0xFFFFFFFFu), FLIB_OK);
  fuzzy_test::Feed(h, Message());
  EXPECT_EQ(fl_finish_calculation(h), FLIB_OK);
  const FMResultS& r = fl_get_multi_results(h)->res_array[FMetric_FullExtended];
  const uint32_t* w = r.stats.amount_MP[FSToken_dictWord];
  return Outcome{std::string(r.digest, r.digest_len), w[FMsgPart_Header], w[FMsgPart_Subject],
                 w[FMsgPart_Body]};
}

PFFilterS NewSubj() {
  auto* f = static_cast<FuzzySubjFilter*>(std::malloc(sizeof(FuzzySubjFilter)));
  subjfilter_init(f);
  return &f->base;
}
PFFilterS NewBody() {
  auto* f = static_cast<FuzzyBodyFilter*>(std::malloc(sizeof(FuzzyBodyFilter)));
  bodyfilter_init(f);
  return &f->base;
}
PFFilterS* Array(std::initializer_list<PFFilterS> cells) {
  auto* a = static_cast<PFFilterS*>(std::malloc(cells.size() * sizeof(PFFilterS)));
  size_t i = 0;
  for (PFFilterS f : cells) a[i++] = f;
  return a;
}

// A root of the library's own filters is asked once per stretch between
// part markers; the same tree behind a pass-through filter of the caller's
// is asked about every token. Both must agree on every metric over a
// stream that enters and leaves subject, body, preamble and an attached
// message in many orders, with words to lower-case and service tokens.
struct PassThrough {
  FFilterS base;
  PFFilterS inner;
};
int PassThroughAccept(PFFilterS f, const FQelsdkTokenS* t) {
  PFFilterS inner = reinterpret_cast<PassThrough*>(f)->inner;
  return inner->filter_token(inner, t);
}
void PassThroughReset(PFFilterS f) {
  PFFilterS inner = reinterpret_cast<PassThrough*>(f)->inner;
  inner->reset_state(inner);
}

TEST(FuzzyHandleFilters, RootAskedPerStretchMatchesRootAskedPerToken) {
  const int kMarkers[] = {THESUBJECT,    THESUBJEND,     THEBODY, THEBODYEND, THEPREAMBLE,
                          THEPREAMBLEEND, THERFC822START, THERFC822END};
  std::mt19937 gen(58);
  std::vector<Item> stream;
  for (int i = 0; i < 3000; ++i) {
    const unsigned r = gen() % 10;
    if (r < 2) {
      stream.push_back(Tok(kMarkers[gen() % std::size(kMarkers)]));
    } else if (r == 2) {
      stream.push_back(Tok(THEDOMAIN, "host" + std::to_string(i) + ".example"));
    } else if (r == 3) {
      stream.push_back(Item{FLIB_QELSDK_TAG, 42, "TD"});
    } else if (r == 4) {
      stream.push_back(Tok(THEMSGID, "<Id" + std::to_string(i) + "@Example.COM>"));
    } else {
      stream.push_back(Tok(THELatinBasic, (gen() % 2 ? "W" : "w") + std::to_string(gen() % 50)));
    }
  }
  stream.push_back(Tok(THEOF));
  const auto digests = [&](FLIB_COMPILED_DIGESTFUNC_HANDLE h) {
    EXPECT_EQ(fl_start_calculation(h, 0xFFFFFFFFu), FLIB_OK);
    fuzzy_test::Feed(h, stream);
    EXPECT_EQ(fl_finish_calculation(h), FLIB_OK);
    std::string all;
    for (const FMResultS& r : fl_get_multi_results(h)->res_array) {
      all += std::string(r.digest, r.digest_len) + " " + std::to_string(r.quality) + "\n";
    }
    return all;
  };
  for (const char* expr : {"filter_subject;filter_body", "filter_subject;~filter_body",
                           "~(filter_subject;filter_body)", "filter_body&&~filter_subject",
                           "(filter_body|~filter_subject);filter_subject"}) {
    FLIB_COMPILED_DIGESTFUNC_HANDLE own = nullptr, wrapped = nullptr;
    ASSERT_EQ(fl_calculation_init(&own, (std::string("(") + expr + ")|md5").c_str()), FLIB_OK)
        << expr;
    ASSERT_EQ(fl_calculation_init(&wrapped, "md5"), FLIB_OK);
    PFFilterS* cells = nullptr;
    size_t n = 0;
    ASSERT_EQ(fl_construct_filter_from_in_string(expr, std::strlen(expr), &cells, &n), 0) << expr;
    auto* pass = static_cast<PassThrough*>(std::malloc(sizeof(PassThrough)));
    pass->base = FFilterS{FFilter_Base, PassThroughAccept, PassThroughReset};
    pass->inner = cells[0];
    auto* withPass = static_cast<PFFilterS*>(std::malloc((n + 1) * sizeof(PFFilterS)));
    withPass[0] = &pass->base;
    for (size_t i = 0; i < n; ++i) withPass[i + 1] = cells[i];
    std::free(cells);
    ASSERT_EQ(fl_set_calc_ctxfilters(wrapped, withPass, n + 1), FLIB_OK);
    const std::string want = digests(wrapped);
    EXPECT_NE(want.find_first_not_of(" 0\n"), std::string::npos) << expr << ": nothing hashed";
    EXPECT_EQ(digests(own), want) << expr;
    // A second message on the same handles starts from fresh filter state.
    EXPECT_EQ(digests(own), want) << expr;
    fl_done(own);
    fl_done(wrapped);
  }
}

// A scanner token handed over whole must give what the host gets by
// lower-casing it with qelsdk_lower_token first: the same digests, item
// counts and qualities (a word weighs its lower-cased length). The stream
// mixes plain and capitalised ASCII, letters whose lower-case form is
// longer or shorter (dotted capital I, the Kelvin sign, U+023A), capital
// sigma, words past the 1,023-byte limit, a text that starts with NUL and
// types that are not lower-cased.
TEST(FuzzyHandle, ScannerTokenMatchesLowerCasingFirst) {
  const std::vector<std::string> pieces = {"a", "Q", "7", "\xC3\x84", "\xC3\xA9", "\xC4\xB0",
                                           "\xE2\x84\xAA", "\xC8\xBA", "\xCE\xA3", "\xD0\x96",
                                           "\xE4\xB8\x80", "\xFF"};
  const int kWordTypes[] = {THELatinBasic, THEWORD, THEXWORD, THEDOMAIN, THEMSGID, THEPHONE};
  const int kMarkers[] = {THESUBJECT, THESUBJEND, THEBODY, THEBODYEND};
  std::mt19937 gen(78);
  std::vector<Item> stream;
  for (int i = 0; i < 4000; ++i) {
    const unsigned r = gen() % 20;
    if (r == 0) {
      stream.push_back(Tok(kMarkers[gen() % std::size(kMarkers)]));
      continue;
    }
    std::string text;
    const size_t len = r == 1 ? 1000 + gen() % 100 : 1 + gen() % 12;
    while (text.size() < len) text += pieces[gen() % pieces.size()];
    if (r == 2) text[0] = '\0';
    stream.push_back(Tok(kWordTypes[gen() % std::size(kWordTypes)], text));
  }
  stream.push_back(Tok(THEOF));
  const auto results = [&](bool whole) {
    FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
    EXPECT_EQ(fl_calculation_init(&h, "((filter_subject;filter_body)|md5)"), FLIB_OK);
    EXPECT_EQ(fl_start_calculation(h, 0xFFFFFFFFu), FLIB_OK);
    for (const Item& it : stream) {
      const int len = static_cast<int>(it.text.size());
      if (whole) {
        fl_process_scanner_token(h, it.type, it.text.data(), len);
        continue;
      }
      char lowered[1024];
      size_t n = sizeof lowered;
      if (len > 0 && qelsdk_lower_token(it.type, it.text.data(), it.text.size(), lowered, &n) == 0 &&
          n > 0) {
        fl_process_token(h, it.type, lowered, static_cast<int>(n));
      } else {
        fl_process_token(h, it.type, it.text.data(), len);
      }
    }
    EXPECT_EQ(fl_finish_calculation(h), FLIB_OK);
    std::string all;
    for (const FMResultS& r : fl_get_multi_results(h)->res_array) {
      all += std::string(r.digest, r.digest_len) + " " + std::to_string(r.quality);
      for (int c = 0; c < FSToken_NumEl; ++c) all += " " + std::to_string(r.stats.quality[c]);
      all += "\n";
    }
    fl_done(h);
    return all;
  };
  const std::string want = results(false);
  EXPECT_NE(want.find_first_not_of(" 0\n"), std::string::npos) << "nothing hashed";
  EXPECT_EQ(results(true), want);
}

TEST(FuzzyHandleFilters, InstalledFiltersMatchCompiledOnes) {
  FLIB_COMPILED_DIGESTFUNC_HANDLE compiled = nullptr, built = nullptr;
  ASSERT_EQ(fl_calculation_init(&compiled, "filter_subject;~filter_body"), FLIB_OK);
  ASSERT_EQ(fl_calculation_init(&built, "md5"), FLIB_OK);
  const Outcome want = Calculate(compiled);
  EXPECT_EQ(want.header, 1u);
  EXPECT_EQ(want.subject, 1u);
  EXPECT_EQ(want.body, 0u);

  // The same function built by hand: root first, operands in later cells.
  PFFilterS subj = NewSubj(), body = NewBody();
  PFFilterS notBody = fl_create_invert_filter(body);
  PFFilterS root = fl_create_composite_filter(subj, notBody, FBiLogFunc_Or);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(fl_set_calc_ctxfilters(built, Array({root, notBody, body, subj}), 4), FLIB_OK);
  const Outcome got = Calculate(built);
  EXPECT_EQ(got.digest, want.digest);
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.subject, want.subject);
  EXPECT_EQ(got.body, want.body);
  // State of the installed filters is reset at every start.
  const Outcome again = Calculate(built);
  EXPECT_EQ(again.digest, want.digest);

  // An empty installation lets no token through; so does a null root cell.
  ASSERT_EQ(fl_set_calc_ctxfilters(built, nullptr, 0), FLIB_OK);
  EXPECT_EQ(Calculate(built).digest, "");
  ASSERT_EQ(fl_set_calc_ctxfilters(built, Array({nullptr, fl_create_true_filter()}), 2), FLIB_OK);
  EXPECT_EQ(Calculate(built).digest, "");
  ASSERT_EQ(fl_set_calc_ctxfilters(built, Array({fl_create_true_filter()}), 1), FLIB_OK);
  EXPECT_EQ(Calculate(built).header, 1u);
  EXPECT_EQ(fl_set_calc_ctxfilters(nullptr, nullptr, 0), FLIB_ERR_NULL_POINTER);

  // A compiled array installs like the handle's own compilation; only
  // `length` bytes are read (the trailing "x" would not lex).
  PFFilterS* cells = reinterpret_cast<PFFilterS*>(1);
  size_t n = 99;
  ASSERT_EQ(fl_construct_filter_from_in_string("filter_subject;~filter_body|md5x", 31, &cells, &n),
            0);
  ASSERT_EQ(n, 4u);
  ASSERT_EQ(fl_set_calc_ctxfilters(built, cells, n), FLIB_OK);
  EXPECT_EQ(Calculate(built).digest, want.digest);
  for (const char* bad : {"", "filter_subject;", "(filter_body"}) {
    cells = reinterpret_cast<PFFilterS*>(1);
    n = 99;
    EXPECT_EQ(fl_construct_filter_from_in_string(bad, std::strlen(bad), &cells, &n), -1) << bad;
    EXPECT_EQ(cells, nullptr) << bad;
    EXPECT_EQ(n, 0u) << bad;
  }
  EXPECT_EQ(fl_construct_filter_from_in_string(nullptr, 3, &cells, &n), -1);
  EXPECT_EQ(fl_construct_filter_from_in_string("md5", 3, nullptr, &n), -1);

  EXPECT_EQ(fl_create_invert_filter(nullptr), nullptr);
  EXPECT_EQ(fl_create_composite_filter(subj, nullptr, FBiLogFunc_And), nullptr);
  EXPECT_EQ(fl_create_composite_filter(subj, subj, FBiLogFunc_Unknown), nullptr);
  fl_done(compiled);
  fl_done(built);
}

// Bracket nesting is bounded: the deepest allowed expression compiles, one
// level more is a syntax error, and a very deep one fails the same way
// instead of running the thread out of stack.
TEST(FuzzyHandleFilters, BracketNestingIsBounded) {
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "filter_subject&&(";
    text += "filter_body";
    text.append(static_cast<size_t>(depth), ')');
    return text;
  };
  const struct {
    int depth;
    int want;
  } cases[] = {{1, 0}, {128, 0}, {129, -1}, {200000, -1}};
  for (const auto& c : cases) {
    const std::string text = nested(c.depth);
    PFFilterS* cells = nullptr;
    size_t n = 0;
    EXPECT_EQ(fl_construct_filter_from_in_string(text.data(), text.size(), &cells, &n), c.want)
        << "depth " << c.depth;
    if (c.want == 0) {
      EXPECT_EQ(n, static_cast<size_t>(2 * c.depth + 1)) << "depth " << c.depth;
      for (size_t i = 0; i < n; ++i) std::free(cells[i]);
      std::free(cells);
    } else {
      EXPECT_EQ(cells, nullptr);
    }
  }
}

TEST(FuzzyHandleFilters, InitDefaultsRestoresAUsedHandle) {
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
  ASSERT_EQ(fl_calculation_init(&h, "filter_subject"), FLIB_OK);
  FTokenQWS w{{9, 9, 9, 9, 9, 9}};
  ASSERT_EQ(fl_set_token_quality_weights(h, &w), FLIB_OK);
  fl_set_content_quality_threshold(h, FMetric_BP, 1);
  ASSERT_EQ(fl_set_action(h, FAction_Filter), FLIB_OK);
  ASSERT_EQ(fl_set_action(h, FAction_Calculate), FLIB_OK);
  EXPECT_EQ(Calculate(h).subject, 1u);  // results with buffers are held now
  fl_set_metric_mask(h, 1u << FMetric_FullMd5);

  ASSERT_EQ(fl_init_defaults(h), FLIB_OK);
  EXPECT_EQ(fl_get_action(h), FAction_Calculate);
  EXPECT_NE(fl_is_metric_active(h, FMetric_BodyShingles), 0);
  FTokenQWS got{};
  ASSERT_EQ(fl_get_token_quality_weights(h, &got), FLIB_OK);
  const unsigned kWeights[FSToken_NumEl] = {1, 6, 8, 10, 4, 3};
  const FContentQT kThresholds[FMetric_NumEls] = {30, 50, 600, 100, 50, 100, 100};
  for (int c = 0; c < FSToken_NumEl; ++c) EXPECT_EQ(got.stat_token_qw[c], kWeights[c]) << c;
  for (int m = 0; m < FMetric_NumEls; ++m) {
    EXPECT_EQ(fl_get_content_quality_threshold(h, m), kThresholds[m]) << m;
    EXPECT_EQ(fl_get_multi_results(h)->res_array[m].digest, nullptr) << m;
  }
  // The true filter again: every part's words reach the metrics.
  const Outcome o = Calculate(h);
  EXPECT_EQ(o.header, 1u);
  EXPECT_EQ(o.subject, 1u);
  EXPECT_EQ(o.body, 2u);
  EXPECT_EQ(fl_init_defaults(nullptr), FLIB_ERR_NULL_POINTER);
  fl_done(h);
}

// Hosts bind these by name from the shared library.
TEST(FuzzyHandleFilters, SharedLibraryExportsTheBuildingBlocks) {
  const std::string path = std::string(ORLINDE_BINARY_DIR) + "/liborlinde.so";
  void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) GTEST_SKIP() << "liborlinde.so not built: " << dlerror();
  for (const char* name :
       {"fl_init_list", "fl_end_list_item", "fl_is_item_in_list", "fl_list_size",
        "fl_get_list_item_by_index", "fl_insert_data_to_list", "fl_insert_data_to_list_after",
        "fl_insert_data_to_list_before", "fl_remove_item_from_list", "fl_clear_list",
        "fl_add_to_stat", "fl_sort_stat", "fl_free_raw_stat_data", "fl_init_defaults",
        "fl_set_calc_ctxfilters", "fl_construct_filter_from_in_string", "fl_create_true_filter", "fl_create_invert_filter",
        "fl_create_composite_filter", "truefilter_init", "falsefilter_init", "invertfilter_init",
        "compositefilter_init", "subjfilter_init", "bodyfilter_init", "msgpartfilter_init",
        "truefilter_filter_token", "falsefilter_filter_token", "basefilter_reset_state",
        "invertfilter_filter_token", "invertfilter_reset_state", "compositefilter_filter_token",
        "compositefilter_reset_state", "subjfilter_filter_token", "subjfilter_reset_state",
        "bodyfilter_filter_token", "bodyfilter_reset_state", "msgpartfilter_filter_token",
        "msgpartfilter_reset_state", "fl_get_metric_token", "fl_parse_metric_tokens",
        "fl_free_raw_token_data", "fl_print_token_list", "fl_is_equal_lists",
        "fl_find_open_bracket", "fl_find_close_pair_bracket", "fl_remove_enclosing_brackets",
        "fl_remove_md5_tail", "fl_find_first_empty_cell", "fl_create_filter",
        "fl_convert_all_filters", "fl_fold_all_not", "fl_fold_all_bi_log_func",
        "fl_fold_list"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name << " is not exported";
  }
  dlclose(lib);
}

}  // namespace
