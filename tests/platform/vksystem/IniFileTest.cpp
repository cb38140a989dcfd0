/*
 * Saves and loads maps through SaveIniFile and LoadIniFile in a scratch folder, then tries a few
 * vkDirUtils calls. A map value that is itself a map becomes a section, one level deep, and values
 * come back as text. The tests cover merging with what the file already holds, and that refused
 * content leaves the saved file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vksystem/vkDirUtils.h"
#include "vksystem/vkIniFile.h"

namespace {

using vk::vkVariant;
using Map = vk::vkVariant::vkVariantMapImpl;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vkini_XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    mDir = pattern;
    mPath = mDir + "/data.ini";
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  std::string mDir, mPath;
};

TEST_F(IniFileTest, RoundTripAndMerge) {
  // The line breaks, backslash, "=" and ";" could break a line-based format if written raw, so
  // equality after loading shows they are preserved.
  const Map settings = {{"name", vkVariant("a=b; with spaces \\ and\nlines\r")},
                        {"count", vkVariant(3)},
                        {"net", vkVariant(Map{{"host", vkVariant("h")}, {"port", vkVariant(80)}})}};
  ASSERT_TRUE(vk::SaveIniFile(mPath, settings, false));
  Map read;
  ASSERT_TRUE(vk::LoadIniFile(mPath, read));
  EXPECT_EQ(read.at("name"), settings.at("name"));
  EXPECT_EQ(read.at("count"), vkVariant("3"));
  EXPECT_EQ(read.at("net").asMap().at("port"), vkVariant("80"));
  struct stat info;
  ASSERT_EQ(::stat(mPath.c_str(), &info), 0);
  // The mask 0077 covers group and others, so just the owner may have rights on a saved file.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // Merge keeps what the map does not name, member by member inside a section.
  ASSERT_TRUE(vk::SaveIniFile(mPath, Map{{"net", vkVariant(Map{{"port", vkVariant(81)}})}}, true));
  ASSERT_TRUE(vk::LoadIniFile(mPath, read));
  EXPECT_EQ(read.at("count"), vkVariant("3"));
  EXPECT_EQ(read.at("net").asMap().at("host"), vkVariant("h"));
  EXPECT_EQ(read.at("net").asMap().at("port"), vkVariant("81"));
  // Without merge the file holds exactly the map.
  ASSERT_TRUE(vk::SaveIniFile(mPath, Map{{"only", vkVariant("x")}}, false));
  ASSERT_TRUE(vk::LoadIniFile(mPath, read));
  EXPECT_EQ(read, (Map{{"only", vkVariant("x")}}));
}

TEST_F(IniFileTest, RefusedContentLeavesTheFileAlone) {
  ASSERT_TRUE(vk::SaveIniFile(mPath, Map{{"keep", vkVariant("1")}}, false));
  // One reason for refusal each: "=" in a key, an empty key, a key starting with "[", a section
  // called General, a section inside a section, and a list.
  const Map refused[] = {
      Map{{"a=b", vkVariant("x")}},
      Map{{"", vkVariant("x")}},
      Map{{"[x", vkVariant("x")}},
      Map{{"General", vkVariant(Map{{"a", vkVariant("x")}})}},
      Map{{"s", vkVariant(Map{{"deep", vkVariant(Map{{"a", vkVariant("x")}})}})}},
      Map{{"list", vkVariant(vkVariant::vkVariantListImpl{vkVariant(1)})}},
  };
  for (const Map& map : refused) EXPECT_FALSE(vk::SaveIniFile(mPath, map, true));
  Map read;
  ASSERT_TRUE(vk::LoadIniFile(mPath, read));
  EXPECT_EQ(read, (Map{{"keep", vkVariant("1")}}));

  std::ofstream(mPath) << "[General]\nok=1\nno equals sign\n";
  // One line without "=" fails the whole load: ok=1 is not kept, and the entry read into the map
  // before is cleared too.
  EXPECT_FALSE(vk::LoadIniFile(mPath, read));
  EXPECT_TRUE(read.empty());
  // A merge has to take in the existing file first, so one that can't be parsed refuses the save.
  EXPECT_FALSE(vk::SaveIniFile(mPath, Map{{"a", vkVariant("b")}}, true));
  EXPECT_FALSE(vk::LoadIniFile(mDir + "/missing.ini", read));
}

TEST_F(IniFileTest, Folders) {
  const std::string deep = mDir + "/a/b/c/";
  EXPECT_TRUE(vk::vkDirUtils::MkpathUtf8(deep));
  EXPECT_TRUE(vk::vkDirUtils::MkpathUtf8(deep));
  EXPECT_FALSE(vk::vkDirUtils::MkpathUtf8(""));
  EXPECT_FALSE(vk::vkDirUtils::FileExistsUtf8(deep));
  ASSERT_TRUE(vk::SaveIniFile(deep + "f.ini", Map{{"a", vkVariant("b")}}, false));
  EXPECT_TRUE(vk::vkDirUtils::FileExistsUtf8(deep + "f.ini"));
  EXPECT_FALSE(vk::vkDirUtils::MkpathUtf8(deep + "f.ini/sub"));
  ASSERT_TRUE(vk::vkDirUtils::GrantAllFilePermissionsUtf8(deep + "f.ini"));
  struct stat info;
  ASSERT_EQ(::stat((deep + "f.ini").c_str(), &info), 0);
  // 0640 is read and write for the owner, read for the group and nothing for others, less than the
  // method's name suggests.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_FALSE(vk::vkDirUtils::GrantAllFilePermissionsUtf8(deep + "missing"));
}

}  // namespace
