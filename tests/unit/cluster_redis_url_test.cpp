// REDIS_URL: the forms operators write, the ones refused, and the form that may be logged.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/redis.hpp"
#include "config/config.hpp"

namespace {

using cluster::ParseRedisUrl;

TEST(ClusterRedisUrl, ReadsHostPortPasswordAndDatabase) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string password;
    int db;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", 0, "redis://127.0.0.1:6379/0"},
      {"redis://cache.internal:6380/3", "cache.internal", 6380, "", 3, "redis://cache.internal:6380/3"},
      {"redis://:s3cret@10.0.0.5:6379/1", "10.0.0.5", 6379, "s3cret", 1, "redis://***@10.0.0.5:6379/1"},
      {"redis://default:p@ss:w@host/2", "host", 6379, "p@ss:w", 2, "redis://***@host:6379/2"},
      {"redis://host", "host", 6379, "", 0, "redis://host:6379/0"},
      {"redis://host:7000", "host", 7000, "", 0, "redis://host:7000/0"},
      {"redis://host:7000/", "host", 7000, "", 0, "redis://host:7000/0"},
      {"redis://", "127.0.0.1", 6379, "", 0, "redis://127.0.0.1:6379/0"},
  };
  for (const auto& c : cases) {
    auto a = ParseRedisUrl(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().message;
    EXPECT_EQ(a->Host, c.host) << c.url;
    EXPECT_EQ(a->Port, c.port) << c.url;
    EXPECT_EQ(a->Password, c.password) << c.url;
    EXPECT_EQ(a->Database, c.db) << c.url;
    EXPECT_EQ(a->Redacted(), c.redacted) << c.url;
  }
}

// Refused are another or missing scheme, ports that are not numbers or lie outside 1 to 65535, and
// databases that are not whole numbers from 0 up. The error text may reach a log, so it must not
// repeat the password.
TEST(ClusterRedisUrl, RefusesWhatItCannotReadWithoutShowingThePassword) {
  for (const std::string url : {"http://host:6379", "host:6379", "redis://:pw@host:0", "redis://:pw@host:70000",
                                "redis://:pw@host:port", "redis://:pw@host:6379/x", "redis://:pw@host:6379/-1"}) {
    auto a = ParseRedisUrl(url);
    ASSERT_FALSE(a) << url;
    EXPECT_EQ(a.error().message.find("pw"), std::string::npos) << a.error().message;
  }
}

TEST(ClusterRedisUrl, IsASettingOfTheEnvironmentOrEnvFileButNotOfTheTemplate) {
  // Stands in for the environment; the spaces around the value must be trimmed before it is
  // stored.
  auto lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == "REDIS_URL") return std::string(" redis://:pw@r:6379/0 ");
    return std::nullopt;
  };
  EXPECT_EQ(config::ConfigFromLookup(lookup).RedisUrl, "redis://:pw@r:6379/0");
  // An unset variable gives an empty string, not a default address.
  EXPECT_EQ(config::ConfigFromLookup([](std::string_view) { return std::nullopt; }).RedisUrl, "");
  EXPECT_EQ(std::string(config::kEnvTemplate).find("REDIS"), std::string::npos);
}

}  // namespace
