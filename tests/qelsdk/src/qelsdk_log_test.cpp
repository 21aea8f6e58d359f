// Logging of the C components: prefixes, levels, truncation, the host's
// functions and the system-log path (glibc syslog with LOG_PERROR).
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"

namespace {

// Shared by the host callbacks and the tests: each logged line lands here as a level and its
// finished text, in call order. SetUp empties it before each test.
std::vector<std::pair<int, std::string>> g_lines;
std::vector<std::string> g_events;

void HostVsyslog(int level, const char *format, va_list args) {
  // Larger than the longest line the tests expect, so a cut seen in g_lines comes from the logger
  // and not from vsnprintf stopping at this buffer's end.
  char buf[20000];
  vsnprintf(buf, sizeof(buf), format, args);
  g_lines.emplace_back(level, buf);
}
void HostOpen(const char *ident) { g_events.push_back(std::string("open:") + ident); }
void HostClose() { g_events.push_back("close"); }

class QelsdkLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_events.clear();
    qelsdk_set_syslog(HostOpen, HostClose, HostVsyslog);
    // The level is set without a handle and so outlasts the fixture object; TearDown puts this
    // value back so that one test's level does not leak into the next.
    saved_level_ = qelsdk_get_syslog_level();
  }
  void TearDown() override {
    qelsdk_syslog_level(saved_level_);
    qelsdk_set_syslog(nullptr, nullptr, nullptr);
  }
  int saved_level_ = QELSDK_LOG_ERROR;
};

TEST_F(QelsdkLog, PrefixesAndLevels) {
  // Level 5 is the highest in the table below, so no case is filtered out. The call also returns
  // the level now in force.
  EXPECT_EQ(qelsdk_syslog_level(5), 5);
  struct Case {
    // A plain function pointer works because the lambdas capture nothing.
    void (*emit)();
    int level;
    const char *text;
  } cases[] = {
      {[] { QELSDK_ERROR("src.c", "fn", 12, 5, 7, "x=%d", 3); }, 2,
       "[error (errno 5, specific err 7) at src.c:fn():12] x=3"},
      {[] { QELSDK_ERROR_ex(0, "a.c", "g", 1, 0, 1, "%s", "plain"); }, 2,
       "[error (errno 0, specific err 1) at a.c:g():1] plain"},
      {[] { QELSDK_WARN("w.c", "warnfn", 99, "%s %u", "warned", 4u); }, 3,
       "[warning at w.c:warnfn():99] warned 4"},
      {[] { QELSDK_INFO("i.c", "infofn", 7, "info"); }, 4, "[info at i.c:infofn():7] info"},
      {[] { QELSDK_DEBUG("d.c", "dbg", 8, "%d%%", 50); }, 5, "[debug at d.c:dbg():8] 50%"},
      {[] { qelsdk_assert_log("stat_hash", "shash_insert", 42, "pitem"); }, 1,
       "[assertion at stat_hash:shash_insert():42] for 'pitem'"},
      {[] { qelsdk_syslog(4, "raw %s", "line"); }, 4, "raw line"},
      {[] { qelsdk_syslog_ex(3, 0, "ex %d", 1); }, 3, "ex 1"},
  };
  for (const Case &c : cases) {
    g_lines.clear();
    c.emit();
    // Stops the test before g_lines[0] is read from an empty vector.
    ASSERT_EQ(g_lines.size(), 1u) << c.text;
    EXPECT_EQ(g_lines[0].first, c.level) << c.text;
    EXPECT_EQ(g_lines[0].second, c.text);
  }
}

TEST_F(QelsdkLog, DefaultLevelWritesOnlyAssertionsAndErrors) {
  qelsdk_syslog_level(QELSDK_LOG_ERROR);
  QELSDK_ERROR("f", "fn", 1, 0, 1, "error");
  QELSDK_WARN("f", "fn", 2, "warning");
  QELSDK_INFO("f", "fn", 3, "info");
  QELSDK_DEBUG("f", "fn", 4, "debug");
  qelsdk_assert_log("f", "fn", 5, "cond");
  // Lower numbers are more severe: the error (2) and the assertion (1) pass, in the order they
  // were emitted. With the level at 3 below, the warning (3) passes and the info line (4) does
  // not.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].first, 2);
  EXPECT_EQ(g_lines[1].first, 1);
  g_lines.clear();
  qelsdk_syslog_level(3);
  QELSDK_WARN("f", "fn", 2, "warning");
  QELSDK_INFO("f", "fn", 3, "info");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, "[warning at f:fn():2] warning");
}

TEST_F(QelsdkLog, CheckMacroLogsExpressionAndGoesOn) {
  int value = 3;
  EXPECT_EQ(QELSDK_CHECK("unit", value == 3), 1);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(QELSDK_CHECK("unit", value > 10), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  // Checked only up to the component name, since the function and line that follow change whenever
  // this test is edited.
  EXPECT_NE(g_lines[0].second.find("[assertion at unit:"), std::string::npos);
  EXPECT_NE(g_lines[0].second.find("for 'value > 10'"), std::string::npos) << g_lines[0].second;
}

TEST_F(QelsdkLog, LongMessagesAreCutAt8191Characters) {
  qelsdk_syslog_level(5);
  const std::string long_text(10000, 'a');
  QELSDK_WARN("f", "fn", 1, "%s", long_text.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  const std::string prefix = "[warning at f:fn():1] ";
  ASSERT_EQ(g_lines[0].second.substr(0, prefix.size()), prefix);
  // The limit covers the message alone: the 22-character prefix comes on top, giving 8213
  // characters in all.
  EXPECT_EQ(g_lines[0].second.size() - prefix.size(), 8191u);
}

TEST_F(QelsdkLog, HostOpenAndCloseReplaceTheSystemLog) {
  qelsdk_syslog_open("ident-x", 0, nullptr);
  qelsdk_syslog_close();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0], "open:ident-x");
  EXPECT_EQ(g_events[1], "close");
}

// Without host functions the lines go to glibc's syslog; LOG_PERROR copies
// each line to standard error, where the test reads it back.
TEST_F(QelsdkLog, SystemLogPathWritesThroughGlibcSyslog) {
  // Undoes the registration made in SetUp, which would otherwise send the lines to g_lines.
  qelsdk_set_syslog(nullptr, nullptr, nullptr);
  qelsdk_syslog_level(3);
  // Capture has to begin before the first line is logged and end after the last one.
  testing::internal::CaptureStderr();
  qelsdk_syslog_open("qelsdk-test", 1, nullptr);
  QELSDK_WARN("w.c", "fn", 5, "to syslog %d", 9);
  QELSDK_DEBUG("w.c", "fn", 6, "filtered");
  qelsdk_syslog_close();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("qelsdk-test"), std::string::npos) << err;
  EXPECT_NE(err.find("[warning at w.c:fn():5] to syslog 9"), std::string::npos) << err;
  // The level filter holds on this path too: debug is 5, above the 3 set here.
  EXPECT_EQ(err.find("filtered"), std::string::npos) << err;
}

}  // namespace
