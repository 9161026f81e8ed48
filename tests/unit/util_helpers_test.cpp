/*
 * Exercises small helper functions: base64, tokens, UUIDs, password hashing, paging arithmetic,
 * UTF-8 handling and JSON output. The tests share no state and can run in any order. Where output
 * is random they check its shape, or feed it back through the matching decode or verify function;
 * elsewhere they compare fixed values, chosen mostly at limits where a rule changes.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/page_math.hpp"
#include "util/password.hpp"
#include "util/strings.hpp"
#include "util/token.hpp"
#include "util/uuid.hpp"

namespace {

TEST(UtilBase64, DecodesLikeGoStdEncoding) {
  struct Case {
    std::string in;
    // An empty optional means decoding must fail with exactly the message in err; otherwise err is
    // not looked at.
    std::optional<std::string> out;
    std::string err;
  };
  // Line breaks are skipped. A final group with no padding is reported at its start, so the 11
  // characters of "cGFzc3dvcmQ" fail at byte 8. Half the padding is reported where the next =
  // should be, so "YQ=" fails at 3, and data after complete padding at its first byte.
  std::vector<Case> cases = {
      {"", "", ""},
      {"cGFzc3dvcmQ=", "password", ""},
      {"cGFz\r\nc3dv\ncmQ=", "password", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YQ", std::nullopt, "illegal base64 data at input byte 0"},
      {"YQ=", std::nullopt, "illegal base64 data at input byte 3"},
      {"YQ==YQ==", std::nullopt, "illegal base64 data at input byte 4"},
      {"Y!==", std::nullopt, "illegal base64 data at input byte 1"},
      {"=YQ=", std::nullopt, "illegal base64 data at input byte 0"},
      {"cGFzc3dvcmQ", std::nullopt, "illegal base64 data at input byte 8"},
      {"YQ-_", std::nullopt, "illegal base64 data at input byte 2"},  // URL alphabet refused
  };
  for (const auto& c : cases) {
    auto r = util::Base64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.err) << c.in;
    }
  }
}

TEST(UtilBase64, EncodeRoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths cover each remainder modulo 3, and with it each padding form: two, one or no =
  // signs.
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    auto r = util::Base64Decode(util::Base64Encode(all.substr(0, n)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, all.substr(0, n));
  }
  EXPECT_EQ(util::Base64Encode("ab"), "YWI=");
}

TEST(UtilToken, SessionTokensHaveTheShapeAndAlphabet) {
  std::regex shape("^[0-9A-Za-z]{8}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{12}$");
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    auto t = util::GenerateSession();
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(std::regex_match(*t, shape)) << *t;
    seen.insert(*t);
    for (char c : *t) chars.insert(c);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Each token has 32 symbols, so 2000 tokens make 64000 draws, about 1000 for each of the 62. A
  // missing symbol therefore points to the alphabet and not to chance.
  EXPECT_EQ(chars.size(), 63u);  // all 62 symbols and '-' occur
}

TEST(UtilToken, SessionLifetimeIsSevenDays) {
  auto before = util::Now();
  auto at = util::GetSessionExpiresAtTime();
  // The clock is read before the call, so the difference cannot fall below 7 * 86400 = 604800
  // seconds. The extra second below allows for time passing between the two calls.
  EXPECT_GE(at - before, std::chrono::seconds(604800));
  EXPECT_LE(at - before, std::chrono::seconds(604801));
}

TEST(UtilToken, PasswordLengthIsCountedInBytes) {
  EXPECT_FALSE(util::IsPasswordLengthValid(std::string(5, 'a')));
  EXPECT_TRUE(util::IsPasswordLengthValid(std::string(6, 'a')));
  EXPECT_TRUE(util::IsPasswordLengthValid(std::string(64, 'a')));
  EXPECT_FALSE(util::IsPasswordLengthValid(std::string(65, 'a')));
  EXPECT_TRUE(util::IsPasswordLengthValid("\xC3\xA4\xC3\xA4\xC3\xA4"));  // 3 characters, 6 bytes
  EXPECT_FALSE(util::IsPasswordLengthValid("\xC3\xA4\xC3\xA4"));         // 2 characters, 4 bytes
}

TEST(UtilToken, Sha256Hex) {
  EXPECT_EQ(util::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UtilUuid, IsVersion4LowerCase) {
  // The fixed 4 is the version. The digit 8, 9, a or b carries the variant, whose top two bits are
  // 10.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = util::NewUuidV4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, util::NewUuidV4());
}

TEST(UtilPassword, HashesAndVerifiesBcrypt) {
  auto h = util::HashPassword("secret42");
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(util::CheckPassword(*h, "secret42"));
  EXPECT_FALSE(util::CheckPassword(*h, "secret43"));
  // A stored value that is no bcrypt hash yields false instead of an error, whatever the password.
  EXPECT_FALSE(util::CheckPassword("not a hash", "secret42"));
  EXPECT_FALSE(util::CheckPassword("", ""));
  // A $2a$ hash of another implementation (cost 4) verifies.
  auto a = util::HashPassword("x");
  ASSERT_TRUE(a.has_value());
  // substr(4) cuts off "$2b$" and keeps cost, salt and digest, so only the prefix differs and the
  // same password must still match.
  std::string other = "$2a$" + a->substr(4);
  EXPECT_TRUE(util::CheckPassword(other, "x"));
}

// bcrypt uses at most 72 bytes, and C implementations stop at a zero byte. Without these refusals,
// passwords that differ only after such a point would share a hash.
TEST(UtilPassword, RefusesWhatBcryptWouldTruncate) {
  EXPECT_TRUE(util::HashPassword(std::string(72, 'a')).has_value());
  EXPECT_FALSE(util::HashPassword(std::string(73, 'a')).has_value());
  EXPECT_FALSE(util::HashPassword(std::string("ab\0cd", 5)).has_value());
  auto h = util::HashPassword(std::string(72, 'a'));
  // The check needs the length limit too: cut to 72 bytes, this longer password would equal the
  // stored one.
  EXPECT_FALSE(util::CheckPassword(*h, std::string(73, 'a')));
}

TEST(UtilPaging, TotalPagesAndOffsets) {
  EXPECT_EQ(util::GetTotalPages(0, 10), 0);
  EXPECT_EQ(util::GetTotalPages(10, 10), 1);
  EXPECT_EQ(util::GetTotalPages(11, 10), 2);
  // A limit of zero gives no pages instead of a division by zero.
  EXPECT_EQ(util::GetTotalPages(5, 0), 0);
  EXPECT_EQ(util::GetPageOffset(0, 10), 0);
  EXPECT_EQ(util::GetPageOffset(-3, 10), 0);
  EXPECT_EQ(util::GetPageOffset(1, 10), 0);
  EXPECT_EQ(util::GetPageOffset(3, 10), 20);  // rows 21 to 30
  // The result exceeds 32 bits, so the calculation has to be done in 64.
  EXPECT_EQ(util::GetPageOffset(3000000000, 10), 29999999990);
  // Far past the end: the offset saturates instead of overflowing into a negative value.
  EXPECT_EQ(util::GetPageOffset(INT64_MAX, 10), INT64_MAX);
  // This is the smallest page that overflows at 10 per page: one page less gives
  // 9223372036854775800, which still fits.
  EXPECT_EQ(util::GetPageOffset(INT64_MAX / 10 + 2, 10), INT64_MAX);
}

TEST(UtilStrings, Utf8AndCase) {
  EXPECT_EQ(util::Utf8Length("\xC3\xA9t\xC3\xA9"), 3u);
  // Bytes that are not valid UTF-8 count as one character each.
  EXPECT_EQ(util::Utf8Length("\xFF\xFE"), 2u);
  EXPECT_TRUE(util::IsValidUtf8("h\xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a sequence cut short, an overlong form of "/", a surrogate, a value above U+10FFFF,
  // and a byte that never occurs in UTF-8.
  for (auto bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(util::IsValidUtf8(bad)) << bad;
  }
  EXPECT_EQ(util::ToValidUtf8("caf\xE9"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(util::ToValidUtf8("\xC3\xA9\xC0\xAF!"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD!");  // one per bad byte
  EXPECT_EQ(util::ToValidUtf8("h\xC3\xA9 \xF0\x9F\x98\x80"), "h\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_TRUE(util::IsValidUtf8(util::ToValidUtf8("\xED\xA0\x80\xF4\x90\x80\x80\xC3")));
  EXPECT_TRUE(util::EqualsIgnoreCase("UserName", "username"));
  EXPECT_FALSE(util::EqualsIgnoreCase("user", "users"));
  EXPECT_EQ(util::Trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(util::ToLower("AbC"), "abc");
}

TEST(UtilJson, InvalidUtf8NeverThrows) {
  // By default nlohmann's dump throws on invalid UTF-8, so the replacement must be asked for. The
  // literal is split because b is a hex digit and would otherwise join the escape.
  nlohmann::json j = {{"k", std::string("a\xFF" "b")}};
  EXPECT_EQ(util::MarshalJson(j), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(util::MarshalJson(std::vector<int>{1, 2}), "[1,2]");
}

}  // namespace
