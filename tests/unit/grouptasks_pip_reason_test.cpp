/*
 * Checks that a failed pip run is reduced to the one line that best tells why, taken from its
 * output or else from the process error.
 */
#include <string>

#include <gtest/gtest.h>

#include "grouptasks/pip.hpp"

namespace {

TEST(PipFailureReason, OneLineThatSaysWhy) {
  struct Case {
    std::string output;
    std::string error;
    std::string reason;
  } cases[] = {
      // pip's last error line wins over the hints after it (Debian's refusal of a system install).
      {"error: externally-managed-environment\n\n\xC3\x97 This environment is externally managed\n"
       "hint: See PEP 668 for the detailed specification.\n",
       "exit status 1", "error: externally-managed-environment"},
      {"Looking in links: /w\nERROR: Could not find a version that satisfies the requirement x\n"
       "ERROR: No matching distribution found for x\n\n",
       "exit status 1", "ERROR: No matching distribution found for x"},
      {"Collecting x\n  Traceback ...\nKeyboardInterrupt  \n", "exit status 2", "KeyboardInterrupt"},
      {"", "signal: killed", "signal: killed"},
      {" \n\n", "exit status 1", "exit status 1"},
  };
  // Without an error line, the last line that is not blank is taken with its trailing blanks
  // removed; output of blanks alone falls back to the process error.
  for (const auto& c : cases) EXPECT_EQ(grouptasks::PipFailureReason(c.output, c.error), c.reason) << c.output;
}

}  // namespace
