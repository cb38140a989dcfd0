#include "vksystem/vkDirUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vksystem/vkStringUtils.h"

namespace vk {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often an entry that changes kind between its check and its removal (a folder
// swapped for a link, say) is looked at again before the walk gives up on it.
constexpr int kEntryAttempts = 8;

bool fail(std::string* error, const std::string& what, const std::string& path, int code) {
  if (error) *error = what + " " + path + ": " + std::strerror(code);
  return false;
}

// The names under an open folder, without "." and "..". 0 or the reading's errno.
int readNames(DIR* folder, std::vector<std::string>& names) {
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
  }
  return errno;
}

bool removeEntry(int parent, const std::string& name, const std::string& shown, std::string* error);

// Empties the folder open at `fd`, which it takes over and closes. Every entry is
// reached relative to its folder's descriptor and no link is followed, so nothing
// outside the folder is reached whatever is renamed or swapped during the walk.
bool clearOpened(int fd, const std::string& shown, std::string* error) {
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    const int code = errno;
    ::close(fd);
    return fail(error, "cannot list", shown, code);
  }
  std::vector<std::string> names;
  const int code = readNames(folder, names);
  bool ok = code == 0 || fail(error, "cannot list", shown, code);
  for (auto name = names.begin(); ok && name != names.end(); ++name)
    ok = removeEntry(::dirfd(folder), *name, shown + "/" + *name, error);
  ::closedir(folder);
  return ok;
}

// Removes the entry `name` of the folder open at `parent`: a file or a link itself
// (never a link's target), a folder after its content.
bool removeEntry(int parent, const std::string& name, const std::string& shown, std::string* error) {
  for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
    struct stat status;
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      return fail(error, "cannot read", shown, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
      if (errno == EISDIR) continue;  // became a folder since the check
      return fail(error, "cannot remove", shown, errno);
    }
    const int fd = ::openat(parent, name.c_str(), kFolderFlags);
    if (fd < 0) {
      if (errno == ENOENT) return true;
      if (errno == ELOOP || errno == ENOTDIR) continue;  // became a link or a file since the check
      return fail(error, "cannot list", shown, errno);
    }
    if (!clearOpened(fd, shown, error)) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno == ENOTDIR) continue;  // the emptied folder was swapped for a link or a file
    return fail(error, "cannot remove", shown, errno);
  }
  return fail(error, "cannot remove", shown, EAGAIN);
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
  if (path[0] != '/') {
    if (error) *error = "not cleared, the folder path is not absolute: " + path;
    return false;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") {
    if (error) *error = "not cleared, the folder is the file system root: " + path;
    return false;
  }
  std::string parentPath, name;
  vkStringUtils::SplitFolderFilename(trimmed, parentPath, name);
  if (name == "." || name == "..") {
    if (error) *error = "invalid folder path";
    return false;
  }
  const Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot read", path, errno);
  }
  struct stat status;
  if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot read", path, errno);
  }
  if (S_ISLNK(status.st_mode) && !removeFolder) {
    if (error) *error = "not cleared through a symbolic link: " + path;
    return false;
  }
  if (removeFolder) return removeEntry(parent.get(), name, path, error);
  if (!S_ISDIR(status.st_mode)) return true;
  const int fd = ::openat(parent.get(), name.c_str(), kFolderFlags);
  if (fd < 0) return fail(error, "cannot list", path, errno);
  return clearOpened(fd, path, error);
}

bool vkDirUtils::GlobFileAndFolderUtf8(const std::string& root, std::vector<std::string>& names,
                                       std::vector<std::string>* paths, const std::vector<std::string>* patterns,
                                       int mode) {
  names.clear();
  if (paths) paths->clear();
  if (mode != kGlobNamesDirectlyUnder || root.empty() || root.find('\0') != std::string::npos) return false;
  std::vector<std::string> all;
  DIR* folder = ::opendir(root.c_str());
  if (!folder) return false;
  const int code = readNames(folder, all);
  ::closedir(folder);
  if (code != 0) return false;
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
