#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vksystem/vkDirUtils.h"
#include "vksystem/vkStringUtils.h"

using vk::vkDirUtils;

namespace {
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
    std::string folder = "old", filename = "old";
    vk::vkStringUtils::SplitFolderFilename(c.path, folder, filename);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(filename, c.filename) << c.path;
  }
}
