/*
 * Checks how request bodies, query strings and route parameters are bound to structs. Each struct
 * lists its fields in kFields, and the binder matches incoming keys against those names. ParseBody
 * and BindJson are called directly where the bound values matter, while the helper functions are
 * also checked for the fixed message they give when parsing or validation fails.
 */
#include <gtest/gtest.h>

#include "http/binding.hpp"
#include "http/paging.hpp"

namespace {

// Stands at namespace scope because a local class cannot have static data members. kFields has to
// come after the members it points to.
struct UserLoginRequest {
  std::string Username;
  std::string Password;
  static constexpr std::string_view kName = "UserLoginRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Username", &UserLoginRequest::Username),
                                                  http::Field("Password", &UserLoginRequest::Password));
};

// One member for each kind of value under test. The defaults matter: a member that was not bound
// keeps them.
struct AllTypes {
  std::string S;
  int I = 0;
  std::int64_t L = 0;
  std::uint8_t U8 = 0;
  std::uint64_t U64 = 0;
  bool B = false;
  double D = 0;
  nlohmann::json J;
  std::vector<std::string> List;
  std::optional<int> Opt;
  static constexpr std::string_view kName = "AllTypes";
  static constexpr auto kFields = std::make_tuple(
      http::Field("S", &AllTypes::S), http::Field("I", &AllTypes::I), http::Field("L", &AllTypes::L),
      http::Field("U8", &AllTypes::U8), http::Field("U64", &AllTypes::U64), http::Field("B", &AllTypes::B),
      http::Field("D", &AllTypes::D), http::Field("J", &AllTypes::J), http::Field("List", &AllTypes::List),
      http::Field("Opt", &AllTypes::Opt));
};

// Builds the least a body parser needs: method, Content-Type header and text.
http::Request Body(std::string contentType, std::string body) {
  http::Request r;
  r.method = "POST";
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

class BindingTest : public ::testing::Test {
 protected:
  // Runs before each test, since the helpers validate what they have bound.
  void SetUp() override { http::ValidatorInit(); }
};

// Neither the charset parameter, the unknown key "x" nor the different case of the keys may get in
// the way.
TEST_F(BindingTest, JsonKeysMatchWithoutCase) {
  UserLoginRequest req;
  auto st = http::BodyParserHelper(Body("application/json; charset=utf-8", R"({"username":"anna","PASSWORD":"cGFzcw==","x":1})"), req);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(req.Username, "anna");
  EXPECT_EQ(req.Password, "cGFzcw==");
}

TEST_F(BindingTest, JsonBindsEveryMemberType) {
  AllTypes t;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show as 9007199254740992. The u8 and u64 values are the largest their types allow.
  auto st = http::ParseBody(Body("application/json", R"({"s":"x","i":-5,"l":9007199254740993,"u8":255,
      "u64":18446744073709551615,"b":true,"d":1.5,"j":[{"a":"b"}],"list":["p","q"],"opt":7})"), t);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(t.S, "x");
  EXPECT_EQ(t.I, -5);
  EXPECT_EQ(t.L, 9007199254740993);
  EXPECT_EQ(t.U8, 255);
  EXPECT_EQ(t.U64, 18446744073709551615u);
  EXPECT_TRUE(t.B);
  EXPECT_EQ(t.D, 1.5);
  EXPECT_EQ(t.J, nlohmann::json::parse(R"([{"a":"b"}])"));
  EXPECT_EQ(t.List, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(t.Opt, 7);
}

TEST_F(BindingTest, JsonFailures) {
  // In order: blank text, a root that is no object, values of the wrong type or just out of range
  // (2147483648 is one above the int maximum), invalid UTF-8, a missing brace, extreme nesting,
  // and a content type that is unsupported or empty. They must all end in the same message.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", ""},
      {"application/json", "   "},
      {"application/json", "[1,2]"},
      {"application/json", "\"text\""},
      {"application/json", "{\"i\":\"5\"}"},
      {"application/json", "{\"i\":1.5}"},
      {"application/json", "{\"i\":2147483648}"},
      {"application/json", "{\"u8\":256}"},
      {"application/json", "{\"u8\":-1}"},
      {"application/json", "{\"u64\":-1}"},
      {"application/json", "{\"s\":5}"},
      {"application/json", "{\"b\":\"true\"}"},
      {"application/json", "{\"list\":[1]}"},
      {"application/json", "{\"s\":\"a\xFF\"}"},
      {"application/json", "{\"s\":\"x\""},
      {"application/json", std::string(100000, '[') + std::string(100000, ']')},
      {"text/plain", R"({"s":"x"})"},
      {"", R"({"s":"x"})"},
  };
  for (const auto& [ct, body] : cases) {
    // A new target for each case keeps values bound by an earlier one out of the next.
    AllTypes t;
    auto st = http::BodyParserHelper(Body(ct, body), t);
    ASSERT_FALSE(st.has_value()) << ct << " " << body.substr(0, 40);
    EXPECT_EQ(st.error().message, "Failed to parse body");
  }
}

TEST_F(BindingTest, DeepButBoundedJsonIsAccepted) {
  AllTypes t;
  // 500 nested arrays must pass, whereas the 100000 in JsonFailures are refused.
  std::string deep = "{\"j\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(http::ParseBody(Body("application/json", deep), t).has_value());
  // Brackets inside strings do not count towards the depth.
  std::string inString = "{\"s\":\"" + std::string(10000, '[') + "\"}";
  ASSERT_TRUE(http::ParseBody(Body("application/json", inString), t).has_value());
  EXPECT_EQ(t.S.size(), 10000u);
}

TEST_F(BindingTest, JsonNullLeavesMembersUnchanged) {
  AllTypes t;
  t.S = "keep";
  // Null counts as "not given": the text stays, and the optional remains empty.
  ASSERT_TRUE(http::BindJson(nlohmann::json::parse(R"({"S":null,"Opt":null})"), t).has_value());
  EXPECT_EQ(t.S, "keep");
  EXPECT_FALSE(t.Opt.has_value());
}

TEST_F(BindingTest, FormAndXmlBodies) {
  AllTypes t;
  // In form text "+" is a space and %21 is "!", so s becomes "a b!". Repeated keys add to a list
  // even when their case differs, and an empty number is accepted, leaving 0.
  auto st = http::ParseBody(Body("application/x-www-form-urlencoded", "s=a+b%21&i=42&list=x&LIST=y&b=1&u8=&d=2.5"), t);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(t.S, "a b!");
  EXPECT_EQ(t.I, 42);
  EXPECT_EQ(t.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(t.B);
  EXPECT_EQ(t.U8, 0);
  EXPECT_EQ(t.D, 2.5);

  UserLoginRequest x;
  // Element names match without case too; &amp; is decoded, and a CDATA section is taken
  // literally, so its "<" opens no element.
  ASSERT_TRUE(http::ParseBody(Body("application/xml", "<UserLoginRequest><username>bob &amp; co</username>"
                                                      "<Password><![CDATA[p<w]]></Password></UserLoginRequest>"),
                              x)
                  .has_value());
  EXPECT_EQ(x.Username, "bob & co");
  EXPECT_EQ(x.Password, "p<w");

  UserLoginRequest m;
  auto mp = Body("multipart/form-data; boundary=XyZ",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"Username\"\r\n\r\nmia\r\n--XyZ--\r\n");
  // Password is absent from this form and parsing still succeeds, so a missing field is no parse
  // error.
  ASSERT_TRUE(http::ParseBody(mp, m).has_value());
  EXPECT_EQ(m.Username, "mia");
}

TEST_F(BindingTest, TextConversionFailures) {
  // Text must convert completely and fit the type. "i=%zz" is a broken percent escape, "i= 5"
  // shows that blanks are not trimmed, and "yes" is no boolean although "1" is one.
  for (std::string q : {"i=abc", "i=1.5", "i=99999999999", "u8=256", "u8=-1", "b=yes", "d=x", "i=%zz", "i= 5"}) {
    AllTypes t;
    http::Request r;
    r.query = q;
    auto st = http::QueryParserHelper(r, t);
    ASSERT_FALSE(st.has_value()) << q;
    EXPECT_EQ(st.error().message, "Failed to parse query");
  }
}

TEST_F(BindingTest, PageQueryFromQueryString) {
  // The page is a signed 64-bit number: 3000000000 would not fit 32 bits, and both ends of the
  // range must arrive unclamped. Without a page key it is 0.
  for (auto [q, page] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 0},
           {"page=0", 0},
           {"page=3", 3},
           {"PAGE=2&x=1", 2},
           {"page=3000000000", 3000000000},
           {"page=9223372036854775807", INT64_MAX},
           {"page=-9223372036854775808", INT64_MIN}}) {
    http::PageQuery pq;
    http::Request r;
    r.query = q;
    ASSERT_TRUE(http::QueryParserHelper(r, pq).has_value()) << q;
    EXPECT_EQ(pq.Page, page) << q;
  }
}

TEST_F(BindingTest, ParamsAndValidationFailure) {
  UserLoginRequest req;
  http::Request r;
  r.params["username"] = "a";
  r.params["password"] = "x";
  auto st = http::ParamsParserHelper(r, req);
  ASSERT_FALSE(st.has_value());
  // The message names validation, not parsing, and the value bound before it remains in `req`. A
  // caller must therefore look at the status and not at the struct.
  EXPECT_EQ(st.error().message, "Failed to validate params");
  EXPECT_EQ(req.Username, "a");
}

}  // namespace
