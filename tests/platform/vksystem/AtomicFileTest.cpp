/*
 * Checks that vkAtomicFile writes to a temporary file beside the final one and changes the final
 * name only on commit. Each test works in a folder of its own holding "final" and "outside"; the
 * first plants something at the temporary name before create, the second follows unfinished,
 * competing and failing writers. The order under test is create, write, commit, and an object
 * destroyed before commit has to take its temporary file with it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vksystem/vkAtomicFile.h"
#include "vksystem/vkFile.h"

namespace {

namespace fs = std::filesystem;

// The result of the read is dropped: a file that can't be read gives "", which differs from every
// content expected here.
std::string contentOf(const std::string& path) {
  std::string content;
  vk::ReadWholeFile(path, content);
  return content;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vkatomic_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    mDir = pattern;
    mFinal = mDir + "/final";
    mOutside = mDir + "/outside";
    std::ofstream(mFinal) << "old";
    std::ofstream(mOutside) << "outside";
  }
  void TearDown() override { fs::remove_all(mDir); }

  std::string mDir, mFinal, mOutside;
};

// Whatever stands at a fixed temporary name is replaced or refused, never written
// through: the file outside the folder keeps its bytes and no dangling link's
// target is created.
TEST_F(AtomicFileTest, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    enum { kLinkToFile, kDanglingLink, kStaleFile, kFolder } planted;
    bool created;
  };
  const Case cases[] = {
      {"link to a file", Case::kLinkToFile, true},
      {"dangling link", Case::kDanglingLink, true},
      {"file left by a crash", Case::kStaleFile, true},
      {"folder", Case::kFolder, false},
  };
  const std::string temporary = mFinal + ".partial";
  const std::string dangling = mDir + "/not-there";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(mFinal) << "old";
    switch (c.planted) {
      case Case::kLinkToFile: fs::create_symlink(mOutside, temporary); break;
      case Case::kDanglingLink: fs::create_symlink(dangling, temporary); break;
      case Case::kStaleFile: std::ofstream(temporary) << "stale"; break;
      case Case::kFolder: fs::create_directory(temporary); break;
    }
    vk::vkAtomicFile file;
    std::string error;
    // With false the temporary name is just the final name plus the suffix, so something can be
    // planted there beforehand; the next test passes true and gets a unique name.
    ASSERT_EQ(file.create(mFinal, ".partial", false, 0600, &error), c.created) << error;
    if (c.created) {
      EXPECT_EQ(file.temporaryPath(), temporary);
      ASSERT_TRUE(file.write("new", 3));
      ASSERT_TRUE(file.commit(&error)) << error;
      EXPECT_EQ(contentOf(mFinal), "new");
      // symlink_status looks at the name itself without following it, so a planted link renamed
      // onto the final name would be caught.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mFinal)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    } else {
      EXPECT_NE(error.find("cannot create " + temporary + ": "), std::string::npos) << error;
      EXPECT_EQ(contentOf(mFinal), "old");
      fs::remove(temporary);
    }
    EXPECT_EQ(contentOf(mOutside), "outside");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
  }
}

TEST_F(AtomicFileTest, FinalNameChangesOnlyOnCommit) {
  {
    // Destroyed unfinished (a failed writer, a thrown-away dump).
    vk::vkAtomicFile file;
    ASSERT_TRUE(file.create(mFinal, ".", true));
    ASSERT_TRUE(file.write("half", 4));
    EXPECT_EQ(fs::path(file.temporaryPath()).parent_path(), fs::path(mDir));
    struct stat info;
    ASSERT_EQ(::fstat(file.fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(contentOf(mFinal), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(mDir), fs::directory_iterator()), 2);

  // Side-by-side writers of one final name get names of their own; the last commit wins.
  vk::vkAtomicFile first, second;
  ASSERT_TRUE(first.create(mFinal, ".", true));
  ASSERT_TRUE(second.create(mFinal, ".", true));
  EXPECT_NE(first.temporaryPath(), second.temporaryPath());
  // A second create on an object with a file in progress is refused and leaves that file usable,
  // as the write and commit below show.
  EXPECT_FALSE(first.create(mFinal, ".", true));
  ASSERT_TRUE(first.write("first", 5));
  ASSERT_TRUE(second.write("second", 6));
  ASSERT_TRUE(first.commit());
  EXPECT_EQ(contentOf(mFinal), "first");
  ASSERT_TRUE(second.commit());
  EXPECT_EQ(contentOf(mFinal), "second");
  EXPECT_FALSE(first.commit());
  EXPECT_FALSE(first.write("x", 1));

  // A rename that fails (a folder holds the final name) removes the temporary file.
  const std::string folder = mDir + "/folder";
  // rename can't put a plain file over a folder, which forces commit to fail after the temporary
  // file exists.
  fs::create_directories(folder + "/inside");
  vk::vkAtomicFile blocked;
  ASSERT_TRUE(blocked.create(folder, ".", true));
  const std::string temporary = blocked.temporaryPath();
  std::string error;
  EXPECT_FALSE(blocked.commit(&error));
  EXPECT_EQ(error.rfind("cannot rename " + temporary + " to " + folder + ": ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
}

}  // namespace
