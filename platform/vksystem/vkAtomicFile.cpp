/*
 * Writes a file in steps: create opens the temporary file and records both paths, write adds data
 * to it, and commit or discard ends the work. The descriptor mFd is the state these share; -1
 * means that no file is open, which create requires and the others check first. System failures go
 * through fail, which builds the message and returns false, so a caller can report and return in
 * one expression.
 */
#include "vksystem/vkAtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace vk {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kUniqueAttempts = 100;

bool fail(std::string* error, const std::string& what, int code) {
  if (error) *error = what + ": " + std::strerror(code);
  return false;
}

// Six characters of [A-Za-z0-9] from the system's random source.
bool randomName(std::string& name) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return false;
  name.clear();
  // The size less one leaves out the array's closing NUL, so the index runs from 0 to 61.
  for (unsigned char byte : bytes) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return true;
}

}  // namespace

vkAtomicFile::~vkAtomicFile() { discard(); }

bool vkAtomicFile::create(const std::string& finalPath, const std::string& suffix, bool unique, mode_t mode,
                          std::string* error) {
  const std::string base = finalPath + suffix;
  if (mFd >= 0) return fail(error, "cannot create " + base, EBUSY);
  // A NUL inside the path would cut it short at c_str(), and a file of another name would be
  // created.
  if (finalPath.empty() || finalPath.back() == '/' || base.find('\0') != std::string::npos)
    return fail(error, "cannot create " + base, EINVAL);
  std::string temporary = base;
  int fd = -1;
  if (unique) {
    std::string random;
    for (int attempt = 0; attempt < kUniqueAttempts && fd < 0; ++attempt) {
      if (!randomName(random)) return fail(error, "cannot create " + base, errno);
      temporary = base + random;
      fd = ::open(temporary.c_str(), kCreateFlags, mode);
      // Only a taken name is worth another draw; any other error ends the loop with errno kept for
      // the message below.
      if (fd < 0 && errno != EEXIST) break;
    }
  } else {
    fd = ::open(temporary.c_str(), kCreateFlags, mode);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) fd = ::open(temporary.c_str(), kCreateFlags, mode);
  }
  if (fd < 0) return fail(error, "cannot create " + temporary, errno);
  mFd = fd;
  mFinalPath = finalPath;
  mTemporaryPath = temporary;
  return true;
}

bool vkAtomicFile::write(const void* data, std::size_t size, std::string* error) {
  if (mFd < 0) return fail(error, "cannot write " + mTemporaryPath, EBADF);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(mFd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in; looping on it might never end.
    if (n <= 0) return fail(error, "cannot write " + mTemporaryPath, n == 0 ? EIO : errno);
    bytes += n;
    size -= std::size_t(n);
  }
  return true;
}

bool vkAtomicFile::commit(std::string* error) {
  if (mFd < 0) return fail(error, "cannot finish " + mTemporaryPath, EBADF);
  const int fd = mFd;
  // Cleared before anything can fail, so the destructor or a second commit can't close this
  // descriptor number again after it has been reused.
  mFd = -1;
  bool ok = ::fsync(fd) == 0 || fail(error, "cannot flush " + mTemporaryPath, errno);
  // The close runs even after a failed flush, but its error is reported only when the flush
  // succeeded, so the first reason is kept.
  if (::close(fd) != 0 && ok) ok = fail(error, "cannot close " + mTemporaryPath, errno);
  if (ok && ::rename(mTemporaryPath.c_str(), mFinalPath.c_str()) != 0)
    ok = fail(error, "cannot rename " + mTemporaryPath + " to " + mFinalPath, errno);
  if (!ok) {
    ::unlink(mTemporaryPath.c_str());
    return false;
  }
  std::string folder, name;
  vkStringUtils::SplitFolderFilename(mFinalPath, folder, name);
  if (folder.empty()) folder = ".";
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0 || ::fsync(folderFd) != 0)
    vkWarning() << "Cannot flush the folder " << folder << " after renaming " << mFinalPath << ": "
                << std::strerror(errno);
  if (folderFd >= 0) ::close(folderFd);
  return true;
}

void vkAtomicFile::discard() {
  // After a commit mFd is -1, so the destructor's call removes nothing.
  if (mFd < 0) return;
  ::close(mFd);
  mFd = -1;
  ::unlink(mTemporaryPath.c_str());
}

}  // namespace vk
