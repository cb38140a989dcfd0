/*
 * Tests folder creation, path splitting and above all ClearFolderUtf8, which must empty a folder
 * without touching anything that links in it point to. Each clearing test sets up known files with
 * makeFiles, runs the clearing and then lets missingFiles name what disappeared from a place that
 * had to stay intact. The riskier cases run against a chroot in a child process and against a
 * second thread that swaps names during the walk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vksystem/vkDirUtils.h"
#include "vksystem/vkStringUtils.h"

using vk::vkDirUtils;

namespace {
// Owns a fresh folder under /tmp and removes it with its contents on destruction. path stays empty
// when mkdtemp fails, so tests check it first, and the destructor then removes nothing.
struct TemporaryFolder {
  std::string path;
  TemporaryFolder() {
    char name[] = "/tmp/zq-dirutils-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TemporaryFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};
}  // namespace

TEST(DirUtils, MakesMissingParentsAndTellsFilesFromFolders) {
  TemporaryFolder root;
  ASSERT_FALSE(root.path.empty());
  const std::string& base = root.path;
  const std::string deep = base + "/a/b/{c}";
  EXPECT_TRUE(vkDirUtils::MkpathUtf8(deep));
  EXPECT_TRUE(vkDirUtils::MkpathUtf8(deep)) << "an existing folder";
  EXPECT_TRUE(vkDirUtils::MkpathUtf8(base + "/x/y/"));
  EXPECT_FALSE(vkDirUtils::FileExistsUtf8(deep)) << "a folder is no file";
  EXPECT_FALSE(vkDirUtils::FileExistsUtf8(deep + "/data.pg"));
  std::ofstream(deep + "/data.pg") << "x";
  EXPECT_TRUE(vkDirUtils::FileExistsUtf8(deep + "/data.pg"));
  EXPECT_FALSE(vkDirUtils::MkpathUtf8(deep + "/data.pg/z")) << "a file in the way";
  EXPECT_FALSE(vkDirUtils::MkpathUtf8(""));
}

TEST(StringUtils, SplitsAPathAtItsLastSeparator) {
  const struct {
    const char* path;
    const char* folder;
    const char* filename;
  } cases[] = {
      {"/builds/{a}", "/builds", "{a}"}, {"/builds/{a}/", "/builds/{a}", ""}, {"{a}", "", "{a}"},
      {"/{a}", "/", "{a}"},              {"", "", ""},                          {"a/b/c.pg", "a/b", "c.pg"},
  };
  for (const auto& c : cases) {
    // Both outputs start as "old" so that a part left unset shows up, such as the empty folder of
    // "{a}" or the empty file name of "/builds/{a}/".
    std::string folder = "old", filename = "old";
    vk::vkStringUtils::SplitFolderFilename(c.path, folder, filename);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(filename, c.filename) << c.path;
  }
}

namespace {

namespace fs = std::filesystem;

// The files directly under `folder` that are missing, among "f0".."f<count - 1>".
std::string missingFiles(const std::string& folder, int count) {
  std::string missing;
  for (int i = 0; i < count; ++i) {
    const std::string file = folder + "/f" + std::to_string(i);
    if (!fs::exists(fs::symlink_status(file))) missing += " " + file;
  }
  return missing;
}

void makeFiles(const std::string& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) std::ofstream(folder + "/f" + std::to_string(i)) << i;
}

}  // namespace

TEST(DirUtils, ClearingRemovesLinksAsLinksAndKeepsTheirTargets) {
  TemporaryFolder root;
  ASSERT_FALSE(root.path.empty());
  const std::string outside = root.path + "/outside", folder = root.path + "/folder";
  makeFiles(outside, 3);
  makeFiles(folder + "/deep/er", 2);
  fs::create_symlink(outside, folder + "/deep/to-folder");
  fs::create_symlink(outside + "/f0", folder + "/to-file");
  fs::create_symlink(root.path + "/nowhere", folder + "/dangling");
  std::string error;
  ASSERT_TRUE(vkDirUtils::ClearFolderUtf8(folder, false, &error)) << error;
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(missingFiles(outside, 3), "");

  // A link given as the folder: refused without removal of the folder, removed itself with it.
  fs::create_symlink(outside, root.path + "/link");
  EXPECT_FALSE(vkDirUtils::ClearFolderUtf8(root.path + "/link", false, &error));
  EXPECT_EQ(error, "not cleared through a symbolic link: " + root.path + "/link");
  // The trailing slash would normally make the system resolve the link to its target; the link has
  // to be removed all the same, not the folder behind it.
  EXPECT_TRUE(vkDirUtils::ClearFolderUtf8(root.path + "/link/", true, &error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path + "/link")));
  EXPECT_TRUE(vkDirUtils::ClearFolderUtf8(folder, true, &error)) << error;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(missingFiles(outside, 3), "");
}

TEST(DirUtils, ClearingRefusesRelativeAndDottedStartingFolders) {
  TemporaryFolder root;
  ASSERT_FALSE(root.path.empty());
  const std::string folder = root.path + "/folder";
  makeFiles(folder + "/sub", 2);
  // It leads to the same existing folder from the current directory, so the refusal is due to the
  // path's form and not to a missing folder.
  const std::string relative = fs::relative(folder).string();
  ASSERT_NE(relative[0], '/');
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "invalid folder path"},
      {relative, "not cleared, the folder path is not absolute: " + relative},
      {folder + "/sub/..", "invalid folder path"},
      {folder + "/.", "invalid folder path"},
  };
  for (const auto& c : cases) {
    for (bool removeFolder : {false, true}) {
      std::string error;
      EXPECT_FALSE(vkDirUtils::ClearFolderUtf8(c.path, removeFolder, &error)) << c.path;
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(missingFiles(folder + "/sub", 2), "") << c.path;
    }
  }
}

// The root is cleared, if ever, only in a forked child confined to a scratch folder
// by chroot: a fault empties that folder and nothing else.
TEST(DirUtils, ClearingRefusesTheFileSystemRoot) {
  TemporaryFolder root;
  ASSERT_FALSE(root.path.empty());
  makeFiles(root.path + "/sub", 2);
  for (const char* path : {"/", "//", "///"}) {
    // EXPECT_EXIT runs the block in a child process, so chroot leaves the test process as it was.
    // chdir("/") follows because chroot doesn't move the working directory. Exit code 0 means
    // refused with the expected message, 1 means any other outcome of the clearing, 3 that the
    // confinement failed and nothing was tried.
    EXPECT_EXIT(
        {
          if (::chroot(root.path.c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
          std::string error;
          const bool cleared = vkDirUtils::ClearFolderUtf8(path, false, &error);
          ::_exit(!cleared && error == std::string("not cleared, the folder is the file system root: ") + path ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << path << " (exit 3: this test needs the right to chroot)";
    EXPECT_EQ(missingFiles(root.path + "/sub", 2), "") << path;
  }
}

// A thread swaps a sub-folder of the folder being cleared with a link to a folder
// outside it, back and forth, while the clearing walks; nothing outside is removed.
TEST(DirUtils, ClearingNeverReachesThroughASubFolderSwappedForALink) {
  TemporaryFolder root;
  ASSERT_FALSE(root.path.empty());
  const std::string outside = root.path + "/outside", folder = root.path + "/folder";
  const std::string sub = folder + "/sub", link = root.path + "/link";
  constexpr int kOutsideFiles = 20, kRounds = 300;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  makeFiles(outside, kOutsideFiles);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    // After a round either name can hold the real folder or the link; remove_all deletes a link
    // without following it, so both are cleared before the setup is rebuilt.
    fs::remove_all(folder);
    fs::remove_all(link);
    makeFiles(sub, 20);
    fs::create_symlink(outside, link);
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one atomic step, so "sub" turns from folder to link
    // with no gap between. Once the clearing has removed one of them the call just fails and the
    // loop goes on.
    std::thread swapper([&] {
      while (!stop.load()) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    std::string error;
    vkDirUtils::ClearFolderUtf8(folder, false, &error);  // may fail on an entry swapped away
    stop = true;
    // Joined before the check below: an ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the process.
    swapper.join();
    ASSERT_EQ(missingFiles(outside, kOutsideFiles), "") << "round " << round;
  }
}
