#include "vksystem/vkDirUtils.h"

#include <sys/stat.h>

#include <cerrno>

namespace vk {

namespace {

bool isDirectory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool vkDirUtils::MkpathUtf8(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (isDirectory(path)) return true;
  // Each prefix ending before a separator, then the whole path.
  for (size_t end = path.find('/', 1); ; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  return isDirectory(path);
}

bool vkDirUtils::FileExistsUtf8(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace vk
