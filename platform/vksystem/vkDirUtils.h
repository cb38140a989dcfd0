#pragma once

#include <string>

namespace vk {

// File-system helpers on UTF-8 paths (the system's only path encoding).
class vkDirUtils {
 public:
  // Creates the directory and its missing parents (mode 0777 less the umask). True
  // when the directory exists afterwards, also when it existed before.
  static bool MkpathUtf8(const std::string& path);
  // True when the path names a regular file (following symbolic links).
  static bool FileExistsUtf8(const std::string& path);
};

}  // namespace vk
