// Static files answered from memory on the IO thread: only what Serve itself just answered,
// only for the recheck interval, and never ahead of the entries registered before the mount.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/router.hpp"
#include "http/static_files.hpp"

namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

http::Request Get(std::string path, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = std::move(path);
  return r;
}

class HttpStaticCache : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("http_static_cache_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "public";
    WriteFile(root_ / "app.js", "js");
    WriteFile(root_ / ".console-files", "app.js\n");
    WriteFile(root_ / "v1" / "user" / "profile", "file in the way");
    WriteFile(root_ / "ws", "file named ws");
    WriteFile(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

TEST_F(HttpStaticCache, OnlyWhatServeAnsweredAndOnlyForGetAndHead) {
  http::StaticFiles files("/", root_.string() + "/");
  EXPECT_FALSE(files.ServeFresh(Get("/app.js")));  // nothing is known before Serve looked

  ASSERT_TRUE(files.Serve(Get("/app.js")));
  auto fresh = files.ServeFresh(Get("/app.js"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  ASSERT_TRUE(fresh->sharedBody);
  EXPECT_EQ(*fresh->sharedBody, "js");
  EXPECT_EQ(fresh->HeaderValue("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(files.ServeFresh(Get("/app.js", "HEAD")));
  EXPECT_FALSE(files.ServeFresh(Get("/app.js", "POST")));
  EXPECT_FALSE(files.ServeFresh(Get("/APP.JS")));  // another spelling is another lookup

  // Refused paths are never remembered.
  for (const char* path : {"/leak.txt", "/../secret.txt", "/%2e%2e/secret.txt"}) {
    EXPECT_FALSE(files.Serve(Get(path))) << path;
    EXPECT_FALSE(files.ServeFresh(Get(path))) << path;
  }
}

TEST_F(HttpStaticCache, DeletedFileIsForgottenOnTheNextCheck) {
  http::StaticFiles files("/", root_.string() + "/");
  ASSERT_TRUE(files.Serve(Get("/app.js")));
  fs::remove(root_ / "app.js");
  // Serve always looks at the file; what it no longer finds leaves memory at once.
  EXPECT_FALSE(files.Serve(Get("/app.js")));
  EXPECT_FALSE(files.ServeFresh(Get("/app.js")));
}

TEST_F(HttpStaticCache, EntryExpiresAfterTheRecheckInterval) {
  http::StaticFiles files("/", root_.string() + "/");
  ASSERT_TRUE(files.Serve(Get("/app.js")));
  ASSERT_TRUE(files.ServeFresh(Get("/app.js")));
  std::this_thread::sleep_for(http::StaticFiles::kRecheckInterval + std::chrono::milliseconds(50));
  EXPECT_FALSE(files.ServeFresh(Get("/app.js")));
}

TEST_F(HttpStaticCache, EarlierEntriesKeepTheirPaths) {
  http::Router router;
  router.Get("/v1/user/profile", [](http::Request&) { return http::Response::Text(200, "route"); });
  router.Post("/app.js", [](http::Request&) { return http::Response::Text(200, "post route"); });
  router.MountStatic("/", root_.string() + "/");
  router.AddPrefix("/ws", [](http::Request&) { return http::Response::Text(200, "ws"); });

  // Whatever memory answers, the full walk answers the same way.
  const char* paths[] = {"/app.js", "/v1/user/profile", "/V1/User/Profile/", "/v1/user/profile//", "/ws",
                         "/missing.txt"};
  for (const char* path : paths) {
    for (const char* method : {"GET", "HEAD"}) {
      auto full = Get(path, method);
      http::Response answer = router.Handle(full);
      auto cached = router.HandleFromCache(Get(path, method));
      if (!cached) continue;
      ASSERT_TRUE(answer.sharedBody) << method << " " << path;
      EXPECT_EQ(*cached->sharedBody, *answer.sharedBody) << method << " " << path;
    }
  }
  EXPECT_FALSE(router.HandleFromCache(Get("/v1/user/profile")));
  EXPECT_FALSE(router.HandleFromCache(Get("/V1/User/Profile/", "HEAD")));  // GET routes answer HEAD

  // A route for another method does not take the file; the mount comes before "/ws".
  auto js = router.HandleFromCache(Get("/app.js"));
  ASSERT_TRUE(js);
  EXPECT_EQ(*js->sharedBody, "js");
  auto ws = router.HandleFromCache(Get("/ws"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(*ws->sharedBody, "file named ws");
  EXPECT_FALSE(router.HandleFromCache(Get("/missing.txt")));
}

}  // namespace
