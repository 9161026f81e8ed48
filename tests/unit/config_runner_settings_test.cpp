// The step runner's whole-number settings from the environment.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

TEST(ConfigRunnerSettings, WholeNumbersOrTheDefault) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, 7}, {"", 7}, {"0", 0}, {"12", 12}, {"-1", 7},
                                                   {"1.5", 7}, {"3 ", 7}, {" 3", 7}, {"days", 7},
                                                   {"99999999999999999999", 7}}) {
    EXPECT_EQ(config::WholeNumberSetting("GROUPTASKS_KEEP_FAILED_DAYS", c.text, 7), c.expected)
        << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
