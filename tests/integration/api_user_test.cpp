// The account endpoints: avatar upload, profile, user info and user list.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "integration/api_user_fixture.hpp"
#include "util/token.hpp"

namespace account_tests {
namespace {

namespace fs = std::filesystem;

// Drives the account endpoints over HTTP and checks the answers against the user's row, the files
// in the avatars folder and the commands that reach open tabs. An upload is built by Multipart,
// posted by Upload and then judged through AvatarOf, AvatarFiles and ReadFile. The tests share one
// server, database and folder, so each signs in users of its own and compares with a state noted
// earlier instead of expecting an empty folder. A tab has to be open before the upload whose
// announcement, or lack of one, it is to show. Tests that break the folder or add a trigger undo
// that before they check results.
constexpr const char* kBoundary = "----avatar-boundary-7d1f";

struct Part {
  std::string name;
  std::string fileName;  // empty: a plain value
  // Without a value the part gets no Content-Type line at all, which is how the "no part type"
  // case is made.
  std::optional<std::string> contentType;
  std::string data;
};

// Lines end in CRLF, and a blank line separates a part's headers from its data. Delimiters put
// "--" before kBoundary, which itself starts with four dashes, so they begin with six; the last
// one also ends in "--". Data is copied unescaped, so it must not contain the delimiter.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"";
    body += "\r\n";
    if (p.contentType) body += "Content-Type: " + *p.contentType + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// Only filler bytes, not a real image. Uploads made of it are still expected to succeed, so what
// decides the type in these tests is the part's Content-Type, not its content.
std::string Png(std::size_t size) { return std::string(size, 'p'); }

class ApiUser : public AccountServer {
 protected:
  // The default header must name the same boundary that Multipart writes; tests pass their own
  // contentType to break that match.
  static test_support::HttpResponse Upload(const std::string& token, const std::string& body,
                                           const std::string& contentType = std::string("multipart/form-data; boundary=") +
                                                                            kBoundary) {
    return Call("POST", "/v1/user/avatar", {{"X-Authorization", token}, {"Content-Type", contentType}}, body);
  }
  static std::string AvatarsDir() { return Server().Path("public/avatars"); }
  // With the error code passed in, a folder that cannot be opened gives an empty set instead of an
  // exception.
  static std::set<std::string> AvatarFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(AvatarsDir(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  // The marker keeps a user that could not be read apart from one without an avatar, whose value
  // is "".
  static std::string AvatarOf(const std::string& userId) {
    auto u = Store().First<store::User>("id = ?", {userId});
    return u ? u->Avatar : "<missing>";
  }
  // Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as
  // "", so compare with non-empty content.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A signed-in user with a tab open and the avatar "gif-bytes" stored (its command 10 read).
  struct WithAvatar {
    SignedIn user;
    std::unique_ptr<Tab> tab;
    std::string file;
  };
  // Fills an out parameter because ASSERT macros need a function returning void. A failed one
  // leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  static void SignInWithAvatar(WithAvatar& out) {
    out.user = SignInNewUser();
    out.tab = Open(out.user.token);
    ASSERT_EQ(Upload(out.user.token, Multipart({{"file", "a.gif", "image/gif", "gif-bytes"}})).status, 200);
    out.file = AvatarOf(out.user.user.Id);
    // Takes the announcement of this first avatar, so that a later check for command 10 sees only
    // what the test's own upload caused.
    ASSERT_TRUE(out.tab->WaitFor(10));
  }
};

TEST_F(ApiUser, RefusedUploadsLeaveNoFileAndNoChange) {
  SignedIn user = SignInNewUser();
  auto tab = Open(user.token);
  auto before = AvatarFiles();
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  std::string complete = Multipart({{"file", "a.png", "image/png", Png(100)}});
  // The size limit is 5 * 1024 * 1024 = 5242880 bytes, so 5242881 is the first size refused. The
  // truncated form loses exactly its closing delimiter: 2 dashes, 24 characters of kBoundary, 2
  // dashes and CRLF make 30 bytes. Its one part is therefore intact and only the end is missing. A
  // changed kBoundary length changes what the 30 cuts off.
  const std::vector<Case> cases = {
      {"one byte too large", Multipart({{"file", "a.png", "image/png", Png(5242881)}}), multipart, 413},
      {"webp", Multipart({{"file", "a.webp", "image/webp", Png(10)}}), multipart, 422},
      {"upper-case type", Multipart({{"file", "a.png", "IMAGE/PNG", Png(10)}}), multipart, 422},
      {"no part type", Multipart({{"file", "a.png", std::nullopt, Png(10)}}), multipart, 422},
      {"other field", Multipart({{"picture", "a.png", "image/png", Png(10)}}), multipart, 400},
      {"value, not a file", Multipart({{"file", "", "image/png", Png(10)}}), multipart, 400},
      {"truncated form", complete.substr(0, complete.size() - 30), multipart, 400},
      {"not multipart", "{}", "application/json", 400},
      {"no boundary", complete, "multipart/form-data", 400},
  };
  for (const auto& c : cases) {
    auto r = Upload(user.token, c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // One comparison after the loop covers all the cases; a file left by any of them would show as
  // an extra name.
  EXPECT_EQ(AvatarFiles(), before);
  EXPECT_EQ(AvatarOf(user.user.Id), "");
  EXPECT_TRUE(tab->Received(10).empty());
  EXPECT_NE(Server().Stderr().find("User Avatar file error: "), std::string::npos);
}

TEST_F(ApiUser, NewAvatarIsStoredAnnouncedAndReplacesTheOldFile) {
  SignedIn user = SignInNewUser();
  SignedIn bystander = SignInNewUser();
  auto ownTab = Open(user.token);
  auto otherTab = Open(bystander.token, "/users");

  // The largest accepted size; the client's file name plays no part.
  std::string data = Png(5242880);
  // Marks the start of the data, so that a copy with its pieces in another order does not compare
  // equal.
  data[0] = 'A';
  auto r = Upload(user.token, Multipart({{"file", "../../evil.png", "image/png", data}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  const std::string first = AvatarOf(user.user.Id);
  // 36 characters, the length of a UUID in text form, plus 4 for ".png".
  EXPECT_EQ(first.size(), 36u + 4u);
  EXPECT_TRUE(first.ends_with(".png"));
  EXPECT_EQ(ReadFile(AvatarsDir() + "/" + first), data);
  // Taken from public/avatars, "../../evil.png" would climb two folders and land here, directly in
  // the working folder.
  EXPECT_FALSE(fs::exists(Server().Path("evil.png")));
  // ordered_json compares objects in key order too, so the server must write Cmd before Body and
  // UserId before Avatar.
  const json announced = {{"Cmd", 10}, {"Body", {{"UserId", user.user.Id}, {"Avatar", first}}}};
  EXPECT_EQ(otherTab->WaitFor(10), announced);
  EXPECT_EQ(ownTab->WaitFor(10), announced);
  EXPECT_TRUE(WaitForAudit("User " + user.user.Id + " has changed his avatar"));
  // The static folder serves it.
  EXPECT_EQ(Call("GET", "/avatars/" + first).body, data);

  // image/jpg keeps its own extension; the old file goes once the new one is in place.
  r = Upload(user.token, Multipart({{"file", "b", "image/jpg", "jpg-bytes"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = AvatarOf(user.user.Id);
  // The client's name "b" has no extension, so ".jpg" can only come from the part's type.
  EXPECT_TRUE(second.ends_with(".jpg"));
  // Nothing waits here: the old file must be gone by the time the upload is answered.
  EXPECT_FALSE(fs::exists(AvatarsDir() + "/" + first));
  EXPECT_EQ(ReadFile(AvatarsDir() + "/" + second), "jpg-bytes");
  auto again = otherTab->WaitFor(10);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["Body"]["Avatar"], second);
}

TEST_F(ApiUser, FailedStoreKeepsTheOldAvatar) {
  WithAvatar a;
  ASSERT_NO_FATAL_FAILURE(SignInWithAvatar(a));
  const SignedIn& user = a.user;
  auto& tab = a.tab;
  const std::string& old = a.file;

  // The avatars folder is replaced by a plain file, so nothing can be stored in it.
  const std::string dir = AvatarsDir();
  fs::rename(dir, dir + ".away");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // upload starts.
  std::ofstream(dir) << "not a folder";
  auto r = Upload(user.token, Multipart({{"file", "b.png", "image/png", Png(10)}}));
  // The folder is put back before the checks, as later tests use the same server and a failed
  // check must not leave it broken.
  fs::remove(dir);
  fs::rename(dir + ".away", dir);

  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.body.empty());
  // The answer says what failed, not where the server keeps its files.
  EXPECT_EQ(r.body.find("avatars"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(Server().Path("")), std::string::npos) << r.body;
  EXPECT_EQ(AvatarOf(user.user.Id), old);
  EXPECT_EQ(ReadFile(dir + "/" + old), "gif-bytes");
  EXPECT_TRUE(tab->Received(10).empty());
}

// The row cannot take the new name (a trigger refuses the change): the old avatar stays in use
// and on disk, the new file goes again, nobody is told of a change and the answer says so.
TEST_F(ApiUser, FailedUpdateKeepsTheOldAvatar) {
  WithAvatar a;
  ASSERT_NO_FATAL_FAILURE(SignInWithAvatar(a));
  const SignedIn& user = a.user;
  auto& tab = a.tab;
  const std::string& old = a.file;
  const auto filesBefore = AvatarFiles();

  // Only updates that change the avatar are refused; other writes to users still pass while the
  // trigger exists.
  ASSERT_TRUE(Store().Run("CREATE TRIGGER refuse_avatar BEFORE UPDATE ON users FOR EACH ROW "
                          "IF NEW.avatar <> OLD.avatar THEN SIGNAL SQLSTATE '45000' "
                          "SET MESSAGE_TEXT = 'avatar changes refused'; END IF",
                          {}));
  auto r = Upload(user.token, Multipart({{"file", "b.png", "image/png", Png(10)}}));
  ASSERT_TRUE(Store().Run("DROP TRIGGER refuse_avatar", {}));

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(AvatarOf(user.user.Id), old);
  EXPECT_EQ(ReadFile(AvatarsDir() + "/" + old), "gif-bytes");
  // Equal sets show both that the old file stayed and that the new one was removed.
  EXPECT_EQ(AvatarFiles(), filesBefore);
  EXPECT_TRUE(tab->Received(10).empty());
}

TEST_F(ApiUser, ProfileShowsEmailSessionHandlesAndKeys) {
  SignedIn user = SignInNewUser({"user_profile.api_keys"});
  std::string secondToken = Login(user.user.Username, kUserPassword);
  auto tab = Open(user.token, "/user-profile");

  json profile = CallJson("GET", "/v1/user/profile", Auth(user.token));
  EXPECT_EQ(profile["Email"], user.user.Email);
  EXPECT_EQ(profile["ApiKeys"], json::array());
  ASSERT_EQ(profile["Sessions"].size(), 2u);
  std::multiset<int> states;
  for (const auto& s : profile["Sessions"]) {
    states.insert(s["ConnectionStatus"].get<int>());
    EXPECT_EQ(s["IdForDeletion"].get<std::string>().size(), 36u);
    EXPECT_TRUE(s.contains("UserAgent") && s.contains("LastUsed") && s.contains("ExpiresAt"));
    // The four fields checked above and ConnectionStatus make five, so an added field, such as the
    // stored digest, fails here.
    EXPECT_EQ(s.size(), 5u);
  }
  // Two sessions but only one tab: one must count as connected and the other not, in whichever
  // order they are listed.
  EXPECT_EQ(states, (std::multiset<int>{0, 1}));
  // Searching the whole text finds a token under any key, at any depth.
  const std::string text = profile.dump();
  EXPECT_EQ(text.find(user.token), std::string::npos);
  EXPECT_EQ(text.find(secondToken), std::string::npos);
  EXPECT_EQ(text.find("Password"), std::string::npos);

  tab->Command(19, {{"Name", "ci"}});
  // Waiting for command 30 makes sure the key request has been handled before the profile is read
  // again.
  ASSERT_TRUE(tab->WaitFor(30));
  profile = CallJson("GET", "/V1/USER/PROFILE", Auth(user.token));
  ASSERT_EQ(profile["ApiKeys"].size(), 1u);
  EXPECT_EQ(profile["ApiKeys"][0]["Name"], "ci");
}

TEST_F(ApiUser, ASessionEndedOrExpiredAfterUseIsRefusedAtOnce) {
  // The session is checked on every request, whichever IO thread serves it and however often
  // the session was used there before. Enough requests, each on a new connection, that every
  // IO thread has served the session before it ends.
  for (bool expire : {false, true}) {
    SignedIn user = SignInNewUser();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Call("GET", "/v1/user/profile", Auth(user.token)).status, 200) << i;
    const std::string sessionId = util::Sha256Hex(user.token);
    // Both branches change the row directly in the database, so no endpoint tells the server that
    // the session ended. Expiry keeps the row and moves its time one second back; the other branch
    // removes the row.
    if (expire) {
      ASSERT_TRUE(Store().Run("UPDATE user_sessions SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE id = ?", {sessionId}));
    } else {
      ASSERT_TRUE(Store().Delete<store::UserSession>("id = ?", {sessionId}));
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Call("GET", "/v1/user/profile", Auth(user.token)).status, 401) << i;
  }
}

TEST_F(ApiUser, UserInfoAndUserListShowEveryUser) {
  SignedIn user = SignInNewUser({"consoles.view", "admin_area.logs"});
  store::User deactivated = MakeUser();
  ASSERT_TRUE(Store().Update<store::User>("id = ?", {deactivated.Id}, {{"deactivated", true}}));

  json info = CallJson("GET", "/v1/user", Auth(user.token));
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // Compares order as well as names, which works because the fixture's json type keeps keys as the
  // server wrote them.
  EXPECT_EQ(keys, (std::vector<std::string>{"UserId", "Username", "Avatar", "Permissions", "AvailableCategories",
                                            "Users", "TotalNotifications"}));
  EXPECT_EQ(info["UserId"], user.user.Id);
  EXPECT_EQ(info["Username"], user.user.Username);
  EXPECT_EQ(info["Avatar"], "");
  std::set<std::string> permissions(info["Permissions"].begin(), info["Permissions"].end());
  EXPECT_EQ(permissions, (std::set<std::string>{"consoles.view", "admin_area.logs"}));
  EXPECT_TRUE(info["AvailableCategories"].is_null());  // no groups in this server's folder
  EXPECT_EQ(info["TotalNotifications"], 0);
  bool sawDeactivated = false;
  for (const auto& u : info["Users"]) {
    // Three fields in all, and the next line names three, so nothing else about other users can be
    // included.
    EXPECT_EQ(u.size(), 3u);
    EXPECT_TRUE(u.contains("Id") && u.contains("Avatar") && u.contains("Username"));
    sawDeactivated = sawDeactivated || u["Id"] == deactivated.Id;
  }
  EXPECT_TRUE(sawDeactivated);
  // An empty condition counts all users, deactivated ones too. The number serves both lists below,
  // so no user may be created between the requests and the last comparison.
  auto count = Store().Count<store::User>("", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(info["Users"].size(), static_cast<std::size_t>(*count));


  json list = CallJson("GET", "/v1/users/", Auth(user.token));
  EXPECT_EQ(list["RoleId"], user.user.RoleId);
  EXPECT_EQ(list["Users"].size(), static_cast<std::size_t>(*count));
  for (const auto& u : list["Users"]) {
    EXPECT_FALSE(u.contains("Email"));
    EXPECT_FALSE(u.contains("Password"));
    if (u["Id"] == user.user.Id) {
      // This user has signed in but opened no tab, and a session alone does not count as
      // connected.
      EXPECT_EQ(u["ConnectionStatus"], 0);
    }
  }
  bool sawMaster = false;
  for (const auto& r : list["Roles"]) {
    std::vector<std::string> roleKeys;
    for (const auto& [k, v] : r.items()) roleKeys.push_back(k);
    EXPECT_EQ(roleKeys, (std::vector<std::string>{"Id", "Master", "DisplayName", "SortingOrder"}));
    sawMaster = sawMaster || r["Master"] == true;
  }
  EXPECT_TRUE(sawMaster);
  EXPECT_EQ(Call("GET", "/v1/users/").status, 401);

  SignedIn noPermissions = SignInNewUser();
  // No permissions must come as an empty array, not as null like AvailableCategories above.
  EXPECT_EQ(CallJson("GET", "/v1/user/", Auth(noPermissions.token))["Permissions"], json::array());
}

}  // namespace
}  // namespace account_tests
