// The step runner's whole-number settings from the environment.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

// The whole text must be a number from 0 up: surrounding spaces, signs, fractions and values too
// large for 64 bits all give the default 7. "0" is a value of its own and is kept. A nullptr
// stands for an unset variable.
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

// Fractions are allowed here, so "0.5" gives 524288 bytes. Unlike the setting above, "0" falls
// back to the default of 64 MiB, as does "1e400", which overflows a double.
TEST(ConfigRunnerSettings, LogCapInMegabytesOrTheDefault) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, 64 * kMiB}, {"", 64 * kMiB}, {"2", 2 * kMiB},
                                                   {"0.5", kMiB / 2}, {"0", 64 * kMiB}, {"-1", 64 * kMiB},
                                                   {"1e400", 64 * kMiB}, {"2 ", 64 * kMiB}, {"big", 64 * kMiB}}) {
    EXPECT_EQ(config::LogMaxBytesSetting(c.text), c.expected) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
