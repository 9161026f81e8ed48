// Ids, tokens and keys that clients present match only byte for byte, against the real server:
// a variant of a real id in other letter case, or with a trailing space, finds and changes
// nothing, while the id itself does.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/accounts.hpp"
#include "support/suite_server.hpp"
#include "support/tabs.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives a test a running server, the stored administrator, a session token for HTTP calls and an
// open tab for hub commands. Records are created directly in the store, and the server is then
// asked about them as a client would.
class ExactIds : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() { StartServer(); }

  void SetUp() override {
    SuiteServer::SetUp();
    // Returning from the base SetUp, on a skip or a fatal failure, does not end this one, so it
    // has to check before using the store.
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = Store().First<store::User>("username = ?", {std::string("admin")});
    ASSERT_TRUE(admin);
    admin_ = *admin;
    adminToken_ = MakeSession(admin_.Id);
    auto ws = test_support::ConnectTab(Port(), adminToken_);
    ASSERT_TRUE(ws) << ws.error().message;
    adminTab_ = std::make_unique<test_support::BarrierTab>(std::move(*ws));
    // Works off what the server sends on connecting, so that the first command starts with nothing
    // pending.
    adminTab_->Drain();
  }

  static std::string MakeSession(const std::string& userId) {
    return test_support::MakeSession(Store(), userId, util::Now() + std::chrono::hours(1));
  }

  // A hub command of the administrator, handled completely when this returns.
  void Command(int cmd, const nlohmann::ordered_json& body) {
    adminTab_->Command(cmd, body);
    // Waiting here lets callers look into the store right away; otherwise a command not handled
    // yet would look like one that matched nothing.
    adminTab_->Drain();
  }

  template <class T>
  static bool Exists(const std::string& id) {
    // Any failed read counts as absent too, not only a missing row.
    return Store().First<T>("id = ?", {id}).has_value();
  }

  static int Get(const std::string& target, const test_support::Headers& headers, json* body = nullptr) {
    auto r = Call("GET", target, headers);
    // Parsing without exceptions yields a discarded value for a body that is not JSON, so callers
    // test is_object() before reading fields.
    if (body != nullptr) *body = json::parse(r.body, nullptr, false);
    return r.status;
  }

  store::User admin_;
  std::string adminToken_;
  std::unique_ptr<test_support::BarrierTab> adminTab_;
};

// In a URL the trailing space travels percent-encoded.
std::string InUrl(std::string text) {
  // A raw space would end the target in the HTTP request line. Only the last character is looked
  // at, which is enough for the variants built here.
  if (!text.empty() && text.back() == ' ') text.replace(text.size() - 1, 1, "%20");
  return text;
}

// One way in which a client names a record. The two functions are split so that the same record
// can be tried first with its variants and then with its real id.
struct Case {
  std::string name;
  // Makes the real record and returns the id, token or key a client would present.
  std::function<std::string()> make;
  // Presents `presented` and tells whether that found or changed the record of `real`.
  std::function<bool(const std::string& real, const std::string& presented)> matches;
  // HTTP drops the whitespace around a header value, so no client can send a trailing space there.
  bool inHeader = false;
};

TEST_F(ExactIds, VariantsOfARealIdMatchNothing) {
  const std::string plainRole = test_support::MakeRole(Store(), {});
  // This user's role carries only the view permission for the category exactcat, the same category
  // that the group task record and its URL use below.
  const std::string categoryViewer =
      MakeSession(test_support::MakeUser(Store(), test_support::MakeRole(Store(), {"group_tasks.overview.exactcat.view"})).Id);
  // The lambdas refer to this test's locals and fixture and run only in the loop below, so a
  // record is created when its turn comes, not while the list is built.
  const std::vector<Case> cases = {
      {"session token in X-Authorization", [&] { return MakeSession(admin_.Id); },
       [&](const std::string&, const std::string& token) {
         return Get("/v1/user/", {{"X-Authorization", token}}) == 200;
       },
       true},
      {"session token at /ws", [&] { return MakeSession(admin_.Id); },
       [&](const std::string&, const std::string& token) {
         // Connecting can succeed even for a refused token, so the answer depends on whether
         // command 2 arrives within 3 seconds.
         auto ws = test_support::ConnectTab(Port(), InUrl(token));
         // A registered tab is told the number of open connections; a refused one is closed.
         return ws && test_support::ReceiveCmd(*ws, 2, 3s).has_value();
       }},
      {"API key in X-Api-Key", [&] { return test_support::MakeApiKey(Store(), admin_.Id).Token; },
       [&](const std::string&, const std::string& key) {
         return Get("/v1/user/", {{"X-Api-Key", key}}) == 200;
       },
       true},
      {"session handle signed out",
       [&] {
         (void)test_support::MakeSession(Store(), admin_.Id, util::Now() + 1h, {.userAgent = "to sign out"});
         // MakeSession returns the token, not the handle, so the session is found again by its
         // distinctive user agent.
         auto session = Store().First<store::UserSession>("user_agent = ?", {std::string("to sign out")});
         EXPECT_TRUE(session);
         return session ? session->IdForDeletion : std::string();
       },
       [&](const std::string& real, const std::string& handle) {
         (void)Call("DELETE", "/v1/user/session/" + InUrl(handle), {{"X-Authorization", adminToken_}});
         // The response is ignored; what counts is whether the real session is gone from the
         // store.
         return *Store().Count<store::UserSession>("id_for_deletion = ?", {real}) == 0;
       }},
      {"user deleted (command 13)", [&] { return test_support::MakeUser(Store(), plainRole).Id; },
       [&](const std::string& real, const std::string& id) {
         Command(13, {{"UserId", id}});
         return !Exists<store::User>(real);
       }},
      {"user deactivated (command 14)", [&] { return test_support::MakeUser(Store(), plainRole).Id; },
       [&](const std::string& real, const std::string& id) {
         Command(14, {{"UserId", id}, {"Deactivation", true}});
         return Store().First<store::User>("id = ?", {real})->Deactivated;
       }},
      {"role deleted (command 10)",
       [&] { return test_support::MakeRole(Store(), {"users.view"}, {.sortLast = true}); },
       [&](const std::string& real, const std::string& id) {
         Command(10, {{"RoleId", id}});
         // Both the role and its permission rows must be gone for the deletion to count.
         return !Exists<store::Role>(real) && *Store().Count<store::RolePermission>("role_id = ?", {real}) == 0;
       }},
      {"scanner taken into use (command 15)",
       [&] {
         std::string id = util::NewUuidV4();
         EXPECT_TRUE(Store().Insert(store::Scanner{id, "s", "Scanner", "", "agent", {}, {}}));
         return id;
       },
       [&](const std::string& real, const std::string& id) {
         Command(15, {{"ScannerId", id}});
         // A new scanner has no user, so finding the administrator's id here can only come from
         // the command.
         return Store().First<store::Scanner>("id = ?", {real})->UsedByUserId == admin_.Id;
       }},
      {"notification deleted (command 25)",
       [&] {
         std::string id = util::NewUuidV4();
         EXPECT_TRUE(Store().Insert(store::Notification{.Id = id, .Type = 1, .UserId = admin_.Id, .Title = "hi"}));
         return id;
       },
       [&](const std::string& real, const std::string& id) {
         Command(25, {{"notificationId", id}});
         return !Exists<store::Notification>(real);
       }},
      {"API key deleted (command 20)", [&] { return test_support::MakeApiKey(Store(), admin_.Id).Id; },
       [&](const std::string& real, const std::string& id) {
         Command(20, {{"Id", id}});
         return !Exists<store::UserApiKey>(real);
       }},
      {"documentation read",
       [&] {
         std::string id = util::NewUuidV4();
         EXPECT_TRUE(Store().Insert(
             store::EquipmentDocumentation{.Id = id, .StockItemId = "42", .Type = 1, .Title = "Manual", .Notes = "[]"}));
         return id;
       },
       [&](const std::string& real, const std::string& id) {
         json body;
         // The status is 200 for a variant too, so only the body tells whether the record was
         // found.
         EXPECT_EQ(Get("/v1/equipment/documentation/42/" + InUrl(id), {{"X-Authorization", adminToken_}}, &body), 200);
         return body.is_object() && body.value("Id", "") == real;
       }},
      {"group task steps read",
       [&] {
         std::string id = util::NewUuidV4();
         EXPECT_TRUE(Store().Insert(store::GroupTasks{.Id = id, .Category = "exactcat", .GroupId = "g", .GlobalInputs = "[]"}));
         EXPECT_TRUE(Store().Insert(store::GroupTaskSteps{.Id = util::NewUuidV4(), .GroupTasksId = id, .Step = 1}));
         return id;
       },
       [&](const std::string& real, const std::string& id) {
         json body;
         EXPECT_EQ(Get("/v1/grouptasks/exactcat/steps/" + InUrl(id), {{"X-Authorization", categoryViewer}}, &body), 200);
         // Asks for the task itself and its single step, so a reply with only one of them does not
         // count as a match.
         return body.is_object() && body["GroupTask"].value("Id", "") == real && body["GroupTaskSteps"].size() == 1;
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = c.make();
    // An empty id means that the record could not be made, and its variants would then match
    // nothing for the wrong reason.
    ASSERT_FALSE(real.empty());
    std::vector<std::string> variants = {test_support::FlipFirstLetterCase(real)};
    if (!c.inHeader) variants.push_back(real + " ");
    // Variants come before the real id because several cases delete or change their record. The
    // other way round, the record would already be gone and a variant would seem to match.
    for (const std::string& variant : variants) {
      EXPECT_FALSE(c.matches(real, variant)) << "'" << variant << "'";
    }
    // Shows that the check can succeed at all; without it, a broken request would pass as an exact
    // comparison.
    EXPECT_TRUE(c.matches(real, real));
  }
  // Shows that the server survived the whole sequence; its error output is printed if it did not.
  EXPECT_TRUE(server_->Running()) << Stderr();
}

}  // namespace
