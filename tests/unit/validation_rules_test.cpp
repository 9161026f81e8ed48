/*
 * Checks which request values the validator accepts and how it reports the rest. The structs here
 * describe themselves through kName and a kFields tuple, and hold no rules of their own; the
 * fixture calls http::ValidatorInit before each test. Failures come back as a list of path, rule
 * and parameter, the path joining kName and field name. The last test goes through the body parser
 * instead of calling the validator directly.
 */
#include <gtest/gtest.h>

#include "http/binding.hpp"
#include "http/validation.hpp"

namespace {

// The tests fill these request structs by position, so changing the order of members would
// silently put values into other fields of the same type.
struct UserLoginRequest {
  std::string Username;
  std::string Password;
  static constexpr std::string_view kName = "UserLoginRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Username", &UserLoginRequest::Username),
                                                  http::Field("Password", &UserLoginRequest::Password));
};

struct CreateEquipmentDocumentationRequest {
  std::string StockItemId;
  std::uint8_t Type = 0;
  std::string Title;
  // A JSON value, not a string, so that a missing value (null) can be told from an empty array.
  nlohmann::json Notes;
  static constexpr std::string_view kName = "CreateEquipmentDocumentationRequest";
  static constexpr auto kFields = std::make_tuple(
      http::Field("StockItemId", &CreateEquipmentDocumentationRequest::StockItemId),
      http::Field("Type", &CreateEquipmentDocumentationRequest::Type),
      http::Field("Title", &CreateEquipmentDocumentationRequest::Title),
      http::Field("Notes", &CreateEquipmentDocumentationRequest::Notes));
};

struct AddNotificationRequest {
  std::uint8_t Type = 0;
  std::vector<std::string> UserIds;
  std::string Title;
  static constexpr std::string_view kName = "AddNotificationRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Type", &AddNotificationRequest::Type),
                                                  http::Field("UserIds", &AddNotificationRequest::UserIds),
                                                  http::Field("Title", &AddNotificationRequest::Title));
};

// Its kName differs from the C++ type name. Page stays at 0 in the test, a value that a required
// rule would reject.
struct PageLike {
  int Page = 0;
  static constexpr std::string_view kName = "PageQuery";
  static constexpr auto kFields = std::make_tuple(http::Field("Page", &PageLike::Page));
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ValidationTest : public ::testing::Test {
 protected:
  // Runs once per test within one process, so ValidatorInit has to tolerate repeated calls.
  void SetUp() override { http::ValidatorInit(); }
};

TEST_F(ValidationTest, UsernameLengthCountsCharacters) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"a", false},
                                         {"ab", true},
                                         {std::string(20, 'x'), true},
                                         {std::string(21, 'x'), false},
                                         {Repeat("\xC3\xA9", 20), true},  // 40 bytes, 20 characters
                                         {Repeat("\xC3\xA9", 21), false}}) {
    // The password is always filled in, so the user name alone decides the result.
    UserLoginRequest r{c.name, "pw"};
    EXPECT_EQ(http::ValidateStruct(r).empty(), c.ok) << c.name;
  }
  UserLoginRequest tooLong{std::string(21, 'x'), ""};
  auto errs = http::ValidateStruct(tooLong);
  // Errors follow the field order. The third member is the rule's parameter; required has none,
  // which leaves the space before the closing brace in the formatted text.
  std::vector<http::ErrorResponse> want = {{"UserLoginRequest.Username", "max", "20"},
                                           {"UserLoginRequest.Password", "required", ""}};
  EXPECT_EQ(errs, want);
  EXPECT_EQ(http::FormatErrors(errs), "[{UserLoginRequest.Username max 20} {UserLoginRequest.Password required }]");
  UserLoginRequest empty;
  EXPECT_EQ(http::ValidateStruct(empty).size(), 3u);  // required and min of Username, required of Password
}

// Only ASCII digits count: signs and surrounding spaces fail, and so does \xD9\xA1, the
// Arabic-Indic digit one. Leading zeros are fine because the id stays a string.
TEST_F(ValidationTest, NumericStringTable) {
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"007", true}, {"123", true}, {"12a", false}, {" 12", false}, {"12 ", false}, {"", false},
           {"-1", false}, {"+1", false}, {"\xD9\xA1", false}, {"   ", false}}) {
    CreateEquipmentDocumentationRequest r{id, 1, "t", nlohmann::json::array()};
    auto errs = http::ValidateStruct(r);
    EXPECT_EQ(errs.empty(), ok) << "'" << id << "'";
  }
}

// The required rule treats a number's zero value as missing, so Type cannot be 0. For Notes, null
// fails while an empty array passes.
TEST_F(ValidationTest, TypeZeroFailsRequiredAndNotesMustBePresent) {
  CreateEquipmentDocumentationRequest r{"1", 0, "t", nlohmann::json()};
  auto errs = http::ValidateStruct(r);
  std::vector<http::ErrorResponse> want = {{"CreateEquipmentDocumentationRequest.Type", "required", ""},
                                           {"CreateEquipmentDocumentationRequest.Notes", "required", ""}};
  EXPECT_EQ(errs, want);
  r.Type = 1;
  r.Notes = nlohmann::json::array();
  EXPECT_TRUE(http::ValidateStruct(r).empty());
  // One character too many for the title; everything else is valid, so exactly one error is left.
  r.Title = std::string(61, 't');
  EXPECT_EQ(http::ValidateStruct(r).size(), 1u);
}

TEST_F(ValidationTest, NotificationTitle255) {
  // The empty UserIds list passes, so only the title's length matters: 255 characters are
  // accepted, 256 are not.
  AddNotificationRequest r{1, {}, std::string(255, 'n')};
  EXPECT_TRUE(http::ValidateStruct(r).empty());
  r.Title += "n";
  auto errs = http::ValidateStruct(r);
  // Stops the test here if the list is empty, as errs[0] below would then be out of range.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (http::ErrorResponse{"AddNotificationRequest.Title", "max", "255"}));
}

TEST_F(ValidationTest, UnregisteredRecordsNeverFail) {
  PageLike p;
  EXPECT_TRUE(http::ValidateStruct(p).empty());
}

TEST_F(ValidationTest, LoginBodyAsPlainTextIsRefused) {
  http::Request r;
  r.headers.emplace_back("Content-Type", "text/plain");
  // The body is well-formed JSON, so the content type is what gets it refused. The message is that
  // of a parse failure, not a list of broken rules.
  r.body = R"({"Username":"anna","Password":"x"})";
  UserLoginRequest req;
  auto st = http::BodyParserHelper(r, req);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Failed to parse body");
}

}  // namespace
