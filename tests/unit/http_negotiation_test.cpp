// The request headers that choose a static file's coding and a 304, and the HTTP dates they use.
#include <gtest/gtest.h>

#include <zlib.h>

#include "http/negotiation.hpp"
#include "http/static_files.hpp"

namespace {

// A gzip entry outranks "*" in either order; "*" counts only when gzip is not named. A weight has
// to parse in full: q=0.001 is accepted, while q=0.0001 has a digit too many and refuses gzip
// instead of falling back to a weight of 1.
TEST(HttpNegotiation, AcceptEncodingTakesGzipOnlyWithAWeightAboveZero) {
  struct Case {
    std::string_view value;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"x-gzip", true},
      {"GZip", true},
      {" gzip ", true},
      {"deflate, gzip", true},
      {"deflate,gzip;q=0.5", true},
      {"gzip;q=1", true},
      {"gzip;q=1.000", true},
      {"gzip;Q=0.001", true},
      {"gzip ; q = 0.3", true},
      {"gzip;level=9;q=0.2", true},
      {"*", true},
      {"*;q=0.1", true},
      {"br, *", true},
      {"gzip;q=0", false},
      {"gzip;q=0.", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0, *", false},       // named and refused: "*" does not bring it back
      {"*, gzip;q=0", false},
      {"*;q=0", false},
      {"gzip, gzip;q=0", false},     // named twice: the refusal holds
      {"identity", false},
      {"br, deflate", false},
      {"gzipx", false},
      {"gzip;q=2", false},           // not a qvalue
      {"gzip;q=1.5", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=", false},
      {"gzip;q=abc", false},
      {",,,", false},
      {";q=1", false},
  };
  // The quotes in the message make an empty value or outer blanks visible.
  for (const auto& c : cases) EXPECT_EQ(http::AcceptsGzip(c.value), c.gzip) << '"' << c.value << '"';
}

// The W/ prefix is ignored on either side, and the quoted text must then be equal byte for byte.
// The comma in "a,b" belongs to the tag, so the list cannot simply be split at commas. Empty
// elements are skipped, and "*" counts only when it stands alone.
TEST(HttpNegotiation, IfNoneMatchComparesWeakly) {
  struct Case {
    std::string_view header;
    std::string_view etag;
    bool hit;
  };
  const Case cases[] = {
      {"\"a\"", "\"a\"", true},
      {"W/\"a\"", "\"a\"", true},
      {"\"a\"", "W/\"a\"", true},
      {"*", "\"a\"", true},
      {" * ", "\"a\"", true},
      {"\"x\", \"a\"", "\"a\"", true},
      {"\"x\",W/\"a\"", "\"a\"", true},
      {" ,\"x\" ,, \"a\" ", "\"a\"", true},
      {"\"a,b\"", "\"a,b\"", true},
      {"\"x\"", "\"a\"", false},
      {"\"a", "\"a\"", false},
      {"a", "\"a\"", false},
      {"\"A\"", "\"a\"", false},   // tags are case-sensitive
      {"\"ab\"", "\"a\"", false},
      {"\"x\" junk, \"a\"", "\"a\"", false},  // malformed lists match nothing
      {"*, \"x\"", "\"a\"", false},
      {"", "\"a\"", false},
      {"W/", "\"a\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::NoneMatchHits(c.header, c.etag), c.hit) << c.header << " vs " << c.etag;
  }
}

// November 16 adds 10 * 86400 to k1994, and 1835481599 is one second before March 2028, so the
// leap day is counted. Widths are exact: a one-digit day needs its padding, a zero in the first
// form and a second space in the third.
TEST(HttpNegotiation, HttpDatesInAllThreeFormsAndBack) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 16 08:49:37 1994", k1994 + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},  // two-digit years below 70 are 20xx
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2027 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ParseHttpDate(c.text), c.seconds) << c.text;

  EXPECT_EQ(http::FormatHttpDate(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The round trip starts 800 days before 1970, which covers negative times, and ends before 2100.
  // A step of 37 days and 3607 seconds changes the weekday, the date and the time of day each
  // turn.
  for (std::int64_t t = -86400LL * 800; t < 4102444800LL; t += 86400LL * 37 + 3607) {
    EXPECT_EQ(http::ParseHttpDate(http::FormatHttpDate(t)), t) << http::FormatHttpDate(t);
  }
}

TEST(HttpNegotiation, GzipCompressGivesTheSameInflatableBytesEachTime) {
  for (const std::string input : {std::string(), std::string("a"), std::string(100000, 'x') + "tail"}) {
    auto packed = http::GzipCompress(input);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed, http::GzipCompress(input));
    // A gzip member has a 10-byte header and an 8-byte trailer, so even the empty input packs to
    // at least 18 bytes.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), std::string("\x1f\x8b\x08", 3));
    // The spare byte gives the empty input a non-empty buffer and lets output that is too long
    // show up as a wrong size.
    std::string out(input.size() + 1, '\0');
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its trailer.
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(packed->data());
    zs.avail_in = static_cast<uInt>(packed->size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Not an ASSERT, since leaving the test here would skip inflateEnd and leak the stream's
    // state.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, input);
  }
}

}  // namespace
