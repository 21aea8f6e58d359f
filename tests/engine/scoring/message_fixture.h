// Test helper: an engine initialised on the test configuration directory
// that scripts/build_rule_files.py makes from tests/data/rules/testconf.rules,
// and message objects bound to it.
#ifndef ORLINDE_TESTS_ENGINE_SCORING_MESSAGE_FIXTURE_H_
#define ORLINDE_TESTS_ENGINE_SCORING_MESSAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "engine/core/rule_files_util.h"
#include "scoring/olmessage.h"

namespace orlinde_test {

class MessageFixture : public ::testing::Test {
 protected:
  // Options given to the engine before it initialises (name, value).
  virtual std::vector<std::pair<std::string, std::string>> engineOptions() const { return {}; }
  // The readable rule source the configuration directory is built from.
  virtual std::string ruleSource() const { return TestRuleSource(); }

  void SetUp() override {
    ASSERT_FALSE(BuildRuleFiles(ruleSource(), dir.path()).empty());
    engine = std::make_unique<Orlinde::OLEngine>(dir.path());
    engine->ruleCopies().retryDelay_ms = 1;
    for (const auto& [name, value] : engineOptions()) {
      ASSERT_EQ(engine->setOption(name.c_str(), value.c_str(), true), 0) << name;
    }
    ASSERT_EQ(engine->initialize(), 0);
  }
  void TearDown() override { engine.reset(); }

  std::unique_ptr<Orlinde::OLMessage> newMessage() {
    return std::make_unique<Orlinde::OLMessage>(*engine);
  }

  TempDir dir{"orlinde_message"};
  std::unique_ptr<Orlinde::OLEngine> engine;
};

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_SCORING_MESSAGE_FIXTURE_H_
