// Hostile text in the fields users fill in, against the real binary: quotes, backslashes, SQL,
// format directives, control bytes and unicode are stored and returned exactly as sent, and the
// tables are still there afterwards.
#include <set>

#include "security_fixture.hpp"

namespace {

using namespace security_test;
using nlohmann::json;

const std::vector<std::string>& HostileStrings() {
  static const std::vector<std::string> strings = {
      "'; DROP TABLE users; --",
      "\" OR \"1\"=\"1",
      "' OR '1'='1' /*",
      "back\\slash \\' \\\" \\\\ \\0 \\n",
      "%s %n %x {} {0} ${HOME} $(id)",
      std::string("ctl \x01\x02\x1f\x7f\t\r\n end"),
      "ünïcødé 日本語 עברית 😀 \u200b",
      "<script>alert(1)</script>&amp;",
      "?, ?, ?",
      "` ; SELECT SLEEP(5); #",
      " ",
  };
  return strings;
}

class SecurityHostile : public ServerSuite {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

TEST_F(SecurityHostile, TextFieldsComeBackUnchanged) {
  store::User user = MakeUser({"admin_area.manage.add_log_manager_server_connection"});
  const std::string token = MakeSession(user.Id);
  const Headers auth = {{"X-Authorization", token}, {"Content-Type", "application/json"}};
  auto ws = ConnectWs(token);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(ws->SendText(json{{"Cmd", 23}, {"Body", {{"topic", "/user-profile"}}}}.dump()));

  for (const std::string& text : HostileStrings()) {
    SCOPED_TRACE(json(text).dump());
    // Notification title: over HTTP in and out.
    json add = {{"Type", 1}, {"UserIds", {user.Id}}, {"Title", text}};
    auto added = Call("POST", "/v1/notifications/", auth, add.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    // Log manager connection: in over the WebSocket, out over HTTP.
    ASSERT_TRUE(ws->SendText(json{{"Cmd", 27}, {"Body", {{"DisplayName", text}, {"Address", text}}}}.dump()));
    // API key name: in over the WebSocket, out in its announcement and from the table.
    ASSERT_TRUE(ws->SendText(json{{"Cmd", 19}, {"Body", {{"Name", text}}}}.dump()));
    auto created = ReceiveCmd(*ws, 30);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->at("Body").value("Name", ""), text);
  }

  std::multiset<std::string> titles;
  for (int page = 1, pages = 1; page <= pages; ++page) {
    auto listed = Call("GET", "/v1/notifications/?page=" + std::to_string(page), auth);
    ASSERT_EQ(listed.status, 200) << listed.body;
    json answer = json::parse(listed.body);
    pages = answer.value("TotalPages", 1);
    for (const auto& n : answer.at("Notifications")) titles.insert(n.value("Title", ""));
  }

  auto lmsc = Call("GET", "/v1/lmsc/", auth);
  ASSERT_EQ(lmsc.status, 200);
  std::multiset<std::string> names, addresses;
  for (const auto& c : json::parse(lmsc.body)) {
    names.insert(c.value("DisplayName", ""));
    addresses.insert(c.value("Address", ""));
  }
  auto keys = Store().Find<store::UserApiKey>({"user_id = ?", {user.Id}});
  ASSERT_TRUE(keys);
  std::multiset<std::string> keyNames;
  for (const auto& k : *keys) keyNames.insert(k.Name);

  for (const std::string& text : HostileStrings()) {
    SCOPED_TRACE(json(text).dump());
    EXPECT_EQ(titles.count(text), 1u);
    EXPECT_EQ(names.count(text), 1u);
    EXPECT_EQ(addresses.count(text), 1u);
    EXPECT_EQ(keyNames.count(text), 1u);
  }
  // Nothing was executed: the users table is still there and still answers.
  EXPECT_TRUE(Store().Count<store::User>("id = ?", {user.Id}).value_or(0) == 1);
}

}  // namespace
