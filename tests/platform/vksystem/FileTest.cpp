/*
 * Checks that ReadWholeFile gives back a file byte for byte and, on failure, returns false with an
 * empty string.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vksystem/vkFile.h"

namespace {

// A folder of the test's own under the system's temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/vkfile_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    mPath = made ? made : "";
  }
  // The error_code overload reports a failed removal there instead of throwing a filesystem error
  // from the destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

TEST(File, ReadsEveryByteOrNothing) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // Longer than one read, with NULs and every byte value.
  std::string bytes;
  // 7 is odd, so i * 7 runs through all 256 byte values in every 256 steps.
  for (int i = 0; i < 200000; ++i) bytes += char(i * 7);
  const std::string file = folder.path() + "/data.bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);

  std::string content = "left over";
  EXPECT_TRUE(vk::ReadWholeFile(file, content));
  EXPECT_EQ(content, bytes);

  const std::string empty = folder.path() + "/empty";
  std::fclose(std::fopen(empty.c_str(), "wb"));
  content = "left over";
  EXPECT_TRUE(vk::ReadWholeFile(empty, content));
  EXPECT_EQ(content, "");

  // On Linux a folder can be opened for reading and only the read fails, so it takes a different
  // path to failure than the missing file.
  for (const std::string& unreadable : {folder.path() + "/missing", folder.path()}) {
    SCOPED_TRACE(unreadable);
    content = "left over";
    EXPECT_FALSE(vk::ReadWholeFile(unreadable, content));
    EXPECT_EQ(content, "");
  }
}

}  // namespace
