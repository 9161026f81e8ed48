// The working folder copy and the publishing of created files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grouptasks/files.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GrouptasksFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("gt-files-" + util::NewUuidV4());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(GrouptasksFiles, CopiesScriptsFlatOnceWithTheLastOfEachNameWinning) {
  fs::path group = root_ / "group";
  Write(group / "a.py", "top a");
  Write(group / "sub" / "a.py", "sub a");
  Write(group / "sub" / "deeper" / "b.py", "b");
  Write(group / "readme.txt", "not a script");
  Write(group / "index.json", "{}");
  std::string work = (root_ / "work").string();

  grouptasks::PrepareWorkingFolder(group.string(), work);
  EXPECT_EQ(Read(fs::path(work) / "a.py"), "sub a");
  EXPECT_EQ(Read(fs::path(work) / "b.py"), "b");
  EXPECT_FALSE(fs::exists(fs::path(work) / "readme.txt"));
  EXPECT_FALSE(fs::exists(fs::path(work) / "index.json"));
  EXPECT_EQ(fs::status(fs::path(work) / "b.py").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // An existing working folder is used unchanged.
  Write(group / "c.py", "new");
  grouptasks::PrepareWorkingFolder(group.string(), work);
  EXPECT_FALSE(fs::exists(fs::path(work) / "c.py"));
}

TEST_F(GrouptasksFiles, PublishesCreatedFilesAndMovesThemToOldFiles) {
  fs::path work = root_ / "work";
  Write(work / "script.py", "print()");
  Write(work / "out.txt", "hello");
  Write(work / "noext", "bare");
  Write(work / "sub" / "inner.txt", "inner");
  Write(work / "oldFiles" / "earlier.txt", "from an earlier step");
  fs::path pub = root_ / "public" / "grouptasks" / "gt1";

  std::string text = grouptasks::PublishCreatedFiles(work.string() + "/", pub.string());
  auto list = nlohmann::json::parse(text);
  ASSERT_EQ(list.size(), 3u) << text;
  EXPECT_EQ(list[0]["OriginalFileName"], "noext");
  EXPECT_EQ(list[1]["OriginalFileName"], "out.txt");
  EXPECT_EQ(list[2]["OriginalFileName"], "inner.txt");
  std::string bare = list[0]["SystemFileName"];
  std::string txt = list[1]["SystemFileName"];
  EXPECT_EQ(bare.size(), 36u);
  EXPECT_EQ(txt.size(), 40u);
  EXPECT_TRUE(txt.ends_with(".txt"));
  EXPECT_EQ(Read(pub / bare), "bare");
  EXPECT_EQ(Read(pub / txt), "hello");
  EXPECT_EQ(Read(work / "oldFiles" / "out.txt"), "hello");
  EXPECT_EQ(Read(work / "oldFiles" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(work / "out.txt"));
  EXPECT_FALSE(fs::exists(work / "sub" / "inner.txt"));
  EXPECT_TRUE(fs::is_directory(work / "sub"));
  EXPECT_TRUE(fs::exists(work / "script.py"));
  EXPECT_TRUE(fs::exists(work / "oldFiles" / "earlier.txt"));

  // Nothing new: no list.
  EXPECT_EQ(grouptasks::PublishCreatedFiles(work.string() + "/", pub.string()), "");
}

TEST(GrouptasksFileExtension, FromTheLastDot) {
  EXPECT_EQ(grouptasks::FileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(grouptasks::FileExtension("noext"), "");
  EXPECT_EQ(grouptasks::FileExtension(".hidden"), ".hidden");
}

}  // namespace
