// Static and published files against the real binary: no spelling of a path (dot-dot,
// percent-encoded, backslashes, doubled slashes) reaches a file outside the public folder, such
// as the working folder's .env with the database password, and a published file is reachable
// only under its own group task.
#include <filesystem>
#include <fstream>

#include "security_fixture.hpp"

namespace {

using namespace security_test;

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class SecurityPaths : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    if (server_ == nullptr) return;
    WriteFile(server_->Path("outside.txt"), "OUTSIDE-MARKER");
    WriteFile(server_->Path("public/inside.txt"), "INSIDE-MARKER");
  }

  // Sends the target byte for byte, so that nothing on our side normalises it.
  static test_support::HttpResponse Raw(const std::string& target) {
    auto client = test_support::HttpClient::Connect("127.0.0.1", Port());
    EXPECT_TRUE(client);
    if (!client) return {};
    EXPECT_TRUE(client->SendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = client->ReadResponse();
    return r ? *r : test_support::HttpResponse{};
  }
};

TEST_F(SecurityPaths, NoPathLeavesThePublicFolder) {
  ASSERT_EQ(Raw("/inside.txt").body, "INSIDE-MARKER");
  const std::vector<std::string> targets = {
      "/../outside.txt",
      "/../.env",
      "/./../.env",
      "/%2e%2e/.env",
      "/%2E%2E/outside.txt",
      "/..%2f.env",
      "/..%2F..%2F..%2Fetc%2Fpasswd",
      "/%2e%2e%2f.env",
      "/%252e%252e/.env",
      "/..\\.env",
      "/..%5c.env",
      "/%5c..%5c.env",
      "/\\..\\outside.txt",
      "//../.env",
      "/grouptasks/../../.env",
      "/grouptasks/x/..%2f..%2f..%2f.env",
      "/inside.txt/../../.env",
      "/..;/.env",
      "/%c0%ae%c0%ae/.env",
      "/....//.env",
      "/.env",
      "//etc/passwd",
      "/%2fetc%2fpasswd",
      "/../../../../../../etc/passwd",
  };
  const std::string dbPassword = db_->password;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = Raw(target);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("OUTSIDE-MARKER"), std::string::npos);
    EXPECT_EQ(r.body.find("MARIADB_"), std::string::npos);
    if (!dbPassword.empty()) {
      EXPECT_EQ(r.body.find(dbPassword), std::string::npos);
    }
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // Still serving.
  EXPECT_EQ(Raw("/inside.txt").status, 200);
}

TEST_F(SecurityPaths, PublishedFilesOnlyUnderTheirGroupTask) {
  const std::string own = util::NewUuidV4();
  const std::string other = util::NewUuidV4();
  const std::string file = util::NewUuidV4() + ".txt";
  WriteFile(server_->Path("public/grouptasks/" + own + "/" + file), "PUBLISHED-MARKER");
  std::filesystem::create_directories(server_->Path("public/grouptasks/" + other));

  EXPECT_EQ(Raw("/grouptasks/" + own + "/" + file).body, "PUBLISHED-MARKER");
  const std::vector<std::string> refused = {
      "/grouptasks/" + other + "/" + file,
      "/grouptasks/" + file,
      "/" + file,
      "/grouptasks/" + own + "/",    // no listing of a group task's files
      "/grouptasks/",                // nor of the group tasks
      "/grouptasks/" + own + "%2f" + file + "/..",
  };
  for (const auto& target : refused) {
    SCOPED_TRACE(target);
    auto r = Raw(target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("PUBLISHED-MARKER"), std::string::npos);
    // The not-found answer names the path asked for, nothing more: no listing.
    if (target.find(file) == std::string::npos) {
      EXPECT_EQ(r.body.find(file), std::string::npos);
    }
    if (target.find(own) == std::string::npos) {
      EXPECT_EQ(r.body.find(own), std::string::npos);
    }
  }
}

}  // namespace
