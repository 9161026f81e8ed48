/*
 * Feeds literal text to the parsers for submitted data, namely multipart bodies, URL query strings
 * and small XML documents, and compares the names and values that come out. A result holds either
 * the parsed fields or an error, so has_value is checked before the fields are read. File data in
 * a multipart form points into the body that was passed in, so that string has to outlive the
 * form.
 */
#include <gtest/gtest.h>

#include "http/forms.hpp"
#include "http/query.hpp"

namespace {

// The quotes belong to the header syntax and not to the boundary: the delimiters in the bodies
// read --b0und without them.
constexpr std::string_view kType = "multipart/form-data; boundary=\"b0und\"";

TEST(FormsMultipart, ValuesAndFilesPointIntoTheBody) {
  std::string body =
      "preamble\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello\r\nworld\r\n"
      "--b0und  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--b0unXd"
      "\r\n--b0und\r\n"
      "Content-Disposition: form-data; filename=\"noname.txt\"\r\n\r\nskip\r\n"
      "--b0und--\r\nepilogue";
  // Offset 4 is the X. The zero byte is put in afterwards because inside the literal it would end
  // the string early.
  body[body.find("b0unXd") + 4] = '\0';  // binary data, and a near-delimiter
  auto form = http::ParseMultipart(body, kType);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  // Only "title" counts here: the file is kept apart from the values, and the part without a name
  // is dropped.
  ASSERT_EQ(form->values.size(), 1u);
  EXPECT_EQ(*form->Value("title"), "hello\r\nworld");
  const http::MultipartFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  // The client's folder path is cut off, leaving the last component.
  EXPECT_EQ(f->fileName, "a.png");
  EXPECT_EQ(f->contentType, "image/png");
  // Four bytes of "\x89PNG", two of the line break and eight of the near-delimiter make 14; the
  // line break before the real delimiter is not part of the data.
  EXPECT_EQ(f->data.size(), 14u);
  EXPECT_GE(f->data.data(), body.data());
  EXPECT_LT(f->data.data(), body.data() + body.size());
  EXPECT_EQ(form->File("title"), nullptr);
}

TEST(FormsMultipart, HostileBodiesFail) {
  // The first seven keep a good boundary and break the body: empty, no closing delimiter, a last
  // delimiter without its final dashes, unfinished headers, a header without a colon, an unclosed
  // quote, no delimiter. The last two have a missing and an empty boundary.
  std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kType), ""},
      {std::string(kType), "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {std::string(kType), "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b0und"},
      {std::string(kType), "--b0und\r\nContent-Disposition: form-data; name=\"a\""},
      {std::string(kType), "--b0und\r\nno colon here\r\n\r\nv\r\n--b0und--"},
      {std::string(kType), "--b0und\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b0und--"},
      {std::string(kType), "no delimiter at all"},
      {"multipart/form-data", "--b0und\r\n\r\nv\r\n--b0und--"},
      {"multipart/form-data; boundary=", "--\r\n\r\nv\r\n----"},
  };
  for (const auto& [type, body] : cases) {
    EXPECT_FALSE(http::ParseMultipart(body, type).has_value()) << type << " | " << body;
  }
}

TEST(FormsMultipart, EmptyFormAndTooManyParts) {
  auto empty = http::ParseMultipart("--b0und--\r\n", kType);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->values.empty());

  std::string many;
  // The <= builds one part more than the limit, and the body is otherwise well formed, so only the
  // count can make it fail.
  for (std::size_t i = 0; i <= http::kMaxMultipartParts; ++i) {
    many += "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  }
  many += "--b0und--";
  EXPECT_FALSE(http::ParseMultipart(many, kType).has_value());
}

TEST(FormsQuery, DecodesAndRejectsBadEscapes) {
  auto q = http::ParseQuery("a=1&b=x+y%2B%c3%a9&&c&=e&a=2");
  ASSERT_TRUE(q.has_value());
  // The empty piece in "&&" vanishes, "c" without an equals sign gets an empty value, "=e" keeps
  // its empty name, and both values of "a" stay in order. An escaped %2B remains a plus while a
  // bare + turns into a space.
  http::TextValues want = {{"a", "1"}, {"b", "x y+\xC3\xA9"}, {"c", ""}, {"", "e"}, {"a", "2"}};
  EXPECT_EQ(*q, want);
  for (auto bad : {"a=%", "a=%4", "a=%zz", "%g1=b"}) {
    auto r = http::ParseQuery(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("invalid URL escape")) << r.error().message;
  }
  // In a path, unlike in a query, + stands for itself.
  EXPECT_EQ(*http::PercentDecodePath("/a+b%20c"), "/a+b c");
}

TEST(FormsXml, RootChildrenOnly) {
  auto x = http::ParseXmlFields("<?xml version=\"1.0\"?><r><a>1</a><ns:b>t<i>skip</i>u</ns:b><!-- c --><a>2</a></r>");
  ASSERT_TRUE(x.has_value());
  // The prefix "ns:" is dropped from the name, and the text of the nested element is left out, so
  // "t" and "u" join to "tu".
  http::TextValues want = {{"a", "1"}, {"b", "tu"}, {"a", "2"}};
  EXPECT_EQ(*x, want);
  EXPECT_FALSE(http::ParseXmlFields("<r><a>1</r>").has_value());
  EXPECT_FALSE(http::ParseXmlFields("").has_value());
}

}  // namespace
