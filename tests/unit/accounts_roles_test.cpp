// Commands 21 and 22 repeat the received Body as the client wrote it.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "accounts/roles.hpp"

namespace accounts {
namespace {

using realtime::SentCmd;

TEST(ReceivedBodyFrame, CarriesTheReceivedTextByteForByte) {
  const std::string bodies[] = {
      R"({"RoleId":"r1","Direction":1.0})",
      R"({"RoleId":"r1","Direction":1e0})",
      R"({"RoleId":"r1","Direction":-1.50})",
      R"({"Direction":1,"RoleId":"r1"})",  // keys keep their order
      "{ \"RoleId\" : \"r1\",\n \"Direction\" : 10000000000000000000001 }",
      R"({"RoleId":"Überprüfung \u00fc","Direction":1})",
  };
  for (const auto& body : bodies) {
    auto frame = ReceivedBodyFrame(SentCmd::RoleMoved, body);
    ASSERT_TRUE(frame) << body;
    EXPECT_EQ(*frame, "{\"Cmd\":21,\"Body\":" + body + "}");
  }
  auto deleted = ReceivedBodyFrame(SentCmd::RoleDeleted, R"({"RoleId":"r1"})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, R"({"Cmd":22,"Body":{"RoleId":"r1"}})");
}

// Text that is no JSON object in valid UTF-8 is never sent on; the decoded Body goes out then.
TEST(ReceivedBodyFrame, RefusesTextThatIsNoJsonObject) {
  const std::string texts[] = {
      "",
      "  ",
      "null",
      "[1]",
      R"({"RoleId":"r1")",
      R"({"RoleId":"r1"} {"x":1})",
      "{\"RoleId\":\"\xff\"}",
      R"({"RoleId":"\ud800"})",
  };
  for (const auto& text : texts) EXPECT_FALSE(ReceivedBodyFrame(SentCmd::RoleMoved, text)) << text;
}

}  // namespace
}  // namespace accounts
