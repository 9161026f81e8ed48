// Secrets stay out of the console: the real binary in debug mode (request log and debug lines
// on) goes through a realistic session, and neither standard output nor standard error shows a
// password (plain or Base64), a session token, an API key or the database password.
#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;

constexpr const char* kAdminPassword = "admin-password-1";

class SecuritySecrets : public ServerSuite {
 protected:
  static void SetUpTestSuite() { StartServer({{"DEBUG", "true"}}); }
};

TEST_F(SecuritySecrets, DebugConsoleShowsNoSecrets) {
  std::vector<std::string> secrets = {kAdminPassword, util::Base64Encode(kAdminPassword), db_->password};

  // Sign in as the first administrator.
  auto login = Login("admin", kAdminPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body).at("Session").get<std::string>();
  secrets.push_back(token);
  // A failed sign-in logs its refusal, not the password tried.
  const std::string wrong = "wrong-password-9";
  secrets.insert(secrets.end(), {wrong, util::Base64Encode(wrong)});
  EXPECT_EQ(Login("admin", wrong).status, 400);

  const Headers auth = {{"X-Authorization", token}, {"Content-Type", "application/json"}};
  EXPECT_EQ(Call("GET", "/v1/user/profile", auth).status, 200);

  // The WebSocket with the token in its query.
  auto ws = ConnectWs(token);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/user-profile"}}}}.dump()));

  // An API key, created over the WebSocket and used over HTTP.
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 19}, {"Body", {{"Name", "deploy"}}}}.dump()));
  auto created = ReceiveCmd(*ws, 30);
  ASSERT_TRUE(created);
  const std::string apiKey = created->at("Body").value("Token", "");
  ASSERT_EQ(apiKey.size(), 36u);
  secrets.push_back(apiKey);
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", apiKey}}).status, 200);
  ASSERT_TRUE(ReceiveCmd(*ws, 32));

  // A new user, once with a body that is refused (and logged) and once for real.
  const std::string userPassword = "new-user-pass-7";
  secrets.insert(secrets.end(), {userPassword, util::Base64Encode(userPassword)});
  auto roles = Store().Find<store::Role>({});
  ASSERT_TRUE(roles);
  ASSERT_FALSE(roles->empty());
  ASSERT_TRUE(ws->SendText(
      json{{"Cmd", 12}, {"Body", {{"Username", "halfmade"}, {"Password", util::Base64Encode(userPassword)}}}}.dump()));
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/users"}}}}.dump()));
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 12},
                                {"Body",
                                 {{"Username", "newcomer"},
                                  {"Email", "newcomer@example.test"},
                                  {"Password", util::Base64Encode(userPassword)},
                                  {"RoleId", roles->front().Id}}}}
                               .dump()));
  ASSERT_TRUE(PollFor([&] { return Store().Count<store::User>("username = ?", {"newcomer"}).value_or(0) == 1; },
                      10s));
  auto newcomer = Login("newcomer", userPassword);
  ASSERT_EQ(newcomer.status, 200) << newcomer.body;
  secrets.push_back(json::parse(newcomer.body).at("Session").get<std::string>());

  // The administrator changes the password; the change ends the session's connections.
  const std::string newPassword = "changed-pass-8";
  secrets.insert(secrets.end(), {newPassword, util::Base64Encode(newPassword)});
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 6},
                                {"Body",
                                 {{"changes",
                                   {{"oldPassword", util::Base64Encode(kAdminPassword)},
                                    {"newPassword", util::Base64Encode(newPassword)}}}}}}
                               .dump()));
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !closed && std::chrono::steady_clock::now() < until;) {
    auto frame = ws->Receive(1s);
    if (frame && frame->IsClose()) {
      closed = true;
      EXPECT_EQ(frame->CloseCode(), 4002);
    }
  }
  EXPECT_TRUE(closed);
  auto again = Login("admin", newPassword);
  ASSERT_EQ(again.status, 200) << again.body;
  secrets.push_back(json::parse(again.body).at("Session").get<std::string>());
  EXPECT_EQ(Call("DELETE", "/v1/user/auth/logout", {{"X-Authorization", secrets.back()}}).status, 201);

  // Debug mode was really on: the request log shows the requests.
  ASSERT_TRUE(server_->WaitForStderr("/v1/user/profile") || server_->WaitForStdout("/v1/user/profile"));
  std::this_thread::sleep_for(500ms);
  const std::string console = server_->Stdout() + server_->Stderr();
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(console.find(secret), std::string::npos) << "a secret reached the console: " << secret;
  }
}

}  // namespace
