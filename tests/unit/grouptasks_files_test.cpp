// The working folder copy and the publishing of created files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grouptasks/files.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders. The stream is a temporary, so the file is flushed and closed
// when the statement ends and can be read at once.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// A file that cannot be opened reads as an empty text, so comparing with a non-empty content also
// proves that the file is there.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a folder of its own with a random name, so that runs side by side do not meet.
class GrouptasksFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("gt-files-" + util::NewUuidV4());
    fs::create_directories(root_);
  }
  // remove_all deletes symbolic links without following them, which matters because a test below
  // links to this very folder and to a device.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Scripts from the folder and its subfolders land side by side in one folder, so two with the same
// name compete for one place.
TEST_F(GrouptasksFiles, CopiesScriptsFlatOnceWithTheLastOfEachNameWinning) {
  fs::path group = root_ / "group";
  Write(group / "a.py", "top a");
  Write(group / "sub" / "a.py", "sub a");
  Write(group / "sub" / "deeper" / "b.py", "b");
  Write(group / "readme.txt", "not a script");
  Write(group / "index.json", "{}");
  std::string work = (root_ / "work").string();

  grouptasks::PrepareWorkingFolder(group.string(), work);
  // Both a.py files go to the same target and the one from the subfolder is what remains.
  EXPECT_EQ(Read(fs::path(work) / "a.py"), "sub a");
  EXPECT_EQ(Read(fs::path(work) / "b.py"), "b");
  EXPECT_FALSE(fs::exists(fs::path(work) / "readme.txt"));
  EXPECT_FALSE(fs::exists(fs::path(work) / "index.json"));
  // Compares the complete permission bits with 0644, so an extra execute or write bit fails as
  // well.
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

  // The public folder and its parents do not exist yet; publishing has to make them.
  auto result = grouptasks::PublishCreatedFiles(work.string() + "/", pub.string());
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.notes.empty());
  const std::string& text = result.files;
  auto list = nlohmann::json::parse(text);
  // Three of the five files count as created: the script itself and what already lies in oldFiles
  // are left out.
  ASSERT_EQ(list.size(), 3u) << text;
  EXPECT_EQ(list[0]["OriginalFileName"], "noext");
  EXPECT_EQ(list[1]["OriginalFileName"], "out.txt");
  // The order follows the path, not the bare name: sub/inner.txt comes after out.txt, though
  // inner.txt alone would sort first. The reported name leaves out the folder.
  EXPECT_EQ(list[2]["OriginalFileName"], "inner.txt");
  std::string bare = list[0]["SystemFileName"];
  std::string txt = list[1]["SystemFileName"];
  // 36 characters is the length of a UUID in text form. A file without an extension gets no more
  // than that; ".txt" adds four and makes 40.
  EXPECT_EQ(bare.size(), 36u);
  EXPECT_EQ(txt.size(), 40u);
  EXPECT_TRUE(txt.ends_with(".txt"));
  EXPECT_EQ(Read(pub / bare), "bare");
  EXPECT_EQ(Read(pub / txt), "hello");
  EXPECT_EQ(Read(work / "oldFiles" / "out.txt"), "hello");
  // Files from subfolders are moved flat into oldFiles, without "sub".
  EXPECT_EQ(Read(work / "oldFiles" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(work / "out.txt"));
  EXPECT_FALSE(fs::exists(work / "sub" / "inner.txt"));
  EXPECT_TRUE(fs::is_directory(work / "sub"));
  EXPECT_TRUE(fs::exists(work / "script.py"));
  EXPECT_TRUE(fs::exists(work / "oldFiles" / "earlier.txt"));

  // Nothing new: no list.
  EXPECT_EQ(grouptasks::PublishCreatedFiles(work.string() + "/", pub.string()).files, "");
  // No temporary file is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // The walk starts at root_, so it covers the working folder and the public one together.
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }
}

// A script may leave a named pipe, a link to a device or links to files outside its folder where
// its files go. None of them is read or published: each is skipped with a line for the step's log,
// without waiting, and the regular files beside them are published as usual.
TEST_F(GrouptasksFiles, OnlyRegularFilesArePublishedOthersAreSkippedWithoutWaiting) {
  fs::path work = root_ / "work";
  Write(work / "out.txt", "hello");
  // Opening a pipe for reading normally waits until a writer comes, and none does here: a copy
  // that opened it would hang.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0644), 0);
  // Reading this device never reaches an end, so a copy that followed the link would fill the
  // disk.
  fs::create_symlink("/dev/zero", work / "zeros");
  Write(root_ / "secret", "SECRET");
  // The target is a regular file, so a check that follows links would let it through; the link
  // itself has to be looked at.
  fs::create_symlink(root_ / "secret", work / "passwd");
  fs::create_directories(work / "sub");
  fs::create_symlink(root_, work / "sub" / "outside");  // a link to a folder is not walked either
  fs::path group = root_ / "group";
  fs::create_directories(group);
  ASSERT_EQ(::mkfifo((group / "fifo.py").c_str(), 0644), 0);
  Write(group / "real.py", "print()");
  fs::path pub = root_ / "public";

  // The work runs in a thread and reports through a future because join() knows no time limit,
  // while wait_for() lets the test notice that a copy hangs.
  std::promise<grouptasks::PublishResult> published;
  auto done = published.get_future();
  std::thread worker([&] {
    // A pipe among the scripts is no error: it is left out and the copy goes on.
    EXPECT_FALSE(grouptasks::PrepareWorkingFolder(group.string(), (root_ / "copy").string()));
    published.set_value(grouptasks::PublishCreatedFiles(work.string() + "/", pub.string()));
  });
  bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!finished) {
    // The test has failed; end it without an endless copy of the device, and let a reader that
    // waits for a pipe go (a writer that comes and goes gives it the end).
    fs::remove(work / "zeros");
    // At most 100 rounds of 100 ms each, so about ten seconds. It repeats because a reader may
    // reach the next pipe only after it has left the first.
    for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
      for (const fs::path& fifo : {group / "fifo.py", work / "pipe"}) {
        // Without O_NONBLOCK this open would itself wait for a reader; with it, the open fails at
        // once when nobody is reading.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  // Must come before the ASSERT below: leaving the function with a thread not yet joined would end
  // the whole program.
  worker.join();
  ASSERT_TRUE(finished) << "copying waited for a pipe or read a device without end";

  // symlink_status looks at the name itself; plain exists() on the path would report a link with a
  // missing target as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "copy" / "fifo.py")));
  EXPECT_EQ(Read(root_ / "copy" / "real.py"), "print()");
  auto result = done.get();
  EXPECT_FALSE(result.error);
  auto list = nlohmann::json::parse(result.files);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["OriginalFileName"], "out.txt");
  EXPECT_EQ(Read(pub / list[0]["SystemFileName"].get<std::string>()), "hello");
  // One line for each skipped entry, in path order and with its path below the working folder. The
  // link to a folder gets a single line and nothing behind it is listed.
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Skipped passwd: not a regular file (symbolic link)",
                                                     "Skipped pipe: not a regular file (named pipe)",
                                                     "Skipped sub/outside: not a regular file (symbolic link)",
                                                     "Skipped zeros: not a regular file (symbolic link)"}));
  std::size_t inPublic = 0;
  // Counts what really lies in the public folder, so a file copied there but left out of the list
  // would show up.
  for (const auto& e : fs::recursive_directory_iterator(pub)) inPublic += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(inPublic, 1u);
  for (const char* name : {"pipe", "zeros", "passwd"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "oldFiles" / name))) << name;
  }
  EXPECT_EQ(Read(root_ / "secret"), "SECRET");
}

TEST(GrouptasksFileExtension, FromTheLastDot) {
  // The last case differs from std::filesystem, whose extension() gives nothing for ".hidden".
  EXPECT_EQ(grouptasks::FileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(grouptasks::FileExtension("noext"), "");
  EXPECT_EQ(grouptasks::FileExtension(".hidden"), ".hidden");
}

}  // namespace
