// Tag-list detector: a recurring 15-tag window in a message with images.
#include <gtest/gtest.h>

#include <vector>

#include "content_type.h"
#include "qelsdk_tokens.h"

namespace {

// A 15-tag run with images, links and five distinct structural tags.
const std::vector<int> kRun = {QELSDK_TAG_TABLE, QELSDK_TAG_TR, QELSDK_TAG_TD, QELSDK_TAG_A,
                               QELSDK_TAG_IMG,   QELSDK_TAG_TD, QELSDK_TAG_A,  QELSDK_TAG_IMG,
                               QELSDK_TAG_TD,    QELSDK_TAG_P,  QELSDK_TAG_A,  QELSDK_TAG_TR,
                               QELSDK_TAG_TD,    QELSDK_TAG_BR, QELSDK_TAG_TR};

class TagList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(taglist_create(&t_), TagList_Ok); }
  void TearDown() override {
    EXPECT_EQ(taglist_destroy(&t_), TagList_Ok);
    EXPECT_EQ(t_, nullptr);
  }
  void Tags(const std::vector<int> &tags, int repeat = 1, int close = 0) {
    for (int r = 0; r < repeat; ++r)
      for (int tag : tags) ASSERT_EQ(taglist_html_tag_callback(t_, tag, "t", 1, close), TagList_Ok);
  }
  int Verdict() {
    int v = -1;
    EXPECT_EQ(taglist_get_verdict(t_, &v), TagList_Ok);
    return v;
  }
  TagListCtxPtr t_ = nullptr;
};

TEST_F(TagList, RecurringWindows) {
  struct Case {
    const char *name;
    int runs;
    int extra_images;  // IMG tags inside a non-structural context first
    int verdict;
  } const cases[] = {
      // Six runs: the first window recurs a sixth time; 12 images.
      {"six runs", 6, 0, 1},
      {"five runs", 5, 0, 0},
      // Images are counted apart from windows: five runs (10 images) and
      // then a sixth full run gives the hit.
      {"seven runs", 7, 0, 1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(taglist_reset(t_), TagList_Ok);
    Tags(kRun, c.runs);
    EXPECT_EQ(Verdict(), c.verdict) << c.name;
  }
}

TEST_F(TagList, FewImagesNoHit) {
  // The same window recurring, but only 9 images in the message: runs of a
  // window with one image each.
  std::vector<int> run = kRun;
  run[7] = QELSDK_TAG_B;  // one image per run
  Tags(run, 9);
  EXPECT_EQ(Verdict(), 0);  // 9 images
  Tags({QELSDK_TAG_IMG}, 1, /*close=*/1);  // a closing tag counts nothing
  EXPECT_EQ(Verdict(), 0);
  // A tenth image (outside the window list it would still count).
  Tags({QELSDK_TAG_IMG});
  EXPECT_EQ(Verdict(), 1);
}

TEST_F(TagList, WindowsThatNeverCount) {
  // Two distinct tags only (with IMG and A): never stored.
  std::vector<int> two;
  for (int i = 0; i < 15; ++i) two.push_back(i % 2 ? QELSDK_TAG_A : QELSDK_TAG_IMG);
  Tags(two, 10);
  EXPECT_EQ(Verdict(), 0);
  ASSERT_EQ(taglist_reset(t_), TagList_Ok);
  // Tags outside the structural list (SUB) do not enter the window, so
  // inserting them changes nothing.
  std::vector<int> with_sub;
  for (int tag : kRun) {
    with_sub.push_back(tag);
    with_sub.push_back(QELSDK_TAG_SUB);
  }
  Tags(with_sub, 6);
  EXPECT_EQ(Verdict(), 1);
  // After a reset the earlier message's windows no longer count.
  ASSERT_EQ(taglist_reset(t_), TagList_Ok);
  Tags(kRun, 3);
  EXPECT_EQ(Verdict(), 0);
  // Closing tags change nothing.
  Tags(kRun, 10, /*close=*/1);
  EXPECT_EQ(Verdict(), 0);
}

TEST(TagListNull, Arguments) {
  int v = 0;
  EXPECT_EQ(taglist_create(nullptr), TagList_Err);
  EXPECT_EQ(taglist_reset(nullptr), TagList_Err);
  EXPECT_EQ(taglist_html_tag_callback(nullptr, 1, "a", 1, 0), TagList_Err);
  EXPECT_EQ(taglist_get_verdict(nullptr, &v), TagList_Err);
  TagListCtxPtr none = nullptr;
  EXPECT_EQ(taglist_destroy(&none), TagList_Ok);
}

}  // namespace
