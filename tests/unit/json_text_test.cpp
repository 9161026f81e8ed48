// JSON written as text (the profile answer) must be the text of the JSON value it replaces.
#include <gtest/gtest.h>

#include <string>

#include "realtime/presence.hpp"
#include "store/records.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

// Covers what an escaper treats differently: quotes, control bytes, DEL, multi-byte UTF-8 and
// invalid or cut sequences. The nul is added as a char because the literal passed to std::string
// would end at it.
const std::vector<std::string> kStrings = {
    "",
    "plain-ascii 0123 ~!@#$%^&*()",
    "quote \" and backslash \\",
    std::string("control \x01\x1F\t\n\r\b\f and nul ") + '\0' + " inside",
    "del \x7F",
    "utf-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
    "invalid \xC3 then \xFF\xFE and a cut \xE2\x82",
};

TEST(JsonText, StringsAreWrittenAsTheJsonValueWritesThem) {
  for (const auto& s : kStrings) {
    std::string direct;
    util::AppendJsonString(direct, s);
    // The reference is SafeDump, since nlohmann's dump with default settings throws on the invalid
    // UTF-8 in the last string.
    EXPECT_EQ(direct, util::SafeDump(nlohmann::json(s))) << s;
  }
}

TEST(JsonText, RecordsAndSessionListsAreWrittenAsTheirJsonValues) {
  util::Time at = util::FromLocal({2026, 12, 21, 14, 30, 45, 123});
  for (const auto& s : kStrings) {
    // The same string goes into several fields, and one time is set while the other is kZeroTime,
    // so both forms of a time are compared.
    store::UserApiKey key{.Id = s, .Token = "t", .UserId = s, .Name = s, .UsageCount = 18, .CreatedAt = at,
                          .LastUsed = util::kZeroTime};
    std::string direct;
    store::AppendJson(direct, key);
    EXPECT_EQ(direct, util::SafeDump(store::ToJson(key))) << s;
  }
  std::vector<realtime::UserSessionSocket> sessions;
  for (const auto& s : kStrings) sessions.push_back({s, s + "agent", realtime::kConnected, at, util::kZeroTime});
  // No session gives the empty list, one needs no separator, and the full list needs separators
  // between its elements.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, sessions.size()}) {
    std::vector<realtime::UserSessionSocket> some(sessions.begin(), sessions.begin() + static_cast<long>(n));
    std::string direct;
    realtime::AppendUserSessionsJson(direct, some);
    EXPECT_EQ(direct, util::SafeDump(realtime::UserSessionsToJson(some))) << n << " sessions";
  }
}

}  // namespace
