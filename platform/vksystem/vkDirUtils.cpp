#include "vksystem/vkDirUtils.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vk {

namespace {

bool fail(std::string* error, const std::string& what, const std::string& path, int code) {
  if (error) *error = what + " " + path + ": " + std::strerror(code);
  return false;
}

// Names under a folder opened without following a link in its last part.
bool listNames(const std::string& path, std::vector<std::string>& names, int& code) {
  DIR* folder = ::opendir(path.c_str());
  if (!folder) {
    code = errno;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
  }
  code = errno;
  ::closedir(folder);
  return code == 0;
}

bool removeTree(const std::string& path, bool removeSelf, std::string* error) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot read", path, errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    // A file or a link: the entry itself goes, a link's target never.
    if (removeSelf && ::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error, "cannot remove", path, errno);
    return true;
  }
  std::vector<std::string> names;
  int code = 0;
  if (!listNames(path, names, code)) return fail(error, "cannot list", path, code);
  for (const std::string& name : names) {
    if (!removeTree(path + "/" + name, true, error)) return false;
  }
  if (removeSelf && ::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(error, "cannot remove", path, errno);
  return true;
}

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

bool vkDirUtils::PathExistsUtf8(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

bool vkDirUtils::ClearFolderUtf8(const std::string& path, bool removeFolder, std::string* error) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (error) *error = "invalid folder path";
    return false;
  }
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot read", path, errno);
  }
  if (S_ISLNK(status.st_mode) && !removeFolder) {
    if (error) *error = "not cleared through a symbolic link: " + path;
    return false;
  }
  return removeTree(path, removeFolder, error);
}

bool vkDirUtils::GlobFileAndFolderUtf8(const std::string& root, std::vector<std::string>& names,
                                       std::vector<std::string>* paths, const std::vector<std::string>* patterns,
                                       int mode) {
  names.clear();
  if (paths) paths->clear();
  if (mode != kGlobNamesDirectlyUnder || root.empty() || root.find('\0') != std::string::npos) return false;
  std::vector<std::string> all;
  int code = 0;
  if (!listNames(root, all, code)) return false;
  std::sort(all.begin(), all.end());
  for (const std::string& name : all) {
    if (patterns && std::none_of(patterns->begin(), patterns->end(), [&](const std::string& pattern) {
          return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
        })) {
      continue;
    }
    names.push_back(name);
    if (paths) paths->push_back(root + "/" + name);
  }
  return true;
}

bool vkDirUtils::GrantAllFilePermissionsUtf8(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::chmod(path.c_str(), S_IRUSR | S_IWUSR | S_IRGRP) == 0;
}

}  // namespace vk
