// Obfuscation scanner: pool, life cycle, chunking and token delivery.
#include <gtest/gtest.h>

#include <string>

#include "obf_fixture.h"

namespace {

using qelsdk_test::ObfHarness;

TEST(ObfScanner, Smoke) {
  ObfHarness h;
  ASSERT_EQ(h.Scan("visit example dot com today, call 555.l23.4567 now"), 0);
  for (auto &t : h.Texts()) printf("%s\n", t.c_str());
}

}  // namespace
