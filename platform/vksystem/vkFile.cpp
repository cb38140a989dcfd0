/*
 * Reads a file into a string in 64 KiB chunks through a stream object whose destructor closes it
 * on every return path.
 */
#include "vksystem/vkFile.h"

#include <cstdio>

namespace vk {

namespace {

class File {
 public:
  explicit File(const std::string& path) : mFile(std::fopen(path.c_str(), "rb")) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (mFile) std::fclose(mFile);
  }
  std::FILE* get() const { return mFile; }

 private:
  std::FILE* mFile;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  File file(path);
  if (!file.get()) return false;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, got);
  // fread gives 0 at the end and on an error alike, so a broken read is told apart here.
  if (!std::ferror(file.get())) return true;
  content.clear();
  return false;
}

}  // namespace vk
