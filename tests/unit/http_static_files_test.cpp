/*
 * Builds a small folder tree in the temp directory and checks how http::StaticFiles maps URL paths
 * onto it. Resolve yields the real path of a file inside the folder or no value; Serve turns such
 * a file into a response with a type and a shared body, and yields no value for what it does not
 * answer. The fixture makes a new tree for each test and puts secrets and links around the served
 * folder, so that an escape would find a real file. Content types are also checked on their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/static_files.hpp"

namespace {
namespace fs = std::filesystem;

// Parent folders come first because ofstream does not create them. The temporary stream closes at
// the end of the statement, so the content is on file before the next step reads it.
void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class HttpStaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test runs in parallel out of each other's folders.
    base_ = fs::temp_directory_path() / ("http_static_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "public";
    WriteFile(root_ / "index.html", "<h1>home</h1>");
    WriteFile(root_ / "avatars" / "a b.png", "png");
    WriteFile(root_ / "sounds" / "ping.wav", "wav");
    WriteFile(root_ / "docs" / "index.html", "docs");
    fs::create_directories(root_ / "empty");
    WriteFile(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    // "/up/secret.txt" contains no dots, yet leads out of the folder through this link. The alias
    // below is the opposite case: a link whose target stays inside and is served.
    fs::create_directory_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "sounds" / "ping.wav", root_ / "alias.wav");
    // A sibling whose name starts with the folder's name: only a component-wise containment
    // check tells it apart from the folder itself.
    WriteFile(base_ / "public-private" / "secret.txt", "sibling secret");
    // A relative link target is read from the link's own folder, so ".." here means base_.
    fs::create_symlink("../public-private/secret.txt", root_ / "sibling.txt");
    fs::create_directory_symlink("../public-private", root_ / "sibling");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

TEST_F(HttpStaticFiles, ResolvesInsideFolderOnly) {
  http::StaticFiles files("/", root_.string() + "/");
  // Expected paths start from the canonical root, because links are resolved in the result
  // ("/alias.wav" gives sounds/ping.wav) and the temp directory may itself lie behind a link.
  auto real = fs::canonical(root_);
  // Paths are judged after percent-decoding: "/%2e%2e/secret.txt" becomes "/../secret.txt" and is
  // refused, while "a%20b.png" finds "a b.png". Backslashes, encoded nulls and broken escapes such
  // as "%zz" or a cut "%2" yield no value.
  struct Case {
    std::string path;
    std::string expect;  // relative to the folder; empty: not served
  } cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/avatars/a%20b.png", "avatars/a b.png"},
      {"/avatars/a b.png", "avatars/a b.png"},
      {"/docs", "docs/index.html"},
      {"/docs/", "docs/index.html"},
      {"/alias.wav", "sounds/ping.wav"},
      {"/./sounds//ping.wav", "sounds/ping.wav"},
      {"/empty/", ""},  // a folder without index.html: no listing
      {"/avatars/", ""},
      {"/missing.txt", ""},
      {"/../secret.txt", ""},
      {"/avatars/../../secret.txt", ""},
      {"/%2e%2e/secret.txt", ""},
      {"/%2E%2E%2Fsecret.txt", ""},
      {"/avatars%2f..%2f..%2fsecret.txt", ""},
      {"/..%5csecret.txt", ""},
      {"/avatars\\a b.png", ""},
      {"/index.html%00.png", ""},
      {"/bad%zzescape", ""},
      {"/trailing%2", ""},
      {"/leak.txt", ""},
      {"/up/secret.txt", ""},
      {"/sibling.txt", ""},
      {"/sibling/secret.txt", ""},
  };
  for (const auto& c : cases) {
    auto got = files.Resolve(c.path);
    if (c.expect.empty()) {
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << (got ? got->string() : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, real / c.expect) << c.path;
    }
  }
}

TEST_F(HttpStaticFiles, ServesGetAndHeadWithTypeAndFallsThroughOtherwise) {
  http::StaticFiles files("/", root_.string());
  http::Request req;
  req.method = "GET";
  req.path = "/sounds/ping.wav";
  auto res = files.Serve(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->HeaderValue("Content-Type"), "audio/wav");
  ASSERT_TRUE(res->sharedBody);
  EXPECT_EQ(*res->sharedBody, "wav");

  req.method = "HEAD";
  EXPECT_TRUE(files.Serve(req).has_value());
  req.method = "POST";
  EXPECT_FALSE(files.Serve(req).has_value());
}

TEST_F(HttpStaticFiles, CacheSeesChangedFiles) {
  http::StaticFiles files("/", root_.string());
  http::Request req;
  req.method = "GET";
  req.path = "/index.html";
  auto first = files.Serve(req);
  auto second = files.Serve(req);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sharedBody.get(), second->sharedBody.get());  // shared, not copied
  // The new text is 21 bytes instead of 13, so the file differs in size even if both writes fall
  // within one timestamp tick.
  WriteFile(root_ / "index.html", "<h1>changed home</h1>");
  auto third = files.Serve(req);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third->sharedBody, "<h1>changed home</h1>");
  // Once the file is gone, the body still held in memory must not be served.
  fs::remove(root_ / "index.html");
  EXPECT_FALSE(files.Serve(req).has_value());
}

// The extension includes its dot and matches in either case; an empty or unknown one falls back to
// the generic binary type.
TEST(HttpContentType, ByExtension) {
  EXPECT_EQ(http::ContentTypeFor(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::ContentTypeFor(".PNG"), "image/png");
  EXPECT_EQ(http::ContentTypeFor(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::ContentTypeFor(".woff2"), "font/woff2");
  EXPECT_EQ(http::ContentTypeFor(""), "application/octet-stream");
  EXPECT_EQ(http::ContentTypeFor(".unknownext"), "application/octet-stream");
}

}  // namespace
