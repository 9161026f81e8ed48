// Logout and sign-out end exactly the tabs of the ended session (close 4002), and the owner's
// other tabs on "/user-profile" get the new session list.
#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "util/token.hpp"

namespace account_tests {
namespace {

class ApiSessionsWs : public AccountServer {};

// A tab whose frames the test reads itself, to see close frames. It returns once the hub has
// registered the tab (its own connected-clients count, command 2, has arrived): the upgrade
// answer comes before the registration, and a session ended in between would close tabs that
// the hub has not listed yet.
test_support::WsClient OpenRaw(int port, const std::string& token) {
  auto ws = test_support::WsClient::Connect("127.0.0.1", static_cast<std::uint16_t>(port), "/ws?auth=" + token);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  EXPECT_TRUE(test_support::ReceiveCmd(*ws, 2)) << "the tab was not registered";
  return std::move(*ws);
}

// The close code of the next close frame, skipping text frames; 0 when none comes.
int NextCloseCode(test_support::WsClient& ws, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = ws.Receive(1s);
    if (frame && frame->opcode == 8) return frame->CloseCode();
  }
  return 0;
}

TEST_F(ApiSessionsWs, SignOutClosesOnlyThatSessionsTabsAndLogoutClosesTheCallers) {
  SignedIn first = SignInNewUser();
  std::string second = Login(first.user.Username, kUserPassword);
  ASSERT_FALSE(first.token.empty());
  ASSERT_FALSE(second.empty());

  auto firstTabA = OpenRaw(port_, first.token);
  auto firstTabB = OpenRaw(port_, first.token);
  auto profile = Open(second, "/user-profile");
  ASSERT_TRUE(profile);
  profile->Drain();

  auto row = Store().First<store::UserSession>("id = ?", {util::Sha256Hex(first.token)});
  ASSERT_TRUE(row);
  auto out = Call("DELETE", "/v1/user/session/" + row->IdForDeletion, {{"X-Authorization", second}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"ok"})");

  EXPECT_EQ(NextCloseCode(firstTabA), 4002);
  EXPECT_EQ(NextCloseCode(firstTabB), 4002);
  auto list = profile->WaitFor(9);
  ASSERT_TRUE(list);
  ASSERT_TRUE((*list)["Body"].is_array());
  for (const auto& entry : (*list)["Body"]) EXPECT_NE(entry["IdForDeletion"], row->IdForDeletion);
  EXPECT_FALSE(Store().First<store::UserSession>("id = ?", {util::Sha256Hex(first.token)}));
  EXPECT_TRUE(WaitForAudit("User " + first.user.Id + " has logged out one of his account sessions"));

  // The caller's own session: logout deletes it and closes its tab.
  auto own = OpenRaw(port_, second);
  EXPECT_EQ(Call("DELETE", "/v1/user/auth/logout", {{"X-Authorization", second}}).status, 201);
  EXPECT_EQ(NextCloseCode(own), 4002);
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Authorization", second}}).status, 401);
}

}  // namespace
}  // namespace account_tests
