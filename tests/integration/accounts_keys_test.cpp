// API keys made and removed over the hub and used over HTTP, and scanners taken and released.
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"

namespace account_tests {
namespace {

// Checks API keys and scanner reservations on a running server: signed-in tabs send numbered
// commands, and the messages they get are compared with stored rows, HTTP answers and audit lines.
// Commands 19 and 20 make and delete a key and are answered with 30 and 31; 15 and 16 take and
// release a scanner and are announced with 13. A wait uses up one message of its kind, so the
// order of the waits matters when several are expected.
class AccountsKeys : public AccountServer {};

TEST_F(AccountsKeys, KeysAreCreatedForTheOwnersProfileTabsUsedOverHttpAndDeleted) {
  SignedIn owner = SignInNewUser({"user_profile.api_keys"});
  SignedIn other = SignInNewUser({"user_profile.api_keys"});
  auto profile = Open(owner.token, "/user-profile");
  // The same user on another topic, and below another user on the same topic: together they show
  // that a key message needs both the right user and the right topic.
  auto ownerElsewhere = Open(owner.token, "/users");
  auto otherProfile = Open(other.token, "/user-profile");

  // Two keys with the same name are both kept.
  profile->Command(19, {{"Name", "script"}});
  profile->Command(19, {{"Name", "script"}});
  auto first = profile->WaitFor(30);
  auto second = profile->WaitFor(30);
  ASSERT_TRUE(first && second);
  const json& key = (*first)["Body"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : key.items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this also checks the order of the fields
  // as sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "Token", "UserId", "Name", "UsageCount", "CreatedAt", "LastUsed"}));
  EXPECT_EQ(key["UserId"], owner.user.Id);
  EXPECT_EQ(key["Name"], "script");
  EXPECT_EQ(key["UsageCount"], 0);
  EXPECT_EQ(key["LastUsed"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(key["Token"].get<std::string>().size(), 36u);
  EXPECT_NE(key["Token"], (*second)["Body"]["Token"]);
  EXPECT_TRUE(ownerElsewhere->Received(30).empty());
  EXPECT_TRUE(otherProfile->Received(30).empty());
  EXPECT_TRUE(WaitForAudit("User " + owner.user.Id + " has created an API key"));

  // Both keys work and the profile lists them, tokens masked.
  const std::string token = key["Token"];
  json shown = CallJson("GET", "/v1/user/profile", {{"X-Api-Key", token}});
  ASSERT_EQ(shown["ApiKeys"].size(), 2u);
  EXPECT_EQ(shown["ApiKeys"][0]["Token"], store::kApiKeyTokenMask);
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", (*second)["Body"]["Token"]}}).status, 200);
  auto used = profile->WaitFor(32);
  ASSERT_TRUE(used);

  // Another user's key id deletes nothing, yet the sender hears 31 with that id.
  otherProfile->Command(19, {{"Name", "theirs"}});
  auto theirs = otherProfile->WaitFor(30);
  ASSERT_TRUE(theirs);
  std::string theirId = (*theirs)["Body"]["Id"];
  profile->Command(20, {{"Id", theirId}});
  auto refused = profile->WaitFor(31);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["Body"], theirId);
  // Message 31 alone does not prove a deletion, so the row itself is looked up.
  EXPECT_TRUE(Store().First<store::UserApiKey>("id = ?", {theirId}).has_value());
  EXPECT_TRUE(otherProfile->Received(31).empty());

  // Deleting one's own key ends its use.
  std::string keyId = key["Id"];
  profile->Command(20, {{"Id", keyId}});
  // The 31 for the other user's id was used up above, so this wait gets the one for keyId.
  auto deleted = profile->WaitFor(31);
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["Body"], keyId);
  EXPECT_FALSE(Store().First<store::UserApiKey>("id = ?", {keyId}).has_value());
  EXPECT_EQ(Call("GET", "/v1/user/", {{"X-Api-Key", token}}).status, 401);
  // One line for each of the two deletions, the refused one included.
  EXPECT_TRUE(WaitForAudit("User " + owner.user.Id + " has deleted one of its api keys", 2));
}

TEST_F(AccountsKeys, BodiesOfTheWrongTypeAreDropped) {
  // With both permissions held, the owner is not refused for lack of rights, so it is the type of
  // the body that stops the command.
  SignedIn owner = SignInNewUser({"user_profile.api_keys", "scanner.use_scanners"});
  auto profile = Open(owner.token, "/user-profile");
  const std::vector<json> bodies = {
      {{"Cmd", 19}, {"Body", {{"Name", 5}}}},
      {{"Cmd", 19}, {"Body", json::object()}},
      {{"Cmd", 20}, {"Body", {{"Id", nullptr}}}},
      {{"Cmd", 15}, {"Body", {{"ScannerId", true}}}},
      {{"Cmd", 16}, {"Body", {{"ScannerId", 1}}}},
  };
  for (const auto& b : bodies) profile->Send(b);
  for (const auto& m : profile->Drain()) {
    EXPECT_NE(m["Cmd"], 30) << m.dump();
    EXPECT_NE(m["Cmd"], 31) << m.dump();
    EXPECT_NE(m["Cmd"], 13) << m.dump();
  }
  // The loop above would also pass if no message came, so the stored rows are checked too. The
  // ASSERT tells a failed query apart from an empty result.
  auto stored = Store().Find<store::UserApiKey>({"user_id = ?", {owner.user.Id}});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(AccountsKeys, ScannersAreTakenOverAndReleasedInFrontOfEverybody) {
  for (const char* id : {"scanner-1", "scanner-2"}) {
    store::Scanner s;
    s.Id = id;
    s.Name = id;
    ASSERT_TRUE(Store().Insert(s));
  }
  // A missing row gives a text of its own, so it cannot pass for a free scanner, whose
  // UsedByUserId is empty.
  auto usedBy = [](const std::string& id) {
    auto s = Store().First<store::Scanner>("id = ?", {id});
    return s ? s->UsedByUserId : std::string("<missing>");
  };
  SignedIn alice = SignInNewUser({"scanner.use_scanners"});
  SignedIn bob = SignInNewUser({"scanner.use_scanners"});
  SignedIn bystander = SignInNewUser();
  auto aliceTab = Open(alice.token);
  auto bobTab = Open(bob.token, "/users");
  auto bystanderTab = Open(bystander.token);

  aliceTab->Command(15, {{"ScannerId", "scanner-1"}});
  aliceTab->Command(15, {{"ScannerId", "scanner-2"}});
  const json taken = {{"Cmd", 13}, {"Body", {{"ScannerId", "scanner-1"}, {"UsedByUserId", alice.user.Id}}}};
  EXPECT_EQ(bystanderTab->WaitFor(13), taken);
  EXPECT_EQ(bobTab->WaitFor(13), taken);
  // The two takes give two 13 messages in each tab. The second is used up here so that the next
  // wait in these tabs gets Bob's release.
  ASSERT_TRUE(bystanderTab->WaitFor(13));
  ASSERT_TRUE(aliceTab->WaitFor(13));
  ASSERT_TRUE(aliceTab->WaitFor(13));
  EXPECT_EQ(usedBy("scanner-1"), alice.user.Id);
  EXPECT_EQ(usedBy("scanner-2"), alice.user.Id);

  // Bob frees a scanner that Alice holds; her other scanner stays hers.
  bobTab->Command(16, {{"ScannerId", "scanner-1"}});
  const json released = {{"Cmd", 13}, {"Body", {{"ScannerId", "scanner-1"}, {"UsedByUserId", ""}}}};
  EXPECT_EQ(aliceTab->WaitFor(13), released);
  EXPECT_EQ(bystanderTab->WaitFor(13), released);
  EXPECT_EQ(usedBy("scanner-1"), "");
  EXPECT_EQ(usedBy("scanner-2"), alice.user.Id);

  // An unknown scanner is announced all the same.
  bobTab->Command(15, {{"ScannerId", "no-such-scanner"}});
  auto unknown = bystanderTab->WaitFor(13);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["Body"]["ScannerId"], "no-such-scanner");

  // Without the permission: command 25 to the sender, nothing changes.
  bystanderTab->Command(15, {{"ScannerId", "scanner-1"}});
  // Waiting for 25 first means the server has dealt with the command before the row is read.
  EXPECT_TRUE(bystanderTab->WaitFor(25));
  EXPECT_EQ(usedBy("scanner-1"), "");
  auto late = aliceTab->Received(13);  // only the unknown scanner's message
  // Alice's tab was sent four 13 messages: two takes and one release were waited for above, which
  // leaves one. A second one here would mean that the refused command was announced.
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["Body"]["ScannerId"], "no-such-scanner");

  EXPECT_TRUE(WaitForAudit("Scanner scanner-1 is now used by user " + alice.user.Id));
  EXPECT_TRUE(WaitForAudit("Scanner scanner-1 is not longer used"));
}

}  // namespace
}  // namespace account_tests
