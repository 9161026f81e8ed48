/*
 * Checks the two directions in which a received message is handled as text. DecodeReceivedMessage
 * turns raw JSON into a command number, a body object and, where possible, the body's original
 * text, or returns an error whose message must not repeat the input. The Format functions turn
 * such a message into a debug line in the style of Go's printed values, with passwords hidden.
 * Most tests are tables of input and expected result, with limits on nesting, size and broken
 * UTF-8 tested apart.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realtime/envelope.hpp"

namespace {

using nlohmann::json;
using realtime::DecodeReceivedMessage;
using realtime::FormatGoFloat;
using realtime::FormatGoValue;
using realtime::FormatReceivedForDebug;
using realtime::ReceivedMessage;

// The text is the input; cmd and body are what decoding must give. The name only labels failures.
struct DecodeCase {
  std::string name;
  std::string text;
  int cmd;
  json body;
};

TEST(RealtimeEnvelopeDecode, AcceptedEnvelopes) {
  // The envelope keys match in any letter case, and repeats are applied in turn. A later Cmd
  // replaces the earlier one, but null leaves it alone, so 5 then null stays 5. Body objects merge
  // key by key: a=1, b=1 followed by b=2, c=3 gives a=1, b=2, c=3. A null Body, in contrast,
  // throws away what was collected. Missing keys give 0 and an empty object, never an error.
  const std::vector<DecodeCase> cases = {
      {"exact keys", R"({"Cmd":23,"Body":{"topic":"/users"}})", 23, {{"topic", "/users"}}},
      {"lower-case keys", R"({"cmd":24,"body":{"a":1}})", 24, {{"a", 1}}},
      {"mixed-case keys", R"({"cMD":2,"bODY":{}})", 2, json::object()},
      {"missing Cmd", R"({"Body":{"a":true}})", 0, {{"a", true}}},
      {"missing Body", R"({"cmd":24})", 24, json::object()},
      {"null Body", R"({"Cmd":7,"Body":null})", 7, json::object()},
      {"null Cmd keeps 0", R"({"Cmd":null})", 0, json::object()},
      {"empty object", "{}", 0, json::object()},
      {"top-level null", "null", 0, json::object()},
      {"negative Cmd", R"({"Cmd":-3})", -3, json::object()},
      {"minus zero", R"({"Cmd":-0})", 0, json::object()},
      {"other keys ignored, even ill-typed",
       R"({"x":[1,{"y":"z"}],"Cmd":1,"Extra":"s","body2":[]})", 1, json::object()},
      {"last duplicate Cmd wins", R"({"Cmd":1,"cmd":2,"CMD":3})", 3, json::object()},
      {"exact duplicate Cmd, later wins", R"({"Cmd":1,"Cmd":5})", 5, json::object()},
      {"null Cmd later does not reset", R"({"Cmd":5,"cmd":null})", 5, json::object()},
      {"second Body object merges", R"({"Body":{"a":1,"b":1},"body":{"b":2,"c":3}})", 0,
       {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"null Body later resets", R"({"Body":{"a":1},"body":null})", 0, json::object()},
      {"duplicate key inside Body", R"({"Body":{"a":1,"a":2}})", 0, {{"a", 2}}},
      {"nested values keep their types", R"({"Body":{"o":{"n":null,"l":[1,"x",false]},"f":3.7}})",
       0, {{"o", {{"n", nullptr}, {"l", {1, "x", false}}}}, {"f", 3.7}}},
      {"whitespace around", " \n{\"Cmd\" : 4 }\t", 4, json::object()},
  };
  for (const auto& c : cases) {
    auto got = DecodeReceivedMessage(c.text);
    // Must stop the test when decoding failed, because the lines below read the value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->Cmd, c.cmd) << c.name;
    EXPECT_EQ(got->Body, c.body) << c.name;
  }
}

// Commands that pass their Body on unchanged (role moves and deletes) get its received text.
TEST(RealtimeEnvelopeDecode, RawBodyIsTheReceivedTextOfASingleBodyObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Cmd":9,"Body":{"RoleId":"r","SortingOrder":1.0}})", R"({"RoleId":"r","SortingOrder":1.0})"},
      {R"({"body" : { "n" : 1e0 , "s":"}\"{" } ,"Cmd":9})", R"({ "n" : 1e0 , "s":"}\"{" })"},
      {R"({"x":{"Body":{"a":1}},"B\u006fdy":{"a":[1,{"b":2}]}})", R"({"a":[1,{"b":2}]})"},
      {R"({"Cmd":9,"Body":{"a":1},"body":{"b":2}})", ""},  // two Body keys: merged, no single text
      {R"({"Cmd":9,"Body":null})", ""},
      {R"({"Cmd":9})", ""},
      {"null", ""},
  };
  for (const auto& [text, raw] : cases) {
    auto got = DecodeReceivedMessage(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->RawBody, raw) << text;
  }
}

TEST(RealtimeEnvelopeDecode, RefusedEnvelopes) {
  // Cmd is judged by how the number is written: 1.0 and 1e3 are refused although their values are
  // whole. 4294967296 is 2 to the power of 32 and would wrap to 0 if cut to 32 bits. A bad Cmd is
  // not rescued by a good one after it, and a number too large for a double is refused anywhere in
  // Body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "hello"},
      {"empty", ""},
      {"truncated", R"({"Cmd":1,"Body":{"a":)"},
      {"trailing garbage", R"({"Cmd":1} x)"},
      {"Cmd with fraction", R"({"Cmd":1.5})"},
      {"Cmd as float literal without fraction", R"({"Cmd":1.0})"},
      {"Cmd with exponent", R"({"Cmd":1e3})"},
      {"Cmd as string", R"({"Cmd":"1"})"},
      {"Cmd as bool", R"({"Cmd":true})"},
      {"Cmd as object", R"({"Cmd":{}})"},
      {"Cmd beyond int", R"({"Cmd":4294967296})"},
      {"Cmd beyond uint64", R"({"Cmd":99999999999999999999999})"},
      {"Body as array", R"({"Cmd":1,"Body":[]})"},
      {"Body as string", R"({"Cmd":1,"Body":"x"})"},
      {"Body as number", R"({"Cmd":1,"Body":3})"},
      {"bad Cmd before a good duplicate", R"({"Cmd":"x","Cmd":1})"},
      {"number out of double range in Body", R"({"Body":{"a":1e400}})"},
      {"top-level array", "[1]"},
      {"top-level string", R"("Cmd")"},
      {"top-level number", "24"},
      {"control character in string", "{\"Body\":{\"a\":\"x\ny\"}}"},
  };
  for (const auto& [name, text] : cases) {
    auto got = DecodeReceivedMessage(text);
    EXPECT_FALSE(got.has_value()) << name;
  }
}

TEST(RealtimeEnvelopeDecode, ErrorTextNeverQuotesContent) {
  // An unterminated string: the parser's own message would quote "c2VjcmV0".
  auto got = DecodeReceivedMessage(R"({"Cmd":12,"Body":{"Password":"c2VjcmV0)");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.find("c2VjcmV0"), std::string::npos) << got.error().message;

  // Here the string is complete and the stray x after it causes the error, so a parser message
  // quoting the last token read would reveal the value.
  got = DecodeReceivedMessage(R"({"Cmd":12,"Body":{"Password":"c2VjcmV0" x}})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.find("c2VjcmV0"), std::string::npos) << got.error().message;

  // Input that simply stops gets one fixed message. A wrong type is reported by the kind of value
  // found, such as string, without the value itself.
  EXPECT_EQ(DecodeReceivedMessage(R"({"Cmd":)").error().message, "unexpected end of JSON input");
  EXPECT_NE(DecodeReceivedMessage(R"({"Cmd":"1"})").error().message.find("string"),
            std::string::npos);
}

TEST(RealtimeEnvelopeDecode, DeepNestingIsRefusedWithoutCrashing) {
  // Arrays and objects are both tried, as each can nest. A decoder that calls itself for every
  // level could run out of stack at 100000 levels.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string text = "{\"Body\":{\"x\":";
    for (int i = 0; i < 100000; ++i) text += open;
    auto got = DecodeReceivedMessage(text);
    ASSERT_FALSE(got.has_value());
    // The text is also cut short, so looking for "depth" proves that the limit was hit before the
    // end of the input was noticed.
    EXPECT_NE(got.error().message.find("depth"), std::string::npos) << got.error().message;
  }
  // Deep but inside the bound is kept.
  std::string text = R"({"Body":{"x":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  EXPECT_TRUE(DecodeReceivedMessage(text).has_value());
  // Deep inside an ignored key is refused as well: the bound is on the whole document.
  text = R"({"x":)" + std::string(100000, '[');
  EXPECT_FALSE(DecodeReceivedMessage(text).has_value());
}

TEST(RealtimeEnvelopeDecode, HugeString) {
  // 8 MiB, to show that decoding sets no smaller limit on a single string. The size is compared
  // through a reference, which avoids copying it once more.
  std::string value(8 * 1024 * 1024, 'a');
  auto got = DecodeReceivedMessage(R"({"Cmd":23,"Body":{"topic":")" + value + "\"}}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Body["topic"].get_ref<const std::string&>().size(), value.size());
}

TEST(RealtimeEnvelopeDecode, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"truncated sequence, one per byte", "a\xE2\x82z", "a" + fffd + fffd + "z"},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"lone high surrogate escape", "x\\ud800y", "x" + fffd + "y"},
      {"lone low surrogate escape", "\\uDC00", fffd},
      {"high surrogate then non-surrogate", "\\ud800\\u0041", fffd + "A"},
      {"valid pair kept", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", "\\\\ud800", "\\ud800"},
      {"valid multibyte kept", "\xC3\xA4\xE2\x82\xAC", "\xC3\xA4\xE2\x82\xAC"},
  };
  for (const auto& [name, raw, want] : cases) {
    auto got = DecodeReceivedMessage(R"({"Cmd":23,"Body":{"topic":")" + raw + "\"}}");
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
    EXPECT_EQ(got->Body["topic"].get<std::string>(), want) << name;
  }
  // Invalid bytes in keys are repaired the same way; outside strings they stay a syntax error.
  auto got = DecodeReceivedMessage("{\"Body\":{\"k\xFF\":1}}");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Body.contains("k" + fffd));
  EXPECT_FALSE(DecodeReceivedMessage("{\"Cmd\":1\xFF}").has_value());
}

TEST(RealtimeEnvelopeFormat, GoFloatForm) {
  // Numbers use the fewest digits that read back as the same double, which is why 0.1 + 0.2 shows
  // 17 of them. Plain notation ends at 999999: from 1e6 upwards and below 0.0001 the exponent form
  // is used, with a sign and at least two digits, as in 1e+06 and 1e-05. Negative zero keeps its
  // sign, and positive infinity has an explicit plus.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.7, "3.7"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(FormatGoFloat(value), want) << want;
}

TEST(RealtimeEnvelopeFormat, GoValueForm) {
  // Map keys come out sorted, list items are parted by one space and strings have no quotes, so "a
  // b" looks like two items. The form is meant for reading and cannot be parsed back.
  EXPECT_EQ(FormatGoValue(json::object()), "map[]");
  EXPECT_EQ(FormatGoValue(json::parse(
                R"({"id":"y","category":"x","n":null,"l":[1,"a b",true,[]],"m":{"z":2,"a":{}}})")),
            "map[category:x id:y l:[1 a b true []] m:map[a:map[] z:2] n:<nil>]");
  // Integers print as the floating-point values clients have always seen.
  EXPECT_EQ(FormatGoValue(json::parse(R"([3, 1000000, 12345678901, -7])")),
            "[3 1e+06 1.2345678901e+10 -7]");
  EXPECT_EQ(FormatGoValue(json(nullptr)), "<nil>");
}

TEST(RealtimeEnvelopeFormat, ReceivedForDebug) {
  // Unlike the numbers inside Body, the command number is printed as a plain integer. It comes
  // first, followed by the body, within one pair of braces.
  ReceivedMessage m{1, json::parse(R"({"category":"x","id":"y","numberOfSteps":3.7})")};
  EXPECT_EQ(FormatReceivedForDebug(m), "{1 map[category:x id:y numberOfSteps:3.7]}");
  EXPECT_EQ(FormatReceivedForDebug(ReceivedMessage{29, json::object()}), "{29 map[]}");
  EXPECT_EQ(FormatReceivedForDebug(ReceivedMessage{-1, json::object()}), "{-1 map[]}");
}

TEST(RealtimeEnvelopeFormat, PasswordsAreRedacted) {
  struct Case {
    int cmd;
    std::string body;
    std::string want;
  };
  // What is hidden depends on the command number. Command 12 hides a top-level password key in
  // either spelling, and command 6 hides the old and new password inside "changes". The whole
  // value is replaced, so an object under Password shows nothing of its content. The key itself
  // stays visible, which tells a reader that a password was sent.
  const std::vector<Case> cases = {
      {12, R"({"Username":"bob","Email":"b@x","Password":"c2VjcmV0MQ==","RoleId":"r"})",
       "{12 map[Email:b@x Password:[redacted] RoleId:r Username:bob]}"},
      {12, R"({"Password":{"nested":"c2VjcmV0MQ=="}})", "{12 map[Password:[redacted]]}"},
      {12, R"({"password":"c2VjcmV0MQ=="})", "{12 map[password:[redacted]]}"},
      {6, R"({"changes":{"oldPassword":"c2VjcmV0MQ==","newPassword":"c2VjcmV0Mg==","email":"e"}})",
       "{6 map[changes:map[email:e newPassword:[redacted] oldPassword:[redacted]]]}"},
      {6, R"({"changes":{"username":"bob"}})", "{6 map[changes:map[username:bob]]}"},
      // Only the password keys of the command's own shape are hidden.
      {6, R"({"Password":"visible"})", "{6 map[Password:visible]}"},
      {23, R"({"topic":"/users","Password":"x"})", "{23 map[Password:x topic:/users]}"},
  };
  for (const auto& c : cases) {
    ReceivedMessage m{c.cmd, json::parse(c.body)};
    std::string got = FormatReceivedForDebug(m);
    EXPECT_EQ(got, c.want);
    // The sample passwords share this beginning, so one search covers both of them, wherever they
    // might appear in the line.
    EXPECT_EQ(got.find("c2VjcmV0"), std::string::npos) << got;
  }
}

}  // namespace
